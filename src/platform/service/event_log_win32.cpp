#include <windows.h>

#include "platform/service/event_log.h"
#include "platform/win32/unique_key_win32.h"
#include "platform/win32/win_error_win32.h"

namespace halvorn::platform {
namespace {

using win32::UniqueKey;
using win32::Widen;

class RegisteredSource final : public EventSource {
 public:
  explicit RegisteredSource(HANDLE h) : h_(h) {}
  ~RegisteredSource() override { ::DeregisterEventSource(h_); }
  RegisteredSource(const RegisteredSource&) = delete;
  RegisteredSource& operator=(const RegisteredSource&) = delete;

  MaybeError Report(uint16_t type, uint16_t category, uint32_t event_id,
                    std::string_view text) override {
    const std::wstring w = Widen(text);
    const wchar_t* strings[1] = {w.c_str()};
    if (!::ReportEventW(h_, type, category, event_id, nullptr, 1, 0, strings, nullptr)) {
      return win32::LastError("report event");
    }
    return std::nullopt;
  }

 private:
  HANDLE h_;
};

MaybeError SetValue(HKEY key, const wchar_t* name, DWORD type, const void* data, DWORD size,
                    const std::string& key_name) {
  const LSTATUS rc = ::RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size);
  if (rc != ERROR_SUCCESS) {
    return win32::WinError("set value " + key_name + "\\" + win32::Narrow(name),
                           static_cast<DWORD>(rc));
  }
  return std::nullopt;
}

}  // namespace

Result<std::unique_ptr<EventSource>> OpenEventSource(const std::string& source) {
  HANDLE h = ::RegisterEventSourceW(nullptr, Widen(source).c_str());
  if (h == nullptr) return win32::LastError("");
  return std::unique_ptr<EventSource>(std::make_unique<RegisteredSource>(h));
}

MaybeError InstallEventSource(const std::string& source, uint32_t types_supported) {
  const std::string key_name = std::string(kEventSourcesKey) + "\\" + source;
  UniqueKey app;
  LSTATUS rc = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, Widen(kEventSourcesKey).c_str(), 0,
                               KEY_CREATE_SUB_KEY, app.out());
  if (rc != ERROR_SUCCESS) {
    return win32::WinError(std::string("open key ") + kEventSourcesKey, static_cast<DWORD>(rc));
  }
  UniqueKey key;
  DWORD disposition = 0;
  rc = ::RegCreateKeyExW(app.get(), Widen(source).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                         KEY_SET_VALUE, nullptr, key.out(), &disposition);
  if (rc != ERROR_SUCCESS) return win32::WinError("create key " + key_name, static_cast<DWORD>(rc));
  // An existing source belongs to someone else (or an earlier install): leave it untouched.
  if (disposition == REG_OPENED_EXISTING_KEY)
    return Error(key_name + " registry key already exists");

  const DWORD custom = 1;
  static constexpr wchar_t kMessageFile[] = L"%SystemRoot%\\System32\\EventCreate.exe";
  const DWORD types = types_supported;
  if (auto err =
          SetValue(key.get(), L"CustomSource", REG_DWORD, &custom, sizeof custom, key_name)) {
    return err;
  }
  if (auto err = SetValue(key.get(), L"EventMessageFile", REG_EXPAND_SZ, kMessageFile,
                          sizeof kMessageFile, key_name)) {
    return err;
  }
  return SetValue(key.get(), L"TypesSupported", REG_DWORD, &types, sizeof types, key_name);
}

MaybeError RemoveEventSource(const std::string& source) {
  const std::string key_name = std::string(kEventSourcesKey) + "\\" + source;
  UniqueKey app;
  LSTATUS rc = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, Widen(kEventSourcesKey).c_str(), 0,
                               KEY_SET_VALUE, app.out());
  if (rc == ERROR_SUCCESS) rc = ::RegDeleteKeyW(app.get(), Widen(source).c_str());
  if (rc != ERROR_SUCCESS) return win32::WinError("delete key " + key_name, static_cast<DWORD>(rc));
  return std::nullopt;
}

}  // namespace halvorn::platform
