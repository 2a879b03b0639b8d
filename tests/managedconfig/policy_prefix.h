#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "support/temp_dir.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace halvorn::testing {

// The logger keeps every handler it replaced alive on purpose (a reader may still hold one), which
// the leak checker would report once a test swaps handlers.
inline void InstallLogSink(bool debug, logger::Sink sink) {
#if defined(__SANITIZE_ADDRESS__)
  __lsan::ScopedDisabler keep_replaced_handlers;
#endif
  logger::InitWithSink(debug, std::move(sink));
}

// A machine prefix with a registry, made the process's HALVORN_PREFIX for the test's lifetime.
class PolicyPrefix {
 public:
  PolicyPrefix() {
    if (const char* old = std::getenv("HALVORN_PREFIX")) old_ = old;
    ::setenv("HALVORN_PREFIX", dir_.path().c_str(), 1);
  }
  ~PolicyPrefix() {
    if (old_) {
      ::setenv("HALVORN_PREFIX", old_->c_str(), 1);
    } else {
      ::unsetenv("HALVORN_PREFIX");
    }
  }

  const std::string& path() const { return dir_.path(); }

  // The folder of HKEY_LOCAL_MACHINE\<key> ("SOFTWARE\Policies\halvorn"); `key` may be spelled
  // with '/' too.
  std::string KeyDir(std::string key) const {
    for (char& c : key) {
      if (c == '\\') c = '/';
    }
    return dir_.path() + "/registry/HKEY_LOCAL_MACHINE/" + key;
  }
  void MakeKey(const std::string& key) const { std::filesystem::create_directories(KeyDir(key)); }
  // Writes the value file: `content` is the stand-in format (type line, then the data lines).
  void SetValue(const std::string& key, const std::string& name, const std::string& content) const {
    WriteFile(KeyDir(key) + "/" + name, content);
  }

 private:
  TempDir dir_;
  std::optional<std::string> old_;
};

// "REG_MULTI_SZ" followed by one line per entry.
inline std::string MultiSz(const std::vector<std::string>& entries) {
  std::string s = "REG_MULTI_SZ\n";
  for (const auto& e : entries) s += e + "\n";
  return s;
}

// Captures the structured log's records (one line each) for a test.
class LogCapture {
 public:
  explicit LogCapture(bool debug = true) {
    InstallLogSink(debug, [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      text_ += line;
    });
  }
  ~LogCapture() {
    InstallLogSink(false, [](std::string_view) {});
  }
  std::string Text() const {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    const std::string t = Text();
    size_t i = 0;
    while (i < t.size()) {
      const size_t nl = t.find('\n', i);
      out.push_back(t.substr(i, nl - i));
      i = nl == std::string::npos ? t.size() : nl + 1;
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace halvorn::testing
