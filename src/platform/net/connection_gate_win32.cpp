// The relay's own loopback connections, by local port, with the caller each one relays: the only
// connections the server serves.
#include <winsock2.h>

#include <charconv>
#include <map>
#include <mutex>
#include <string_view>

#include "platform/net/caller.h"
#include "platform/net/connection_gate.h"
#include "platform/net/relay_win32.h"

namespace halvorn::platform {
namespace {

using Records = std::multimap<uint16_t, std::optional<Caller>>;

std::mutex g_mu;
Records& Ports() {
  static Records ports;
  return ports;
}

// The port of a peer text the relay could have made; 0 for any other.
uint16_t RelayPort(const std::string& grpc_peer) {
  // The relay connects from 127.0.0.1 only; any other form of peer is a stranger.
  constexpr std::string_view kPrefix = "ipv4:127.0.0.1:";
  const std::string_view peer(grpc_peer);
  if (peer.substr(0, kPrefix.size()) != kPrefix) return 0;
  const std::string_view digits = peer.substr(kPrefix.size());
  uint16_t port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return port;
}

}  // namespace

namespace win32 {

struct RelayPortRecord::Entry {
  Records::iterator it;
};

RelayPortRecord::RelayPortRecord(uint16_t local_port, std::optional<Caller> caller)
    : entry_(std::make_unique<Entry>()) {
  std::lock_guard<std::mutex> lock(g_mu);
  entry_->it = Ports().emplace(local_port, std::move(caller));
}

RelayPortRecord::~RelayPortRecord() {
  std::lock_guard<std::mutex> lock(g_mu);
  Ports().erase(entry_->it);
}

}  // namespace win32

bool FromOwnRelay(const std::string& grpc_peer) {
  const uint16_t port = RelayPort(grpc_peer);
  if (port == 0) return false;
  std::lock_guard<std::mutex> lock(g_mu);
  return Ports().count(port) > 0;
}

void ForgetClosedConnections() {}

std::optional<Caller> CallerOf(const std::string& peer) {
  const uint16_t port = RelayPort(peer);
  if (port == 0) return std::nullopt;
  std::lock_guard<std::mutex> lock(g_mu);
  const auto it = Ports().find(port);
  return it == Ports().end() ? std::nullopt : it->second;
}

}  // namespace halvorn::platform
