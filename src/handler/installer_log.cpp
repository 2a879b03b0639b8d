#include "handler/installer_log.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <utility>
#include <vector>

#include "platform/files/folder_files.h"
#include "platform/files/paths.h"
#include "platform/files/trusted_folder.h"

namespace halvorn::handler {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

constexpr std::string_view kPrefix = "msiexec-";
constexpr std::string_view kSuffix = ".log";
constexpr size_t kTimeLength = 20;  // 20261218T033012.345Z

// The UTC time of an installer log's name; empty for any other name.
std::string_view timeOf(std::string_view name) {
  if (name.size() < kPrefix.size() + kTimeLength + 1 + kSuffix.size()) return {};
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return {};
  const auto time = name.substr(name.size() - kSuffix.size() - kTimeLength, kTimeLength);
  if (name[name.size() - kSuffix.size() - kTimeLength - 1] != '-') return {};
  for (size_t i = 0; i < time.size(); ++i) {
    const char c = time[i];
    const bool ok = i == 8    ? c == 'T'
                    : i == 15 ? c == '.'
                    : i == 19 ? c == 'Z'
                              : c >= '0' && c <= '9';
    if (!ok) return {};
  }
  return time;
}

// Every call gets a later millisecond than the one before, so two runs never share a log.
system_clock::time_point uniqueNow() {
  static std::atomic<int64_t> last{0};
  const int64_t now =
      std::chrono::duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  int64_t prev = last.load();
  int64_t mine = 0;
  do {
    mine = std::max(now, prev + 1);
  } while (!last.compare_exchange_weak(prev, mine));
  return system_clock::time_point(milliseconds(mine));
}

}  // namespace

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

  std::vector<std::pair<std::string_view, const std::string*>> logs;  // (time, name)
  for (const auto& name : files.value()) {
    if (const auto time = timeOf(name); !time.empty()) logs.emplace_back(time, &name);
  }
  // Newest first; the new log takes one of the places kept.
  std::sort(logs.begin(), logs.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : *a.second > *b.second;
  });
  for (size_t i = kInstallerLogsKept - 1; i < logs.size(); ++i) {
    // A log that cannot go now goes with a later run.
    (void)platform::RemoveFile(folder.value(), *logs[i].second);
  }
  return std::string(platform::kLogFolder) + "\\" + installerLogName(method, uniqueNow());
}

}  // namespace halvorn::handler
