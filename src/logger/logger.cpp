/*
 * Builds one text line per structured record and passes it to the installed handler's sink. Plain
 * lines go to a replaceable writer, which InitWithSink points back into the structured log, and
 * service messages go to an event writer or fall back to the plain log. Handler, plain writer and
 * event writer each have their own mutex, held while the callback runs, so a callback must not
 * re-enter the function that called it.
 */
#include "logger/logger.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "common/strings.h"
#include "platform/clock.h"
#include "platform/console.h"

namespace halvorn::logger {
namespace {

struct Handler {
  Handler(Level l, Sink s) : min_level(l), sink(std::move(s)) {}
  const Level min_level;
  const Sink sink;
  std::mutex mu;  // one write per record, never interleaved
};

// Installed once by Init before any other thread starts; read-only afterwards.
std::atomic<Handler*> g_handler{nullptr};

std::mutex g_plain_mu;
PlainWriter g_plain_writer;  // empty: standard error

std::mutex g_event_mu;
EventWriter g_event_writer;

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b != '\\' && (b <= ' ' || b == '=' || b == '"' || b == 0x7F)) return true;
      ++i;
      continue;
    }
    const auto [r, n] = DecodeRune(s, i);
    // An invalid byte decodes to U+FFFD with length 1; a genuine U+FFFD takes three bytes and does
    // not count as invalid.
    if ((r == 0xFFFD && n == 1) || IsUnicodeSpace(r) || !IsPrintableRune(r)) return true;
    i += n;
  }
  return false;
}

void AppendValue(std::string& out, std::string_view v) {
  if (NeedsQuoting(v)) {
    out += Quote(v);
  } else {
    out += v;
  }
}

// Holds only for 0 to 99; callers reduce their values first.
void Append2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

std::string FormatTime(const platform::LocalTime& t) {
  std::string s = std::to_string(t.year);
  s += '-', Append2(s, t.month), s += '-', Append2(s, t.day), s += 'T';
  Append2(s, t.hour), s += ':', Append2(s, t.minute), s += ':', Append2(s, t.second), s += '.';
  s.push_back(static_cast<char>('0' + t.millisecond / 100));
  // Padding matters here: 7 ms gives "0" above and "07" here, so ".007".
  Append2(s, t.millisecond % 100);
  if (t.utc_offset_seconds == 0) return s + "Z";
  int off = t.utc_offset_seconds / 60;
  // The sign is written before the offset is made positive, so that division and remainder stay
  // positive: -12600 seconds is -210 minutes, written "-03:30".
  s += off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  Append2(s, off / 60), s += ':', Append2(s, off % 60);
  return s;
}

const char* LevelName(Level l) {
  switch (l) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
  }
  return "INFO";
}

void PlainToRecord(std::string_view line) {
  // Plain ends its text with a line break; left in, it would force the message into quotes.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  Info(line);
}

}  // namespace

void InitWithSink(bool debug, Sink sink) {
  // Tests may install more than one handler; the process installs exactly one. Replaced handlers
  // stay alive because a concurrent reader may still hold them.
  static std::mutex installed_mu;
  static std::vector<std::unique_ptr<Handler>> installed;
  auto h = std::make_unique<Handler>(debug ? Level::kDebug : Level::kInfo, std::move(sink));
  // Release pairs with the acquire loads in Enabled and Emit, so a thread that sees the pointer
  // also sees a fully built handler.
  g_handler.store(h.get(), std::memory_order_release);
  {
    std::lock_guard<std::mutex> lock(installed_mu);
    installed.push_back(std::move(h));
  }
  SetPlainWriter(PlainToRecord);
}

void Init(bool debug) {
  InitWithSink(debug, platform::WriteStderr);
}

// False before a handler is installed, so Log drops such records.
bool Enabled(Level level) {
  const Handler* h = g_handler.load(std::memory_order_acquire);
  return h != nullptr && static_cast<int>(level) >= static_cast<int>(h->min_level);
}

namespace detail {

Record::Record(Level level, std::string_view msg) {
  line_.reserve(128);
  line_ += "time=";
  line_ += FormatTime(platform::ToLocalTime(std::chrono::system_clock::now()));
  line_ += " level=";
  line_ += LevelName(level);
  line_ += " msg=";
  AppendValue(line_, msg);
}

// Calls alternate between key and value, tracked by expect_key_. A key brings its leading space
// and the "=", so two calls with "port" and "80" append " port=80".
void Record::AddText(std::string text) {
  if (expect_key_) {
    line_ += ' ';
    AppendValue(line_, text);
    line_ += '=';
  } else {
    AppendValue(line_, text);
  }
  expect_key_ = !expect_key_;
}

void Record::Emit() {
  line_ += '\n';
  Handler* h = g_handler.load(std::memory_order_acquire);
  if (h == nullptr) return;
  // The sink runs under this lock and must not log a record itself, or it would deadlock.
  std::lock_guard<std::mutex> lock(h->mu);
  h->sink(line_);
}

}  // namespace detail

void Plain(std::string_view line) {
  std::string text(line);
  if (text.empty() || text.back() != '\n') text += '\n';
  std::lock_guard<std::mutex> lock(g_plain_mu);
  if (g_plain_writer) {
    g_plain_writer(text);
  } else {
    platform::WriteStderr(text);
  }
}

void SetPlainWriter(PlainWriter writer) {
  // Waits for a running writer, so the old one is no longer in use once this returns.
  std::lock_guard<std::mutex> lock(g_plain_mu);
  g_plain_writer = std::move(writer);
}

void RestorePlainWriter() {
  SetPlainWriter(PlainToRecord);
}

void SetEventWriter(EventWriter writer) {
  // After this returns no call into the old writer is in progress, so what it relied on may then
  // be closed.
  std::lock_guard<std::mutex> lock(g_event_mu);
  g_event_writer = std::move(writer);
}

void ServiceMessage(const platform::EventMessage& m, std::string_view text) {
  {
    std::lock_guard<std::mutex> lock(g_event_mu);
    if (g_event_writer) {
      g_event_writer(m, text);
      return;
    }
  }
  // Reached only without an event writer, and after g_event_mu is released.
  Plain(text);
}

void ServiceEvent(const platform::EventMessage& m, std::string_view text) {
  std::lock_guard<std::mutex> lock(g_event_mu);
  if (g_event_writer) g_event_writer(m, text);
}

}  // namespace halvorn::logger
