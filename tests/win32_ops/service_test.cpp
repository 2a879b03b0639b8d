// Service registration and the event-log source against Wine's service control manager and
// registry, under names of this test's own.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/process/executable.h"
#include "platform/service/event_log.h"
#include "platform/service/service_control.h"
#include "platform/service/service_manager.h"
#include "platform/service/service_mode.h"
#include "platform/win32/win_error_win32.h"

namespace {

namespace platform = halvorn::platform;
using platform::win32::Narrow;
using platform::win32::Widen;

struct Value {
  std::wstring name;
  DWORD type;
  std::vector<BYTE> data;
};

// Reads the values directly from the registry, so the checks do not depend on the code under test.
// A key that cannot be opened gives an empty list, the same as a key without values.
std::vector<Value> Values(const std::string& key) {
  std::vector<Value> out;
  HKEY k = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, Widen(key).c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) {
    return out;
  }
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    // Both lengths are in and out parameters and must be reset for each value. The name length
    // goes in as the buffer size and comes back without the terminator, so it is the exact length
    // for the string below.
    DWORD name_len = 256;
    BYTE data[1024];
    DWORD size = sizeof data;
    DWORD type = 0;
    // Any error ends the loop: normally the end of the list, but also a name or data too large for
    // these buffers.
    if (::RegEnumValueW(k, i, name, &name_len, nullptr, &type, data, &size) != ERROR_SUCCESS) break;
    out.push_back({std::wstring(name, name_len), type, std::vector<BYTE>(data, data + size)});
  }
  ::RegCloseKey(k);
  return out;
}

// Data of another size gives 0, which differs from each number the tests expect.
DWORD Dword(const Value& v) {
  DWORD d = 0;
  if (v.data.size() == sizeof d) std::memcpy(&d, v.data.data(), sizeof d);
  return d;
}

// The registry counts bytes and usually stores the terminator too: "ab" takes 6 bytes, which makes
// 3 characters, and 2 after the trailing NUL is dropped.
std::wstring Text(const Value& v) {
  std::wstring s(reinterpret_cast<const wchar_t*>(v.data.data()), v.data.size() / sizeof(wchar_t));
  while (!s.empty() && s.back() == L'\0') s.pop_back();
  return s;
}

TEST(Service, EventSourceValuesAndLifecycle) {
  // The process id keeps this run's key apart from that of another run at the same time.
  const std::string source = "halvorn-ops-test-" + std::to_string(::GetCurrentProcessId());
  const std::string key = std::string(platform::kEventSourcesKey) + "\\" + source;
  const std::string exe = "C:\\Program Files\\Halvorn\\halvorn-pm.exe";
  // The install and remove calls return an optional error, so an empty result means success.
  ASSERT_FALSE(platform::InstallEventSource(source, exe, 7).has_value());
  // An ASSERT inside a lambda leaves only the lambda, so the calls are wrapped in
  // ASSERT_NO_FATAL_FAILURE to stop the test itself.
  auto check_values = [&] {
    const auto values = Values(key);
    // Value names are unique within a key, so three values with none unexpected means that each of
    // the three names is there once.
    ASSERT_TRUE(values.size() == 3);
    for (const auto& v : values) {
      if (v.name == L"CustomSource") {
        EXPECT_TRUE(v.type == REG_DWORD && Dword(v) == 1);
      } else if (v.name == L"EventMessageFile") {
        EXPECT_TRUE(v.type == REG_EXPAND_SZ);
        EXPECT_TRUE(Text(v) == Widen(exe));
      } else if (v.name == L"TypesSupported") {
        EXPECT_TRUE(v.type == REG_DWORD && Dword(v) == 7);
      } else {
        ADD_FAILURE() << "unexpected value " << Narrow(v.name);
      }
    }
  };
  ASSERT_NO_FATAL_FAILURE(check_values());
  // A second install fails and leaves the values as they were.
  const auto again = platform::InstallEventSource(source, "C:\\elsewhere.exe", 1);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Text(), key + " registry key already exists");
  ASSERT_NO_FATAL_FAILURE(check_values());

  auto el = platform::OpenEventSource(source);
  ASSERT_TRUE(el.ok());
  EXPECT_FALSE(
      el.value()
          ->Report(
              {platform::kMsgPlain, {{"", "unexpected SCM command 128 \xE2\x80\x94 ignoring"}}, {}})
          .has_value());
  // Closes the source before its registration is removed.
  el.value().reset();

  EXPECT_FALSE(platform::RemoveEventSource(source).has_value());
  EXPECT_TRUE(Values(key).empty());
  const auto gone = platform::RemoveEventSource(source);
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->SysCode(), static_cast<long>(ERROR_FILE_NOT_FOUND));
}

// The audit trail's own log: its key with the rights (CustomSD), its source below it, and made
// again over a left-over registration with other values; removed with its source.
TEST(Service, AuditLogKeyWithItsRightsAndSource) {
  const std::string log = "halvorn-ops-log-" + std::to_string(::GetCurrentProcessId());
  const std::string key = std::string(platform::kEventLogsKey) + "\\" + log;
  const std::string exe = "C:\\Program Files\\Halvorn\\halvorn-pm.exe";
  // The rights and the types differ from those set below, so the checks pass only if the second
  // install replaced both.
  platform::EventLogRegistration r{log, "O:SYG:SYD:(A;;0x1;;;BU)", "halvorn-ops-audit", exe, 2};
  ASSERT_FALSE(platform::InstallEventLog(r).has_value());
  r.custom_sd = platform::kAuditLogSddl;
  r.types_supported = 6;
  ASSERT_FALSE(platform::InstallEventLog(r).has_value());
  const auto values = Values(key);
  // The enumeration lists values and not subkeys, so the source below the log does not count here.
  ASSERT_EQ(values.size(), 1u);
  EXPECT_TRUE(values[0].name == L"CustomSD" && values[0].type == REG_SZ);
  // Written out instead of compared with kAuditLogSddl, so a change to that constant fails here.
  // Only the local system (SY) and the administrators (BA) have an entry.
  EXPECT_EQ(Narrow(Text(values[0])), "O:SYG:SYD:(A;;0x7;;;SY)(A;;0x7;;;BA)");
  const auto source = Values(key + "\\halvorn-ops-audit");
  ASSERT_EQ(source.size(), 3u);
  for (const auto& v : source) {
    if (v.name == L"EventMessageFile") {
      EXPECT_TRUE(v.type == REG_EXPAND_SZ && Text(v) == Widen(exe));
    } else if (v.name == L"TypesSupported") {
      EXPECT_EQ(Dword(v), 6u);
    } else {
      EXPECT_TRUE(v.name == L"CustomSource" && Dword(v) == 1u) << Narrow(v.name);
    }
  }
  EXPECT_FALSE(platform::RemoveEventLog(log, "halvorn-ops-audit").has_value());
  // Opened directly, because Values() could not tell a removed key from an empty one.
  HKEY k = nullptr;
  EXPECT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, Widen(key).c_str(), 0, KEY_READ, &k),
            ERROR_FILE_NOT_FOUND);
}

TEST(Service, RegistrationQuotesThePathAndRefusesADuplicate) {
  auto scm = platform::ConnectServiceManager();
  ASSERT_TRUE(scm.ok());
  const std::string name = "halvorn-ops-test-" + std::to_string(::GetCurrentProcessId());
  platform::ServiceConfig c;
  c.name = name;
  c.display_name = "Halvorn Ops Test";
  c.description = "Test service \xE2\x80\x94 registered by win32_ops_test.";
  c.binary_path = "C:\\Program Files\\Halvorn Test\\halvorn-pm.exe";
  auto created = scm.value()->CreateService(c);
  ASSERT_TRUE(created.ok());
  created.value().reset();

  // Reads the registration back through the Windows API itself, to see what was stored and not
  // what the wrapper reports.
  SC_HANDLE raw_scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE s = ::OpenServiceW(raw_scm, Widen(name).c_str(), SERVICE_QUERY_CONFIG);
  ASSERT_TRUE(s != nullptr);
  std::vector<BYTE> buf(8192);
  DWORD need = 0;
  ASSERT_TRUE(::QueryServiceConfigW(s, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data()),
                                    static_cast<DWORD>(buf.size()), &need));
  // The strings that qc points to lie in the same buffer, so buf must stay alive and unchanged
  // while they are read.
  const auto* qc = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  // The path was given without quotes and CreateService has to add them. Unquoted, a path with
  // spaces is ambiguous to Windows, which would try C:\Program.exe first.
  EXPECT_TRUE(std::wstring(qc->lpBinaryPathName) ==
              L"\"C:\\Program Files\\Halvorn Test\\halvorn-pm.exe\"");
  EXPECT_EQ(qc->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(qc->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(qc->dwErrorControl, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
  EXPECT_TRUE(std::wstring(qc->lpDisplayName) == L"Halvorn Ops Test");
  // No name and LocalSystem stand for the same account.
  EXPECT_TRUE(qc->lpServiceStartName == nullptr ||
              std::wstring(qc->lpServiceStartName) == L"LocalSystem");
  std::vector<BYTE> dbuf(4096);
  ASSERT_TRUE(::QueryServiceConfig2W(s, SERVICE_CONFIG_DESCRIPTION, dbuf.data(),
                                     static_cast<DWORD>(dbuf.size()), &need));
  const auto* desc = reinterpret_cast<SERVICE_DESCRIPTIONW*>(dbuf.data());
  EXPECT_TRUE(desc->lpDescription != nullptr && Narrow(desc->lpDescription) == c.description);
  ::CloseServiceHandle(s);
  ::CloseServiceHandle(raw_scm);

  auto dup = scm.value()->CreateService(c);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().SysCode(), static_cast<long>(ERROR_SERVICE_EXISTS));

  auto opened = scm.value()->OpenService(name);
  ASSERT_TRUE(opened.ok());
  EXPECT_FALSE(opened.value()->MarkForDeletion().has_value());
  // Windows removes a service marked for deletion only when its last handle is closed. The handles
  // from the creation and from the query were closed above, so this one is the last and the next
  // open must fail.
  opened.value().reset();
  auto missing = scm.value()->OpenService(name);
  EXPECT_FALSE(missing.ok());
}

// The answer has to be a successful result holding false; an error would not do.
TEST(Service, ModeIsOffInAConsole) {
  const auto mode = platform::StartedByServiceManager();
  ASSERT_TRUE(mode.ok());
  EXPECT_FALSE(mode.value());
  const auto exe = platform::ExecutablePath();
  ASSERT_TRUE(exe.ok());
  const std::string tail = "\\win32_ops_test.exe";
  // The size is checked first because the subtraction is unsigned and would wrap for a shorter
  // path.
  EXPECT_TRUE(exe.value().size() > tail.size() &&
              exe.value().compare(exe.value().size() - tail.size(), tail.size(), tail) == 0)
      << exe.value();
}

}  // namespace
