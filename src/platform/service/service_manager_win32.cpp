/*
 * Registers, opens and deletes Windows services through the service control manager.
 * ConnectServiceManager opens the manager handle that ControlManager keeps; CreateService and
 * OpenService use it to obtain a service handle, which passes to an OpenedService for later
 * deletion.
 */
#include <windows.h>

#include "platform/process/cmdline_win32.h"
#include "platform/service/sc_handle_win32.h"
#include "platform/service/service_manager.h"
#include "platform/win32/win_error_win32.h"

namespace halvorn::platform {
namespace {

using win32::ScHandle;
using win32::Widen;

class OpenedService final : public InstalledService {
 public:
  explicit OpenedService(SC_HANDLE h) : h_(h) {}

  MaybeError MarkForDeletion() override {
    if (!::DeleteService(h_.get())) return win32::LastError("");
    return std::nullopt;
  }

 private:
  ScHandle h_;
};

class ControlManager final : public ServiceManager {
 public:
  explicit ControlManager(SC_HANDLE h) : h_(h) {}

  Result<std::unique_ptr<InstalledService>> CreateService(const ServiceConfig& c) override {
    // The command line is the quoted program path alone; no account means Local System.
    const std::wstring command = win32::QuoteArgument(Widen(c.binary_path));
    SC_HANDLE s =
        ::CreateServiceW(h_.get(), Widen(c.name).c_str(), Widen(c.display_name).c_str(),
                         SERVICE_ALL_ACCESS, c.service_type, c.start_type, c.error_control,
                         command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (s == nullptr) return win32::LastError("");
    // Owns the handle before the next step can fail, so every return below releases it; the raw s
    // stays usable while service lives.
    auto service = std::make_unique<OpenedService>(s);

    // SERVICE_DESCRIPTIONW takes a non-const pointer, so the text needs a writable buffer that
    // outlives the call.
    std::wstring description = Widen(c.description);
    SERVICE_DESCRIPTIONW desc{description.data()};
    if (!::ChangeServiceConfig2W(s, SERVICE_CONFIG_DESCRIPTION, &desc)) {
      // Captured before the rollback, whose DeleteService call may overwrite the thread's
      // last-error code.
      const Error err = win32::LastError("set description");
      (void)service->MarkForDeletion();  // nothing stays registered
      return err;
    }
    return std::unique_ptr<InstalledService>(std::move(service));
  }

  Result<std::unique_ptr<InstalledService>> OpenService(const std::string& name) override {
    // Full access includes the DELETE right that MarkForDeletion needs, so a caller lacking it
    // fails here already.
    SC_HANDLE s = ::OpenServiceW(h_.get(), Widen(name).c_str(), SERVICE_ALL_ACCESS);
    if (s == nullptr) return win32::LastError("");
    return std::unique_ptr<InstalledService>(std::make_unique<OpenedService>(s));
  }

 private:
  ScHandle h_;
};

}  // namespace

Result<std::unique_ptr<ServiceManager>> ConnectServiceManager() {
  // The two nulls select the local computer and its active service database.
  SC_HANDLE h = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (h == nullptr) return win32::LastError("");
  return std::unique_ptr<ServiceManager>(std::make_unique<ControlManager>(h));
}

}  // namespace halvorn::platform
