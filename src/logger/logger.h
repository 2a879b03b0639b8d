#pragma once

#include <chrono>
#include <concepts>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.h"
#include "platform/service/event_log.h"

namespace halvorn::logger {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4 };

// Receives one complete record line (with its final line break) per call.
using Sink = std::function<void(std::string_view)>;

// Installs the process-wide structured log on standard error; debug selects level -4, else 0.
// Also redirects the plain log into info records.
void Init(bool debug);
// The same with another output, for tests.
void InitWithSink(bool debug, Sink sink);

bool Enabled(Level level);

// Go-style short duration text: "0s", "850ns", "1.5ms", "2m3.5s", "1h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

namespace detail {

inline std::string ToText(std::string_view s) {
  return std::string(s);
}
inline std::string ToText(const char* s) {
  return s;
}
inline std::string ToText(const std::string& s) {
  return s;
}
inline std::string ToText(bool b) {
  return b ? "true" : "false";
}
inline std::string ToText(const Error& e) {
  return e.Text();
}
inline std::string ToText(const MaybeError& e) {
  return e ? e->Text() : "<nil>";
}
template <std::integral T>
std::string ToText(T v) {
  return std::to_string(v);
}
template <class Rep, class Period>
std::string ToText(std::chrono::duration<Rep, Period> d) {
  return FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

class Record {
 public:
  Record(Level level, std::string_view msg);
  void AddText(std::string text);
  void Emit();

 private:
  std::string line_;
  bool expect_key_ = true;
};

}  // namespace detail

template <class... A>
void Log(Level level, std::string_view msg, const A&... kv) {
  static_assert(sizeof...(A) % 2 == 0, "attributes come in key/value pairs");
  if (!Enabled(level)) return;  // dropped before any formatting
  detail::Record r(level, msg);
  (r.AddText(detail::ToText(kv)), ...);
  r.Emit();
}

template <class... A>
void Debug(std::string_view msg, const A&... kv) {
  Log(Level::kDebug, msg, kv...);
}
template <class... A>
void Info(std::string_view msg, const A&... kv) {
  Log(Level::kInfo, msg, kv...);
}
template <class... A>
void Warn(std::string_view msg, const A&... kv) {
  Log(Level::kWarn, msg, kv...);
}

// The plain log: a line logger without prefixes. Before Init it writes to standard error; after
// Init each line becomes an info record; the service mode may point it elsewhere.
using PlainWriter = std::function<void(std::string_view line)>;
void Plain(std::string_view line);
void SetPlainWriter(PlainWriter writer);
// Points the plain log back at the structured log (standard error).
void RestorePlainWriter();

// Service messages, events of the program's message table. The service mode points them at the
// event log for as long as its event source is open; elsewhere there is none.
using EventWriter = std::function<void(const platform::EventMessage& m, std::string_view text)>;
void SetEventWriter(EventWriter writer);  // an empty writer: none
// One event of `m` with `text` as its insertion string; without an event writer a plain-log line.
void ServiceMessage(const platform::EventMessage& m, std::string_view text);
// The same event, but nothing without an event writer: for what a structured record already
// says (structured records themselves never reach the event log).
void ServiceEvent(const platform::EventMessage& m, std::string_view text);

}  // namespace halvorn::logger
