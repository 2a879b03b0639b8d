#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace halvorn::platform {

// Event types as the event log numbers them.
inline constexpr uint16_t kEventError = 1;
inline constexpr uint16_t kEventWarning = 2;
inline constexpr uint16_t kEventInformation = 4;

// A registered event source (Windows: RegisterEventSource; POSIX: syslog). Released on
// destruction.
class EventSource {
 public:
  virtual ~EventSource() = default;
  // Reports one event with `text` as its only insertion string, without user SID or raw data.
  virtual MaybeError Report(uint16_t type, uint16_t category, uint32_t event_id,
                            std::string_view text) = 0;
};

// Opens the event source `source` of the local machine's Application log.
Result<std::unique_ptr<EventSource>> OpenEventSource(const std::string& source);

// Where the Application log's sources are registered, below HKEY_LOCAL_MACHINE.
inline constexpr char kEventSourcesKey[] =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";

// Registers `source` as an EventCreate source: creates the key kEventSourcesKey\<source> with
// CustomSource = REG_DWORD 1, EventMessageFile = REG_EXPAND_SZ
// "%SystemRoot%\System32\EventCreate.exe" and TypesSupported = REG_DWORD `types_supported`.
// Fails without writing anything when the key exists
// ("SYSTEM\…\Application\<source> registry key already exists").
MaybeError InstallEventSource(const std::string& source, uint32_t types_supported);

// Deletes the key kEventSourcesKey\<source> with its values.
MaybeError RemoveEventSource(const std::string& source);

}  // namespace halvorn::platform
