/*
 * Names, prunes and masks the log files of installer runs. newInstallerLog clears out old logs in
 * the private log folder and returns a fresh path; once the log is written, maskInstallerLog reads
 * it back, replaces the secrets and stores the result, or tries to delete the log when that fails.
 * Age is judged from the time in a file's name, so the code that writes names and the code that
 * recognises them must agree. A process-wide callback, guarded by a mutex, receives warnings.
 */
#include "handler/installer_log.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/files/files.h"
#include "platform/files/folder_files.h"
#include "platform/files/paths.h"
#include "platform/files/trusted_folder.h"
#include "rpc/secret_fields.h"

namespace halvorn::handler {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

constexpr std::string_view kPrefix = "msiexec-";
constexpr std::string_view kSuffix = ".log";
constexpr size_t kTimeLength = 20;  // 20261218T033012.345Z

// The UTC time of an installer log's name; empty for any other name.
std::string_view timeOf(std::string_view name) {
  // The shortest match has 33 bytes (8 + 1 + 20 + 4, with an empty method), which keeps the
  // subtractions below from wrapping around.
  if (name.size() < kPrefix.size() + kTimeLength + 1 + kSuffix.size()) return {};
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return {};
  const auto time = name.substr(name.size() - kSuffix.size() - kTimeLength, kTimeLength);
  if (name[name.size() - kSuffix.size() - kTimeLength - 1] != '-') return {};
  // Checks the shape only, not the ranges: a month of 99 would pass.
  for (size_t i = 0; i < time.size(); ++i) {
    const char c = time[i];
    const bool ok = i == 8    ? c == 'T'
                    : i == 15 ? c == '.'
                    : i == 19 ? c == 'Z'
                              : c >= '0' && c <= '9';
    if (!ok) return {};
  }
  // The fixed width makes text order the same as time order, which the pruning sort relies on.
  return time;
}

// Every call gets a later millisecond than the one before, so two runs never share a log.
system_clock::time_point uniqueNow() {
  static std::atomic<int64_t> last{0};
  const int64_t now =
      std::chrono::duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  int64_t prev = last.load();
  int64_t mine = 0;
  // A failed exchange reloads `prev`, so the value is worked out again from the latest one. With
  // `last` at 1000, a clock reading of 1000 or of 990 both give 1001, so a clock set back causes
  // no repeat within this process.
  do {
    mine = std::max(now, prev + 1);
  } while (!last.compare_exchange_weak(prev, mine));
  return system_clock::time_point(milliseconds(mine));
}

// `utf8` as UTF-16LE bytes; empty when it is not valid UTF-8 (a request's strings always are).
std::string utf16le(std::string_view utf8) {
  std::string out;
  const auto put = [&](uint32_t unit) {
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>(unit >> 8);
  };
  for (size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    const size_t len = b < 0x80           ? 1
                       : (b >> 5) == 0x6  ? 2
                       : (b >> 4) == 0xE  ? 3
                       : (b >> 3) == 0x1E ? 4
                                          : 0;
    if (len == 0 || i + len > utf8.size()) return {};
    // The mask strips the length bits of the first byte: 0x7F >> 2 is 0x1F, and 0x7F >> 4 is 0x07.
    uint32_t cp = len == 1 ? b : b & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(utf8[i + k]);
      if ((c & 0xC0) != 0x80) return {};
      cp = (cp << 6) | (c & 0x3F);
    }
    i += len;
    // Beyond 16 bits a surrogate pair is needed: U+1F600 less 0x10000 is 0xF600, which gives D83D
    // and DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 | (cp >> 10));
      put(0xDC00 | (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  return out;
}

// Replaces every occurrence of `what` in `text` that starts at a multiple of `step`.
void replaceAll(std::string& text, std::string_view what, std::string_view with, size_t step) {
  // `what` must not be empty, or the search would match forever. In UTF-16 a match at an odd
  // offset straddles two units and is no real occurrence, hence `step`. The search resumes after
  // the inserted text, so a replacement that contains `what` is not replaced again.
  for (size_t at = text.find(what); at != std::string::npos;) {
    if (at % step != 0) {
      at = text.find(what, at + 1);
      continue;
    }
    text.replace(at, what.size(), with);
    at = text.find(what, at + with.size());
  }
}

std::mutex g_warn_mu;
std::function<void(const Error&)> g_warn;

}  // namespace

// timeOf must accept what this builds, or old logs would no longer be found for pruning. Method
// "Install" at 03:30:12.345 on 18 December 2026 gives msiexec-Install-20261218T033012.345Z.log.
std::string installerLogName(std::string_view method, system_clock::time_point at) {
  const auto ms = std::chrono::floor<milliseconds>(at);
  const auto day = std::chrono::floor<std::chrono::days>(ms);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(ms - day);
  char time[32];
  std::snprintf(time, sizeof time, "%04d%02u%02uT%02d%02d%02d.%03dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()),
                static_cast<int>(hms.subseconds().count()));
  return std::string(kPrefix) + std::string(method) + "-" + time + std::string(kSuffix);
}

Result<std::string> newInstallerLog(std::string_view method) {
  auto folder = platform::TrustedFolder::OpenPrivate(platform::kLogFolder);
  if (!folder.ok()) return folder.error();
  auto files = platform::ListFiles(folder.value());
  if (!files.ok()) return files.error();

  // Views and pointers into `files`, which must stay unchanged while `logs` is in use.
  std::vector<std::pair<std::string_view, const std::string*>> logs;  // (time, name)
  for (const auto& name : files.value()) {
    if (const auto time = timeOf(name); !time.empty()) logs.emplace_back(time, &name);
  }
  // Newest first; the new log takes one of the places kept.
  std::sort(logs.begin(), logs.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : *a.second > *b.second;
  });
  // Starting one below the limit leaves room for the new log: with a limit of 10, indices 9 and up
  // go and nine stay.
  for (size_t i = kInstallerLogsKept - 1; i < logs.size(); ++i) {
    // A log that cannot go now goes with a later run.
    (void)platform::RemoveFile(folder.value(), *logs[i].second);
  }
  // Just the path is made here; the file itself is not created.
  return std::string(platform::kLogFolder) + "\\" + installerLogName(method, uniqueNow());
}

std::string maskSecrets(std::string_view log, std::span<const std::string> secrets) {
  static const std::string kMask16 = utf16le(rpc::kSecretMask);
  // FF FE is the UTF-16LE byte order mark; a log without it is searched for the secrets' UTF-8
  // bytes.
  const bool wide = log.starts_with("\xFF\xFE");
  std::string out(log);
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    if (wide) {
      // An empty conversion must not reach replaceAll, which needs something to search for.
      if (const auto s16 = utf16le(secret); !s16.empty()) replaceAll(out, s16, kMask16, 2);
    } else {
      replaceAll(out, secret, rpc::kSecretMask, 1);
    }
  }
  return out;
}

MaybeError maskInstallerLog(const std::string& log_path, std::span<const std::string> secrets) {
  if (secrets.empty()) return std::nullopt;
  // Without a backslash find_last_of gives npos, and npos + 1 is 0, so the whole string is the
  // name.
  const std::string name = log_path.substr(log_path.find_last_of('\\') + 1);
  auto folder = platform::TrustedFolder::OpenPrivate(platform::kLogFolder);
  if (!folder.ok()) return Error("mask " + log_path + ": " + folder.error().Text());
  // A log that could not be masked is removed rather than left with secrets in it. The error is
  // returned even when the removal works, and names both causes when it does not.
  const auto failed = [&](const Error& why) -> MaybeError {
    auto removed = platform::RemoveFile(folder.value(), name);
    std::string text = "mask " + log_path + ": " + why.Text();
    if (removed) text += "; not deleted: " + removed->Text();
    return Error(text);
  };
  auto content = folder.value().ReadFile(name, kInstallerLogMaskLimit);
  if (!content.ok()) {
    // A link at the name reads as missing too: the entry goes either way.
    if (!platform::IsNotFound(content.error())) return failed(content.error());
    auto removed = platform::RemoveFile(folder.value(), name);
    if (removed) return Error("mask " + log_path + ": " + removed->Text());
    return std::nullopt;
  }
  const auto masked = maskSecrets(content.value(), secrets);
  // Nothing was replaced, so the file need not be rewritten.
  if (masked == content.value()) return std::nullopt;
  if (auto err = folder.value().Replace(name, masked)) return failed(*err);
  return std::nullopt;
}

// An empty function turns the warnings off.
void setInstallerLogWarning(std::function<void(const Error&)> warn) {
  std::lock_guard lock(g_warn_mu);
  g_warn = std::move(warn);
}

void warnInstallerLog(const Error& err) {
  // The callback runs under the lock, so it must not call this function or setInstallerLogWarning:
  // the mutex is not recursive.
  std::lock_guard lock(g_warn_mu);
  if (g_warn) g_warn(err);
}

}  // namespace halvorn::handler
