// The relay's own loopback connections, by local port: the only connections the server serves.
#include <winsock2.h>

#include <charconv>
#include <mutex>
#include <set>
#include <string_view>

#include "platform/connection_gate.h"
#include "platform/win32/relay_win32.h"

namespace halvorn::platform {
namespace {

std::mutex g_mu;
std::multiset<uint16_t>& Ports() {
  static std::multiset<uint16_t> ports;
  return ports;
}

}  // namespace

namespace win32 {

RelayPortRecord::RelayPortRecord(uint16_t local_port) : port_(local_port) {
  std::lock_guard<std::mutex> lock(g_mu);
  Ports().insert(port_);
}

RelayPortRecord::~RelayPortRecord() {
  std::lock_guard<std::mutex> lock(g_mu);
  Ports().erase(Ports().find(port_));
}

}  // namespace win32

bool FromOwnRelay(const std::string& grpc_peer) {
  // The relay connects from 127.0.0.1 only; any other form of peer is a stranger.
  constexpr std::string_view kPrefix = "ipv4:127.0.0.1:";
  const std::string_view peer(grpc_peer);
  if (peer.substr(0, kPrefix.size()) != kPrefix) return false;
  const std::string_view digits = peer.substr(kPrefix.size());
  uint16_t port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port == 0) return false;
  std::lock_guard<std::mutex> lock(g_mu);
  return Ports().count(port) > 0;
}

}  // namespace halvorn::platform
