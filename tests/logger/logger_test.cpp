/*
 * Checks the exact text the logger writes for a record, from its time field and quoting to its
 * level filter, and the short form of durations. Each logging test first builds a Capture, which
 * installs itself as the logger's sink and sets the minimum level, then logs through the free
 * functions and compares the collected writes. The sink is shared by the whole process, so the
 * newest Capture receives the records. It also refers to that object, so nothing may log after a
 * Capture is gone until another one is installed.
 */
#include "logger/logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

namespace halvorn::logger {
namespace {

using namespace std::chrono_literals;

class Capture {
 public:
  explicit Capture(bool debug) {
    // The lock is needed because the sink can be called from several threads, as in
    // ConcurrentRecordsAreWrittenWhole. The text is copied into a string since a string_view does
    // not own its characters.
    InitWithSink(debug, [this](std::string_view s) {
      std::lock_guard<std::mutex> lock(mu_);
      writes_.emplace_back(s);
    });
  }
  std::vector<std::string> writes() {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }
  // The record without its time field.
  std::string Tail(size_t i) {
    // at() throws when record i was never written, so a missing record fails the test instead of
    // reading past the end.
    const auto w = writes().at(i);
    return w.substr(w.find(" level="));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> writes_;
};

TEST(Logger, RecordStartsWithLocalTimeMillisAndZone) {
  Capture cap(false);
  Info("hello");
  ASSERT_EQ(cap.writes().size(), 1u);
  EXPECT_TRUE(std::regex_match(
      cap.writes()[0],
      std::regex(
          R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=INFO msg=hello\n)")))
      << cap.writes()[0];
}

// A space, an equals sign, a quote, a control byte, invalid UTF-8, a no-break space or an empty
// value forces quotes. A backslash alone does not, but it is doubled once something else does, as
// the pipe path with a space shows.
TEST(Logger, ValuesAreQuotedOnlyWhenNeeded) {
  struct Case {
    std::string value, written;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"tab\there", "\"tab\\there\""},
      {"back\\slash", "back\\slash"},
      {"\\\\.\\pipe\\x y", "\"\\\\\\\\.\\\\pipe\\\\x y\""},
      {"bell\x07", "\"bell\\a\""},
      {"del\x7f", "\"del\\x7f\""},
      {"gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F"},
      {"bad\xff", "\"bad\\xff\""},
      {"nbsp\xC2\xA0", "\"nbsp\\u00a0\""},
  };
  Capture cap(false);
  // Writes one record per case, so record i belongs to cases[i].
  for (const auto& c : cases) Info("m", "k", c.value);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cap.Tail(i), " level=INFO msg=m k=" + cases[i].written + "\n") << cases[i].value;
  }
}

TEST(Logger, AttributesInCallOrderWithTypedValues) {
  // Text with spaces is quoted while numbers and booleans stay bare, and 1500us is written in the
  // larger unit as 1.5ms.
  Capture cap(true);
  Debug("rpc error", "method", "/a.B/C", "duration", 1500us, "error", Error("exit status 1"), "n",
        42, "ok", true);
  EXPECT_EQ(cap.Tail(0),
            " level=DEBUG msg=\"rpc error\" method=/a.B/C duration=1.5ms error=\"exit status 1\" "
            "n=42 ok=true\n");
}

TEST(Logger, LevelsBelowMinimumAreDropped) {
  {
    Capture cap(false);
    Debug("hidden");
    Info("shown");
    Warn("warned");
    ASSERT_EQ(cap.writes().size(), 2u);
    EXPECT_EQ(cap.Tail(0), " level=INFO msg=shown\n");
    EXPECT_EQ(cap.Tail(1), " level=WARN msg=warned\n");
  }
  Capture cap(true);
  Debug("visible");
  EXPECT_EQ(cap.Tail(0), " level=DEBUG msg=visible\n");
}

TEST(Logger, PlainLogBecomesInfoRecordWithoutFinalBreak) {
  Capture cap(false);
  Plain("halvorn-pm: listen tcp 127.0.0.1:50052: bind: address already in use");
  // Only the break at the very end is dropped; the inner one is kept in escaped form, so the
  // record stays on one line.
  Plain("two\nlines\n");
  EXPECT_EQ(cap.Tail(0),
            " level=INFO msg=\"halvorn-pm: listen tcp 127.0.0.1:50052: bind: address already in "
            "use\"\n");
  EXPECT_EQ(cap.Tail(1), " level=INFO msg=\"two\\nlines\"\n");
}

// Eight threads with 200 records each give 1600 writes. A single break, at the very end of each
// write, shows that no record was split or joined with another.
TEST(Logger, ConcurrentRecordsAreWrittenWhole) {
  Capture cap(false);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Info("concurrent record", "thread", t, "i", i);
    });
  }
  for (auto& t : ts) t.join();
  const auto w = cap.writes();
  ASSERT_EQ(w.size(), 1600u);
  for (const auto& line : w) {
    ASSERT_EQ(line.back(), '\n');
    ASSERT_EQ(line.find('\n'), line.size() - 1);
  }
}

// Below one second a single unit with a fraction is used; from one second on, hours, minutes and
// seconds. Once a larger unit appears the smaller ones stay, even at zero: 3600 s is 1h0m0s, and
// 123.5 s is 2m3.5s.
TEST(Duration, ShortForm) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string text;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {1500us, "1.5ms"},
      {2ms, "2ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {61s, "1m1s"},
      {123s + 500ms, "2m3.5s"},
      {3600s, "1h0m0s"},
      {-1500us, "-1.5ms"},
      {std::chrono::nanoseconds(1234567891), "1.234567891s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text) << c.d.count();
}

}  // namespace
}  // namespace halvorn::logger
