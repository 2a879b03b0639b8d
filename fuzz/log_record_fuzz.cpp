// Any message and attribute text through the structured log's record formatter. Each record is
// one line, and a reader that knows only the key=value text format (bare values, or double-quoted
// ones with Go's backslash escapes) gets every key and value back byte for byte.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "logger/logger.h"

namespace {

using halvorn::fuzz::Show;

// Turns each input into one log call with a level, a message and two key/value pairs, then parses
// the captured text with its own reader and compares the fields. LLVMFuzzerInitialize installs the
// sink that appends to this buffer, so it has to run before the first input, and every input
// starts by emptying it. ParseRecord and ReadToken share one index into the line: each token read
// leaves it on the separator that ParseRecord checks next.
std::string g_written;  // what the log wrote for the current input

// Expects a code point already checked by ReadToken: at most 0x10FFFF and no surrogate. For
// example, 0xE9 takes the two-byte branch and becomes C3 A9.
void AppendUtf8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::optional<uint32_t> Hex(std::string_view s) {
  uint32_t v = 0;
  for (const char c : s) {
    const int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return v;
}

// One key or value at `line[i]`, advancing `i` past it; nullopt when it is malformed.
std::optional<std::string> ReadToken(std::string_view line, size_t& i, bool key) {
  if (i < line.size() && line[i] != '"') {
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && !(key && line[i] == '=')) {
      const auto b = static_cast<unsigned char>(line[i]);
      // A key stops at '=' before reaching this test, so '=' is refused only inside a bare value.
      // Bytes from 0x80 up pass unchanged.
      if (b < 0x20 || b == 0x7F || b == '"' || b == '=') return std::nullopt;
      ++i;
    }
    return std::string(line.substr(start, i - start));
  }
  if (i >= line.size()) return std::nullopt;
  std::string out;
  for (++i; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      // Leaves `i` after the closing quote, where the caller expects '=', a space or the end.
      ++i;
      return out;
    }
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= line.size()) return std::nullopt;
    const char e = line[i];
    const std::string_view simple = "\"\"\\\\a\ab\bf\fn\nr\rt\tv\v";
    // The table holds pairs of escape letter and resulting byte, so only an even index is a match:
    // 'n' is at 10 and its newline at 11. A raw newline after a backslash matches at 11 and is
    // refused below.
    if (const size_t at = simple.find(e); at != std::string_view::npos && at % 2 == 0) {
      out += simple[at + 1];
      continue;
    }
    const size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    // `i` is still on the escape letter, so the last digit sits at i + digits and must lie inside
    // the line.
    if (digits == 0 || i + digits >= line.size()) return std::nullopt;
    const auto v = Hex(line.substr(i + 1, digits));
    if (!v) return std::nullopt;
    if (e == 'x') {
      out += static_cast<char>(*v);
    } else {
      if (*v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
      AppendUtf8(out, *v);
    }
    // Stops on the last digit; the loop's own ++i steps past it.
    i += digits;
  }
  return std::nullopt;  // no closing quote
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// A whole record: key=value fields separated by single spaces, one line break at the end.
std::optional<Fields> ParseRecord(std::string_view rec) {
  // Only the final line break is removed. One left inside fails the parse, so two records never
  // pass as one.
  if (rec.empty() || rec.back() != '\n') return std::nullopt;
  const std::string_view line = rec.substr(0, rec.size() - 1);
  Fields out;
  size_t i = 0;
  while (true) {
    auto key = ReadToken(line, i, true);
    if (!key || i >= line.size() || line[i] != '=') return std::nullopt;
    ++i;
    auto value = ReadToken(line, i, false);
    if (!value) return std::nullopt;
    out.emplace_back(std::move(*key), std::move(*value));
    if (i == line.size()) return out;
    if (line[i] != ' ') return std::nullopt;
    // After a trailing space the next key read finds nothing and fails, so a record cannot end in
    // a separator.
    ++i;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  halvorn::logger::InitWithSink(true, [](std::string_view s) { g_written += s; });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace logger = halvorn::logger;
  FuzzedDataProvider in(data, size);
  const int level = in.ConsumeIntegralInRange(0, 2);
  const std::string msg = in.ConsumeRandomLengthString();
  const std::string k1 = in.ConsumeRandomLengthString();
  const std::string v1 = in.ConsumeRandomLengthString();
  const std::string k2 = in.ConsumeRandomLengthString();
  // Has to be read last, since it takes all the bytes that remain.
  const std::string v2 = in.ConsumeRemainingBytesAsString();

  g_written.clear();
  if (level == 0) logger::Debug(msg, k1, v1, k2, v2);
  if (level == 1) logger::Info(msg, k1, v1, k2, v2);
  if (level == 2) logger::Warn(msg, k1, v1, k2, v2);

  const auto fields = ParseRecord(g_written);
  FUZZ_CHECK(fields.has_value(), "record does not parse: " + Show(g_written));
  // An ordered list rather than a map, so equal keys, or a key spelled "msg", are still compared
  // as separate fields.
  const Fields want = {{"level", level == 0   ? "DEBUG"
                                 : level == 1 ? "INFO"
                                              : "WARN"},
                       {"msg", msg},
                       {k1, v1},
                       {k2, v2}};
  // The time value changes from run to run, so only its key and position are checked. The size
  // test comes first because the loop indexes one past `i`.
  FUZZ_CHECK(fields->size() == want.size() + 1 && (*fields)[0].first == "time", Show(g_written));
  for (size_t i = 0; i < want.size(); ++i) {
    FUZZ_CHECK((*fields)[i + 1] == want[i],
               "field " + Show(want[i].first) + "=" + Show(want[i].second) + " read back as " +
                   Show((*fields)[i + 1].first) + "=" + Show((*fields)[i + 1].second));
  }
  return 0;
}
