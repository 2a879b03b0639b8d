/*
 * Registers the program as a service together with its event sources, and undoes that.
 * Installation resolves the program's path once and uses it for the location check, the service
 * and both event registrations, so all of them name the same file. It stops at the first error
 * without rolling back earlier steps. Removal treats only the service itself as essential and goes
 * on past event log failures.
 */
#include "winsvc/install.h"

#include <filesystem>
#include <string_view>
#include <system_error>

#include "common/strings.h"
#include "platform/console.h"
#include "platform/process/executable.h"
#include "platform/service/event_log.h"
#include "platform/service/service_manager.h"
#include "winsvc/audit_log.h"
#include "winsvc/install_location.h"
#include "winsvc/service_config.h"
#include "winsvc/service_handler.h"

namespace halvorn::winsvc {
namespace {

constexpr char kDisplayName[] = "Halvorn Privileged Manager";
constexpr char kDescription[] =
    "Privileged helper for Halvorn \u2014 manages network profiles and system settings. Runs as "
    "Local System.";
// Error, warning and information events.
constexpr uint32_t kTypesSupported = 7;

// Going through `u8string` makes the path read the bytes as UTF-8; on Windows a plain
// `std::string` would be read in the system's code page and could garble non-ASCII folders.
std::filesystem::path FromUtf8(const std::string& s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

std::string ToUtf8(const std::filesystem::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

}  // namespace

Result<std::string> resolveExePath() {
  auto exe = platform::ExecutablePath();
  if (!exe.ok()) return Error::Wrap("resolve executable", exe.error());
  std::error_code ec;
  const auto abs = std::filesystem::absolute(FromUtf8(exe.value()), ec);
  if (ec) return Error(ec.message(), ec.value());
  // Normalising is purely textual: `C:\a\..\b\x.exe` becomes `C:\b\x.exe` without touching the
  // disk, so symbolic links stay unresolved.
  return ToUtf8(abs.lexically_normal());
}

MaybeError Install() {
  auto exe = resolveExePath();
  if (!exe.ok()) return exe.error();

  auto scm = platform::ConnectServiceManager();
  if (!scm.ok()) return Error::Wrap("connect to SCM", scm.error());
  // Checked before anything is registered, so a refused location leaves no trace.
  if (auto err = checkInstallLocation(exe.value())) return err;

  platform::ServiceConfig config;
  config.name = kServiceName;
  config.display_name = kDisplayName;
  config.description = kDescription;
  config.binary_path = exe.value();
  // The handle of the new service is closed at once.
  if (auto created = scm.value()->CreateService(config); !created.ok()) {
    return Error::Wrap("create service " + Quote(kServiceName), created.error());
  }
  // Works on the service by name, so it has to follow its creation; a failure here is reported
  // with the same prefix as a failed creation.
  if (auto err = configureService(*scm.value(), kServiceName)) {
    return Error::Wrap("create service " + Quote(kServiceName), *err);
  }

  // A service created above stays registered when this fails.
  // The events' texts are the program's own message table.
  if (auto err = platform::InstallEventSource(kServiceName, exe.value(), kTypesSupported)) {
    return Error::Wrap("install event log source", *err);
  }
  // Comes last, so on failure the service and its event source are already registered.
  if (auto err = InstallAuditLog(exe.value())) return Error::Wrap("install audit log", *err);

  platform::WriteStdout("service " + Quote(kServiceName) + " installed (binary: " + exe.value() +
                        ")\n");
  return std::nullopt;
}

MaybeError Uninstall() {
  auto scm = platform::ConnectServiceManager();
  if (!scm.ok()) return Error::Wrap("connect to SCM", scm.error());

  auto service = scm.value()->OpenService(kServiceName);
  // When the service cannot be opened, the event registrations are left untouched.
  if (!service.ok()) return Error::Wrap("open service " + Quote(kServiceName), service.error());

  // Not stopped first: a running service goes once it has stopped.
  if (auto err = service.value()->MarkForDeletion()) {
    return Error::Wrap("delete service " + Quote(kServiceName), *err);
  }

  // The service is already marked at this point, so leftovers in the event log only produce
  // warnings and the result is still success. The audit log is tried even when the first removal
  // fails.
  if (auto err = platform::RemoveEventSource(kServiceName)) {
    platform::WriteStderr("warning: remove event log source: " + err->Text() + "\n");
  }
  if (auto err = RemoveAuditLog()) {
    platform::WriteStderr("warning: remove audit log: " + err->Text() + "\n");
  }

  platform::WriteStdout("service " + Quote(kServiceName) + " marked for deletion\n");
  return std::nullopt;  // the service handle, then the connection, are closed here
}

}  // namespace halvorn::winsvc
