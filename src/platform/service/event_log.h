#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace halvorn::platform {

// Event types as the event log numbers them.
inline constexpr uint16_t kEventError = 1;
inline constexpr uint16_t kEventWarning = 2;
inline constexpr uint16_t kEventInformation = 4;

// One message of the program's message table (resources/messages.mc, compiled into
// halvorn-pm.exe): its code (the event ID an administrator sees) and its type. The two must match
// the table, which gives each message the severity of its type.
struct EventMessage {
  uint32_t code;
  uint16_t type;
};

// The service messages (Application log, source "halvorn-pm"); each has one insertion string.
inline constexpr EventMessage kMsgPlain{1, kEventInformation};  // a plain-log line
inline constexpr EventMessage kMsgServiceStarted{2, kEventInformation};
inline constexpr EventMessage kMsgServiceStopped{3, kEventInformation};
inline constexpr EventMessage kMsgServerError{4, kEventError};
inline constexpr EventMessage kMsgPolicyUnreadable{5, kEventWarning};
inline constexpr EventMessage kMsgAuditDropped{6, kEventWarning};
// The audit records (log "Halvorn"); insertion strings: caller, method, outcome, paths, names.
inline constexpr EventMessage kMsgCallOk{100, kEventInformation};
inline constexpr EventMessage kMsgCallRefused{101, kEventWarning};
inline constexpr EventMessage kMsgCallStarted{102, kEventInformation};

inline constexpr EventMessage kAllMessages[] = {
    kMsgPlain,        kMsgServiceStarted, kMsgServiceStopped, kMsgServerError, kMsgPolicyUnreadable,
    kMsgAuditDropped, kMsgCallOk,         kMsgCallRefused,    kMsgCallStarted};

// The message's full identifier as the message compiler numbers it: the code, with the severity
// (1 informational, 2 warning, 3 error) in the top two bits. Reported with this identifier, an
// event finds its text in the message file.
constexpr uint32_t MessageId(EventMessage m) {
  const uint32_t severity = m.type == kEventError ? 3 : m.type == kEventWarning ? 2 : 1;
  return (severity << 30) | m.code;
}

// One insertion string. The name is not shown on Windows (the message's text names it); syslog
// shows it as name=value (a bare value when the name is empty).
struct EventField {
  std::string name;
  std::string value;
};

struct Event {
  EventMessage message;
  std::vector<EventField> fields;  // %1, %2, … in this order
  // The event's user: the account as Caller::account holds it (Windows: a SID's bytes). Empty,
  // or not a valid SID: none. Unused on POSIX.
  std::string account;
};

// A registered event source (Windows: RegisterEventSource; POSIX: syslog with the source's name
// as identifier, each event one line "event=<code> <fields>"). Released on destruction.
class EventSource {
 public:
  virtual ~EventSource() = default;
  virtual MaybeError Report(const Event& event) = 0;
};

// Opens the event source `source` of the local machine (the log it belongs to is found by its
// registration).
Result<std::unique_ptr<EventSource>> OpenEventSource(const std::string& source);

// Where the event logs are registered, below HKEY_LOCAL_MACHINE, and the Application log's sources.
inline constexpr char kEventLogsKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog";
inline constexpr char kEventSourcesKey[] =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";

// The audit trail's own log and its one source. Only SYSTEM and administrators may read, write or
// clear it (ELF_LOGFILE_READ 1, WRITE 2, CLEAR 4), so that no ordinary user can forge a record
// (in the Application log anyone may write under any source's name).
inline constexpr char kAuditLog[] = "Halvorn";
inline constexpr char kAuditSource[] = "halvorn-pm-audit";
inline constexpr char kAuditLogSddl[] = "O:SYG:SYD:(A;;0x7;;;SY)(A;;0x7;;;BA)";

// Registers `source` in the Application log: creates the key kEventSourcesKey\<source> with
// CustomSource = REG_DWORD 1, EventMessageFile = REG_EXPAND_SZ `message_file` and
// TypesSupported = REG_DWORD `types_supported`. Fails without writing anything when the key
// exists ("SYSTEM\…\Application\<source> registry key already exists").
MaybeError InstallEventSource(const std::string& source, const std::string& message_file,
                              uint32_t types_supported);

// Deletes the key kEventSourcesKey\<source> with its values.
MaybeError RemoveEventSource(const std::string& source);

// A log of its own: kEventLogsKey\<log> with CustomSD = REG_SZ `custom_sd` (SDDL: who may read,
// write and clear the log), and its one source kEventLogsKey\<log>\<source> with the values
// InstallEventSource writes. Made again over a left-over registration, so that the rights are
// always these.
struct EventLogRegistration {
  std::string log;
  std::string custom_sd;
  std::string source;
  std::string message_file;
  uint32_t types_supported = 0;
};
MaybeError InstallEventLog(const EventLogRegistration& r);

// Deletes the log's source key, then the log's key.
MaybeError RemoveEventLog(const std::string& log, const std::string& source);

}  // namespace halvorn::platform
