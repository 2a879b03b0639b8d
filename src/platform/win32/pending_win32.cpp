// Temporary: the Win32 implementations of these seam functions are being written separately. Each
// answers a clear error until its file exists; delete the stub then.
#include "platform/event_log.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/safe_write.h"
#include "platform/service_control.h"
#include "platform/service_mode.h"

namespace halvorn::platform {
namespace {
Error Pending(const std::string& what) {
  return Error(what + " not available on Windows yet");
}
}  // namespace

// event_log_win32.cpp
Result<std::unique_ptr<EventSource>> OpenEventSource(const std::string&) {
  return Pending("event log");
}
MaybeError InstallEventSource(const std::string&, uint32_t) {
  return Pending("event log source installation");
}
MaybeError RemoveEventSource(const std::string&) {
  return Pending("event log source removal");
}

// files_win32.cpp
FileState StatFile(const std::string&) {
  return FileState::kUnknown;
}
bool IsNotFound(const Error&) {
  return false;
}
Result<std::string> ReadWholeFile(const std::string&) {
  return Pending("reading files");
}
MaybeError RemoveFile(const std::string&) {
  return Pending("deleting files");
}

// process_win32.cpp
ProcessResult RunProcess(const Context&, const ProcessSpec& spec) {
  ProcessResult r;
  r.start_error = Pending("starting " + spec.program);
  return r;
}

// safe_write_win32.cpp
MaybeError CreateFolders(const std::string&) {
  return Pending("creating folders");
}
MaybeError ReplaceFileAtomically(const std::string&, const std::string&, std::string_view) {
  return Pending("replacing files");
}

// service_*_win32.cpp, executable_win32.cpp
MaybeError RunServiceDispatcher(const std::string&, ServiceHandler&) {
  return Pending("the service dispatcher");
}
Result<std::unique_ptr<ServiceManager>> ConnectServiceManager() {
  return Pending("the service control manager");
}
Result<std::string> ExecutablePath() {
  return Pending("the executable path");
}
// Until service-mode detection exists, every start counts as interactive, the only mode this
// build can run.
Result<bool> StartedByServiceManager() {
  return false;
}

}  // namespace halvorn::platform
