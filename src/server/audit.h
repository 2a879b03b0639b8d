#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/error.h"
#include "platform/service/event_log.h"
#include "rpc/interceptor.h"

namespace halvorn::server {

// Event IDs of the audit records in the Application log (source "halvorn-pm").
inline constexpr uint32_t kAuditOkEvent = 100;       // information: the call succeeded
inline constexpr uint32_t kAuditRefusedEvent = 101;  // warning: refused by policy, or failed

// The audit text of one call: its caller, method, outcome and the request's path and name
// fields, never its secrets; one line.
std::string AuditText(const std::string& caller, const std::string& method,
                      const grpc::Status& outcome, const google::protobuf::Message& req);

// Writes audit records to the event log from a thread of its own, so that a slow or broken
// event log never holds a call for long: records wait in a bounded queue, and one that finds it
// full is dropped with a warning. A failure to open or write the log is a warning once, never a
// failed call.
class AuditTrail {
 public:
  using OpenSource = std::function<Result<std::unique_ptr<platform::EventSource>>()>;
  explicit AuditTrail(OpenSource open);
  ~AuditTrail();  // writes what is queued, then ends
  AuditTrail(const AuditTrail&) = delete;
  AuditTrail& operator=(const AuditTrail&) = delete;

  void Record(bool ok, std::string text);

 private:
  struct Entry {
    bool ok;
    std::string text;
  };
  void Run();
  void Write(const Entry& e);
  void WarnOnce(const std::string& what, const Error& err);

  OpenSource open_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> queue_;
  bool done_ = false;
  // The writer's own.
  std::unique_ptr<platform::EventSource> source_;
  bool tried_ = false;
  bool warned_ = false;
  std::atomic<bool> drop_warned_{false};
  std::thread writer_;
};

// Records every call that reaches it: placed before the policy guard, it sees refusals too.
rpc::UnaryInterceptor AuditInterceptor(std::shared_ptr<AuditTrail> trail);

// A trail writing to the event source "halvorn-pm" (POSIX: syslog with that identifier).
std::shared_ptr<AuditTrail> EventLogAuditTrail();

}  // namespace halvorn::server
