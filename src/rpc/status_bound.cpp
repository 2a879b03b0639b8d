#include "rpc/status_bound.h"

namespace halvorn::rpc {
namespace {

// What one byte of a status text costs on the wire: gRPC percent-encodes all but printable ASCII.
size_t WireCost(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '%' ? 1 : 3;
}

bool ContinuationByte(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

std::string Marker(size_t left_out) {
  return " \u2026 " + std::to_string(left_out) + " bytes left out \u2026 ";
}

}  // namespace

std::string ShortenMiddle(std::string_view text, size_t max_bytes) {
  size_t total = 0;
  for (unsigned char c : text) total += WireCost(c);
  if (total <= max_bytes) return std::string(text);
  // The marker with as many digits as the whole text's length is never shorter than the real one.
  size_t marker_cost = 0;
  for (unsigned char c : Marker(text.size())) marker_cost += WireCost(c);
  const size_t budget = max_bytes > marker_cost ? max_bytes - marker_cost : 0;
  size_t head = 0;
  for (size_t cost = 0;
       head < text.size() && cost + WireCost(static_cast<unsigned char>(text[head])) <= budget / 2;
       ++head) {
    cost += WireCost(static_cast<unsigned char>(text[head]));
  }
  while (head > 0 && head < text.size() && ContinuationByte(static_cast<unsigned char>(text[head])))
    --head;
  size_t tail = text.size();
  for (size_t cost = 0;
       tail > head &&
       cost + WireCost(static_cast<unsigned char>(text[tail - 1])) <= budget - budget / 2;) {
    cost += WireCost(text[--tail]);
  }
  while (tail < text.size() && ContinuationByte(static_cast<unsigned char>(text[tail]))) ++tail;
  return std::string(text.substr(0, head)) + Marker(tail - head) + std::string(text.substr(tail));
}

grpc::Status BoundStatusText(grpc::Status st) {
  if (st.error_message().size() * 3 <= kMaxStatusTextBytes) return st;
  std::string text = ShortenMiddle(st.error_message(), kMaxStatusTextBytes);
  if (text.size() == st.error_message().size()) return st;
  return grpc::Status(st.error_code(), text, st.error_details());
}

}  // namespace halvorn::rpc
