/*
 * Reports events to the Windows event log and keeps the registry keys that register its sources
 * and logs. Opening a source yields an object that owns the system's handle and passes each event
 * on with its insertion strings and user. The install functions create a key through CreateKey and
 * then fill it through SetSourceValues; the remove functions delete keys from the bottom up. The
 * first failing step ends an operation, and its error names the key concerned.
 */
#include <windows.h>

#include <vector>

#include "platform/service/event_log.h"
#include "platform/win32/unique_key_win32.h"
#include "platform/win32/win_error_win32.h"

namespace halvorn::platform {
namespace {

using win32::UniqueKey;
using win32::Widen;

// The account as the event's user when it holds exactly one valid SID; anything else names no
// user rather than a wrong one.
PSID UserSid(const std::string& account) {
  // A SID starts with 8 fixed bytes, and the checks below read them, so anything shorter is turned
  // away first.
  if (account.size() < 8) return nullptr;
  auto* sid = const_cast<char*>(account.data());
  // The length follows from the SID's own count of sub-authorities: S-1-5-18 has one, so 8 + 4 =
  // 12 bytes, and an account of 13 bytes names no user.
  if (!::IsValidSid(sid) || ::GetLengthSid(sid) != account.size()) return nullptr;
  // Points into `account`, so it is valid only as long as that string is unchanged.
  return sid;
}

// Owns the handle from RegisterEventSourceW. Copying is ruled out because two owners would release
// the same handle twice.
class RegisteredSource final : public EventSource {
 public:
  explicit RegisteredSource(HANDLE h) : h_(h) {}
  ~RegisteredSource() override { ::DeregisterEventSource(h_); }
  RegisteredSource(const RegisteredSource&) = delete;
  RegisteredSource& operator=(const RegisteredSource&) = delete;

  MaybeError Report(const Event& e) override {
    std::vector<std::wstring> wide;
    wide.reserve(e.fields.size());
    for (const auto& f : e.fields) wide.push_back(Widen(f.value));
    // The pointers are taken only once `wide` is complete, because a vector that grows moves its
    // strings and would leave earlier pointers dangling.
    std::vector<const wchar_t*> strings;
    for (const auto& w : wide) strings.push_back(w.c_str());
    // The event ID is the full identifier: kMsgCallRefused is a warning (severity 2) with code
    // 101, so 2 << 30 | 101 = 0x80000065. Strings go in field order as %1, %2 and so on; field
    // names are not passed.
    if (!::ReportEventW(h_, e.message.type, 0, MessageId(e.message), UserSid(e.account),
                        static_cast<WORD>(strings.size()), 0,
                        strings.empty() ? nullptr : strings.data(), nullptr)) {
      return win32::LastError("report event");
    }
    return std::nullopt;
  }

 private:
  HANDLE h_;
};

MaybeError SetValue(HKEY key, const wchar_t* name, DWORD type, const void* data, DWORD size,
                    const std::string& key_name) {
  // Registry functions return their error code instead of setting the thread's last error, so `rc`
  // itself is turned into the error.
  const LSTATUS rc = ::RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size);
  if (rc != ERROR_SUCCESS) {
    return win32::WinError("set value " + key_name + "\\" + win32::Narrow(name),
                           static_cast<DWORD>(rc));
  }
  return std::nullopt;
}

MaybeError SetText(HKEY key, const wchar_t* name, DWORD type, const std::string& text,
                   const std::string& key_name) {
  const std::wstring w = Widen(text);
  // The size is in bytes and includes the terminating NUL, which registry strings are stored with:
  // "abc" takes (3 + 1) * 2 = 8.
  return SetValue(key, name, type, w.c_str(), static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)),
                  key_name);
}

MaybeError SetDword(HKEY key, const wchar_t* name, DWORD value, const std::string& key_name) {
  return SetValue(key, name, REG_DWORD, &value, sizeof value, key_name);
}

// The three values of a source.
MaybeError SetSourceValues(HKEY key, const std::string& message_file, uint32_t types,
                           const std::string& key_name) {
  if (auto err = SetDword(key, L"CustomSource", 1, key_name)) return err;
  if (auto err = SetText(key, L"EventMessageFile", REG_EXPAND_SZ, message_file, key_name)) {
    return err;
  }
  return SetDword(key, L"TypesSupported", types, key_name);
}

// Creates (or opens) `sub` below `parent` for setting values.
MaybeError CreateKey(HKEY parent, const std::string& sub, const std::string& key_name,
                     UniqueKey& key, DWORD* disposition) {
  // The key outlives a restart. The right to create subkeys is there for InstallEventLog, which
  // makes the source through the log's handle. `disposition` tells a new key from one that was
  // already there.
  const LSTATUS rc =
      ::RegCreateKeyExW(parent, Widen(sub).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_SET_VALUE | KEY_CREATE_SUB_KEY, nullptr, key.out(), disposition);
  if (rc != ERROR_SUCCESS) return win32::WinError("create key " + key_name, static_cast<DWORD>(rc));
  return std::nullopt;
}

}  // namespace

Result<std::unique_ptr<EventSource>> OpenEventSource(const std::string& source) {
  HANDLE h = ::RegisterEventSourceW(nullptr, Widen(source).c_str());
  if (h == nullptr) return win32::LastError("");
  return std::unique_ptr<EventSource>(std::make_unique<RegisteredSource>(h));
}

MaybeError InstallEventSource(const std::string& source, const std::string& message_file,
                              uint32_t types_supported) {
  const std::string key_name = std::string(kEventSourcesKey) + "\\" + source;
  UniqueKey app;
  // The parent key is only opened, never created.
  LSTATUS rc = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, Widen(kEventSourcesKey).c_str(), 0,
                               KEY_CREATE_SUB_KEY, app.out());
  if (rc != ERROR_SUCCESS) {
    return win32::WinError(std::string("open key ") + kEventSourcesKey, static_cast<DWORD>(rc));
  }
  UniqueKey key;
  DWORD disposition = 0;
  // Creating and testing for existence are one call, so two installers cannot both believe the key
  // is theirs.
  if (auto err = CreateKey(app.get(), source, key_name, key, &disposition)) return err;
  // An existing source belongs to someone else (or an earlier install): leave it untouched.
  if (disposition == REG_OPENED_EXISTING_KEY)
    return Error(key_name + " registry key already exists");
  return SetSourceValues(key.get(), message_file, types_supported, key_name);
}

MaybeError RemoveEventSource(const std::string& source) {
  const std::string key_name = std::string(kEventSourcesKey) + "\\" + source;
  UniqueKey app;
  LSTATUS rc = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, Widen(kEventSourcesKey).c_str(), 0,
                               KEY_SET_VALUE, app.out());
  // RegDeleteKeyW takes the key's values along but refuses a key that has subkeys. A source that
  // is not registered is an error here.
  if (rc == ERROR_SUCCESS) rc = ::RegDeleteKeyW(app.get(), Widen(source).c_str());
  if (rc != ERROR_SUCCESS) return win32::WinError("delete key " + key_name, static_cast<DWORD>(rc));
  return std::nullopt;
}

// `disposition` is ignored on purpose: a key that was already there is accepted and its values are
// overwritten. CustomSD is written before the source key is made.
MaybeError InstallEventLog(const EventLogRegistration& r) {
  const std::string log_name = std::string(kEventLogsKey) + "\\" + r.log;
  UniqueKey log;
  DWORD disposition = 0;
  if (auto err = CreateKey(HKEY_LOCAL_MACHINE, log_name, log_name, log, &disposition)) return err;
  if (auto err = SetText(log.get(), L"CustomSD", REG_SZ, r.custom_sd, log_name)) return err;
  const std::string source_name = log_name + "\\" + r.source;
  UniqueKey source;
  if (auto err = CreateKey(log.get(), r.source, source_name, source, &disposition)) return err;
  return SetSourceValues(source.get(), r.message_file, r.types_supported, source_name);
}

MaybeError RemoveEventLog(const std::string& log, const std::string& source) {
  const std::string log_name = std::string(kEventLogsKey) + "\\" + log;
  UniqueKey key;
  LSTATUS rc =
      ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, Widen(log_name).c_str(), 0, KEY_SET_VALUE, key.out());
  // The source goes first, as the log's key cannot be deleted while it has subkeys.
  if (rc == ERROR_SUCCESS) {
    rc = ::RegDeleteKeyW(key.get(), Widen(source).c_str());
    if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;  // the log's key goes all the same
  }
  // A deleted key disappears only when its last handle is closed, so this one is let go before the
  // deletion.
  key.reset();
  if (rc == ERROR_SUCCESS) rc = ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, Widen(log_name).c_str());
  if (rc != ERROR_SUCCESS) return win32::WinError("delete key " + log_name, static_cast<DWORD>(rc));
  return std::nullopt;
}

}  // namespace halvorn::platform
