/*
 * Checks how over-long status texts are shortened: the middle gives way to a marker that tells how
 * many bytes went, and both ends stay. The bound applies to the size after percent-encoding, so
 * WireBytes recomputes that size independently of the code under test. The first test takes each
 * shortened text apart at its marker and proves that the pieces and the count add up to the
 * original; the second covers texts that already fit and the wrapper for a whole grpc::Status.
 */
#include "rpc/status_bound.h"

#include <gtest/gtest.h>

#include <string>

namespace halvorn::rpc {
namespace {

size_t WireBytes(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += c >= 0x20 && c < 0x7f && c != '%' ? 1 : 3;
  return n;
}

std::string Repeat(const std::string& unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(StatusBound, KeepsStartAndEndWithinTheBoundAndNeverCutsACharacter) {
  // The bound bites on encoded size: 100 two-byte characters are 200 bytes in memory but 600 on
  // the wire, against a bound of 40.
  const struct {
    const char* name;
    std::string text;
    size_t max;
  } cases[] = {
      {"ascii", "head:" + Repeat("x", 10000) + ":tail", 4096},
      {"two-byte", "head:" + Repeat("\u00fc", 3000) + ":tail", 4096},
      {"three-byte", "head:" + Repeat("\u20ac", 3000) + ":tail", 4096},
      {"four-byte", "head:" + Repeat("\U0001F600", 2000) + ":tail", 4096},
      {"percent", "head:" + Repeat("%", 5000) + ":tail", 4096},
      {"tiny bound", Repeat("\u00fc", 100), 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = ShortenMiddle(c.text, c.max);
    EXPECT_LE(WireBytes(out), c.max);
    const size_t mark = out.find(" \u2026 ");
    ASSERT_NE(mark, std::string::npos) << out;
    const std::string head = out.substr(0, mark);
    const size_t end = out.find(" bytes left out \u2026 ");
    ASSERT_NE(end, std::string::npos);
    const std::string tail = out.substr(end + std::string(" bytes left out \u2026 ").size());
    // The opening mark is a blank, the three bytes of the ellipsis and a blank, so the number
    // starts at mark + 5.
    const size_t left_out = std::stoul(out.substr(mark + 5, end - mark - 5));
    // Nothing lost but what the marker counts, and the kept parts are the text's own ends.
    EXPECT_EQ(head.size() + left_out + tail.size(), c.text.size());
    EXPECT_EQ(c.text.compare(0, head.size(), head), 0);
    EXPECT_EQ(c.text.compare(c.text.size() - tail.size(), tail.size(), tail), 0);
    // Both cuts fall between characters.
    const auto starts_character = [&](size_t at) {
      // In UTF-8 a continuation byte has the top bits 10, so a cut before one would split a
      // character; the end of the text counts as a boundary.
      return at == c.text.size() || (static_cast<unsigned char>(c.text[at]) & 0xC0) != 0x80;
    };
    EXPECT_TRUE(starts_character(head.size()));
    EXPECT_TRUE(starts_character(c.text.size() - tail.size()));
  }
}

TEST(StatusBound, ATextThatFitsIsUntouched) {
  // The last two sit at the edge: 4096 letters fill the bound exactly, and 682 two-byte characters
  // cost 682 * 6 = 4092, where one more would make 4098.
  for (const std::string& text : {std::string(), std::string("msi not found at C:\\x.msi"),
                                  Repeat("a", 4096), Repeat("\u00fc", 682)}) {
    EXPECT_EQ(ShortenMiddle(text, 4096), text);
  }
  const auto st = BoundStatusText(grpc::Status(grpc::StatusCode::INTERNAL, Repeat("y", 9000)));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_LE(st.error_message().size(), kMaxStatusTextBytes);
}

}  // namespace
}  // namespace halvorn::rpc
