// Caller-named files opened as the caller, on Windows (run under Wine by the Windows build's
// ctest): the open happens on a thread acting as the caller, the thread is itself again after
// every way out, and a caller whose process cannot be acted as finds nothing. The caller is this
// process, recorded as the relay records a connection's caller.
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

#include "platform/files.h"
#include "platform/held_file.h"
#include "platform/win32/caller_token_win32.h"
#include "platform/win32/caller_win32.h"
#include "platform/win32/relay_win32.h"
#include "platform/win32/win_error_win32.h"

namespace {

namespace platform = halvorn::platform;
namespace win32 = halvorn::platform::win32;
using halvorn::Caller;

constexpr uint16_t kPort = 40123;
const std::string kPeer = "ipv4:127.0.0.1:" + std::to_string(kPort);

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
  halvorn::Result<platform::HeldFile> OpenAs(std::optional<Caller> caller,
                                             const std::string& path) {
    const win32::RelayPortRecord record(kPort, std::move(caller));
    auto held = platform::HeldFile::OpenAsCaller(path, kPeer);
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
  struct Case {
    const char* what;
    Caller caller;
  };
  const Case cases[] = {
      {"the process id now belongs to another user's process",
       {"NT AUTHORITY\\SYSTEM", me.pid, false}},
      {"the recorded user is no account at all", {"NOSUCHDOMAIN\\nobody-here", me.pid, false}},
      {"the process has ended", {me.user, static_cast<uint32_t>(pi.dwProcessId), false}},
      {"no process is known", {me.user, 0, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto held = OpenAs(c.caller, file_);
    ASSERT_FALSE(held.ok());
    EXPECT_TRUE(platform::IsNotFound(held.error())) << held.error().Text();
  }
}

TEST_F(OpenAsCaller, PrivilegedAndUnknownCallersOpenAsTheService) {
  Caller admin = Self();
  admin.user = "NT AUTHORITY\\SYSTEM";  // not looked at: nothing is impersonated
  admin.privileged = true;
  EXPECT_TRUE(OpenAs(admin, file_).ok());
  // A TCP connection whose owner the system's table does not name.
  EXPECT_TRUE(OpenAs(std::nullopt, file_).ok());
}

TEST_F(OpenAsCaller, AThreadAlreadyActingAsSomeoneKeepsThatToken) {
  ASSERT_TRUE(::ImpersonateSelf(SecurityImpersonation));
  Caller me = Self();
  me.privileged = false;
  {
    const win32::RelayPortRecord record(kPort, me);
    EXPECT_TRUE(platform::HeldFile::OpenAsCaller(file_, kPeer).ok());
  }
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

}  // namespace
