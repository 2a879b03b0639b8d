/*
 * Decides whether a request head presents the relay's token. The head is cut into lines, the first
 * must be a CONNECT request, and the headers are then searched for the token. The relay asks this
 * before it opens the far end, and no state is kept between calls.
 */
#include "relay_handshake.h"

#include <vector>

namespace halvorn::pmctl {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Compares without stopping at the first difference, so that timing tells nothing about how much
// of a guessed token was right.
bool SameSecret(std::string_view a, std::string_view b) {
  // Leaving early on length gives nothing away: the relay's tokens are always 64 hex digits.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

bool AcceptsConnect(std::string_view head, std::string_view token) {
  if (token.empty() || head.size() > kMaxConnectHead) return false;
  constexpr std::string_view kEnd = "\r\n\r\n";
  if (head.size() < kEnd.size() || head.substr(head.size() - kEnd.size()) != kEnd) return false;
  // "CONNECT h\r\nA: b\r\n\r\n" becomes two lines that each end in \r\n, so the find below
  // succeeds for every line.
  head.remove_suffix(2);  // the last line's break stays as its terminator
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    const auto nl = head.find("\r\n");
    lines.push_back(head.substr(0, nl));
    head.remove_prefix(nl + 2);
  }
  if (lines.empty() || lines[0].rfind("CONNECT ", 0) != 0) return false;
  int found = 0;
  bool match = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) return false;
    if (!EqualsIgnoringCase(Trim(lines[i].substr(0, colon)), kRelayTokenHeader)) continue;
    // Keeps counting after a match, so a second token header gets the head refused, whatever its
    // value.
    ++found;
    match = SameSecret(Trim(lines[i].substr(colon + 1)), token);
  }
  return found == 1 && match;
}

}  // namespace halvorn::pmctl
