// Caller-named files opened as the caller, on Windows (run under Wine by the Windows build's
// ctest): the open happens on a thread acting as the caller, the thread is itself again after
// every way out, and a caller whose process cannot be acted as finds nothing. The caller is this
// process, as the listener records a connection's caller (its SID and its process handle). Then
// the private copies tools are handed in place of callers' files.
//
// Wine runs every process as one user and lets Unix permissions decide file access, so no file
// here is one the caller may not read; what the impersonated open is refused by on Windows
// cannot be shown.
#include <winsock2.h>
//
#include <windows.h>
//
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/files/files.h"
#include "platform/files/held_file.h"
#include "platform/net/caller_token_win32.h"
#include "platform/net/caller_win32.h"
#include "platform/win32/unique_handle_win32.h"
#include "platform/win32/win_error_win32.h"

namespace {

namespace platform = halvorn::platform;
namespace win32 = halvorn::platform::win32;
using halvorn::Caller;

// This process as its connection's caller would be recorded, before any override.
Caller Self() {
  auto self = win32::ProcessCaller(::GetCurrentProcessId());
  return self ? *self : Caller{};
}

// "token" when the calling thread has a token of its own, "" when it acts as the process.
std::string ThreadTokenState() {
  HANDLE t = nullptr;
  if (!::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &t)) {
    return ::GetLastError() == ERROR_NO_TOKEN ? "" : "unreadable";
  }
  ::CloseHandle(t);
  return "token";
}

class OpenAsCaller : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Self().user.empty()) << "this process's user cannot be read";
    wchar_t tmp[MAX_PATH];
    ASSERT_GT(::GetTempPathW(MAX_PATH, tmp), 0u);
    dir_ =
        std::filesystem::path(tmp) / ("halvorn-callers-" + std::to_string(::GetCurrentProcessId()));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "file.txt") << "content";
    file_ = win32::Narrow((dir_ / "file.txt").wstring());
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // OpenAsCaller for a call from `caller`; the thread token state after it.
  halvorn::Result<platform::HeldFile> OpenAs(const Caller& caller, const std::string& path) {
    auto held = platform::HeldFile::OpenAsCaller(path, caller);
    EXPECT_EQ(ThreadTokenState(), "") << "the thread still acts as someone else";
    return held;
  }

  std::filesystem::path dir_;
  std::string file_;
};

TEST_F(OpenAsCaller, AnUnprivilegedCallerOpensAsThemselvesAndTheThreadIsRevertedAfter) {
  Caller me = Self();
  // Recorded as unprivileged whatever this process is (under Wine, an administrator), so that
  // the impersonated open runs.
  std::printf("this process's caller record: %s privileged=%d\n", me.Text().c_str(),
              me.privileged ? 1 : 0);
  me.privileged = false;
  auto held = OpenAs(me, file_);
  ASSERT_TRUE(held.ok()) << held.error().Text();

  auto missing = OpenAs(me, win32::Narrow((dir_ / "missing.txt").wstring()));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(platform::IsNotFound(missing.error())) << missing.error().Text();
}

TEST_F(OpenAsCaller, ACallerWhoseProcessCannotBeActedAsFindsNothing) {
  // A process that has ended; its handle kept, so that its id is not given to another meanwhile.
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring cmd = L"cmd.exe /c exit 0";
  ASSERT_TRUE(::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                               nullptr, nullptr, &si, &pi));
  const win32::UniqueHandle ended(pi.hProcess);
  ::CloseHandle(pi.hThread);
  ASSERT_EQ(::WaitForSingleObject(ended.get(), 60000), WAIT_OBJECT_0);

  const Caller me = Self();
  // Another account's SID: the system's.
  BYTE system_sid[SECURITY_MAX_SID_SIZE];
  DWORD system_size = sizeof system_sid;
  ASSERT_TRUE(::CreateWellKnownSid(WinLocalSystemSid, nullptr, system_sid, &system_size));
  const auto with = [&](std::string account, uint32_t pid, bool keep_process) {
    Caller c;
    c.user = me.user;
    c.pid = pid;
    c.account = std::move(account);
    if (keep_process) c.process = me.process;
    return c;
  };
  struct Case {
    const char* what;
    Caller caller;
  };
  const Case cases[] = {
      {"the process now runs as another account",
       with(std::string(reinterpret_cast<const char*>(system_sid), system_size), me.pid, true)},
      {"the process has ended", with(me.account, static_cast<uint32_t>(pi.dwProcessId), false)},
      {"no process is known", with(me.account, 0, false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto held = OpenAs(c.caller, file_);
    ASSERT_FALSE(held.ok());
    EXPECT_TRUE(platform::IsNotFound(held.error())) << held.error().Text();
  }
}

// A caller nobody could name opens as any local user: the thread acts as a restricted copy of the
// service's token meanwhile. (Wine lets Unix permissions decide, so the file opens.)
TEST_F(OpenAsCaller, AnUnknownCallerOpensAsAnyLocalUser) {
  auto held = OpenAs(win32::UnknownCaller(), file_);
  ASSERT_TRUE(held.ok()) << held.error().Text();
  auto token = win32::CallerImpersonationToken(win32::UnknownCaller());
  ASSERT_TRUE(token.ok()) << token.error().Text();
  // Neither the service's user nor an administrator any more: both count only to deny.
  BOOL admin = TRUE;
  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof admins;
  ASSERT_TRUE(::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size));
  ASSERT_TRUE(::CheckTokenMembership(token.value().get(), admins, &admin));
  EXPECT_FALSE(admin);
}

TEST_F(OpenAsCaller, PrivilegedCallersOpenAsTheService) {
  Caller admin = Self();
  admin.account.clear();  // not looked at: nothing is impersonated
  admin.privileged = true;
  EXPECT_TRUE(OpenAs(admin, file_).ok());
}

TEST_F(OpenAsCaller, AThreadAlreadyActingAsSomeoneKeepsThatToken) {
  ASSERT_TRUE(::ImpersonateSelf(SecurityImpersonation));
  Caller me = Self();
  me.privileged = false;
  EXPECT_TRUE(platform::HeldFile::OpenAsCaller(file_, me).ok());
  EXPECT_EQ(ThreadTokenState(), "token");
  ASSERT_TRUE(::RevertToSelf());
  EXPECT_EQ(ThreadTokenState(), "");
}

TEST_F(OpenAsCaller, ScopedImpersonationActsOnlyOnItsThread) {
  auto token = win32::CallerImpersonationToken(Self());
  ASSERT_TRUE(token.ok()) << token.error().Text();
  {
    const win32::ScopedImpersonation as(token.value().get());
    ASSERT_FALSE(as.error()) << as.error()->Text();
    EXPECT_EQ(ThreadTokenState(), "token");
    std::string other;
    std::thread([&] { other = ThreadTokenState(); }).join();
    EXPECT_EQ(other, "");
  }
  EXPECT_EQ(ThreadTokenState(), "");
}

// The file is removed as the caller it was opened for, through the held handle.
TEST_F(OpenAsCaller, RemovalActsAsTheCallerAndTheThreadIsRevertedAfter) {
  Caller me = Self();
  me.privileged = false;
  auto held = OpenAs(me, file_);
  ASSERT_TRUE(held.ok()) << held.error().Text();
  const auto removed = held.value().Remove();
  EXPECT_FALSE(removed) << removed->Text();
  EXPECT_EQ(ThreadTokenState(), "");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "file.txt"));
}

// What a tool is handed: a private copy below C:\ProgramData\halvorn-pm, gone with its owner.
TEST_F(OpenAsCaller, ToolsGetPrivateCopiesThatGoWithTheirOwner) {
  auto held = platform::HeldFile::Open(file_);
  ASSERT_TRUE(held.ok()) << held.error().Text();
  std::filesystem::path copy_path;
  {
    auto copy = held.value().CopyForTool(true);
    ASSERT_TRUE(copy.ok()) << copy.error().Text();
    EXPECT_EQ(copy.value().path.rfind("C:\\ProgramData\\halvorn-pm\\copies\\", 0), 0u)
        << copy.value().path;
    copy_path = win32::Widen(copy.value().path);
    std::ifstream in(copy_path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, "content");
  }
  EXPECT_FALSE(std::filesystem::exists(copy_path));
  // Packages: msiexec is handed the copy the signature check reads, gone when the file is.
  {
    auto pkg = platform::HeldFile::Open(file_);
    ASSERT_TRUE(pkg.ok()) << pkg.error().Text();
    auto pinned = pkg.value().PinForTool();
    ASSERT_TRUE(pinned.ok()) << pinned.error().Text();
    EXPECT_EQ(pinned.value().rfind("C:\\ProgramData\\halvorn-pm\\packages\\", 0), 0u)
        << pinned.value();
    copy_path = win32::Widen(pinned.value());
    EXPECT_TRUE(std::filesystem::exists(copy_path));
  }
  EXPECT_FALSE(std::filesystem::exists(copy_path));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "file.txt"));  // the caller's file stays
}

}  // namespace
