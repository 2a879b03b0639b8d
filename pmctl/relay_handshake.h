#pragma once

// The first words on a connection to the client's pipe relay (Windows): gRPC, told to, opens each
// connection with an HTTP CONNECT request carrying extra headers; the relay passes a connection on
// to the pipe only when that request carries its token, which no other process knows.
#include <string>
#include <string_view>

namespace halvorn::pmctl {

inline constexpr char kRelayTokenHeader[] = "x-halvorn-relay-token";
// Larger request heads are not gRPC's: the connection is dropped.
inline constexpr size_t kMaxConnectHead = 4096;

// Whether `head` (an HTTP request head, up to and including its empty line) is a CONNECT request
// with exactly one token header whose value is `token`. An empty token accepts nothing.
bool AcceptsConnect(std::string_view head, std::string_view token);

// The answers to a CONNECT request.
inline constexpr char kConnectOk[] = "HTTP/1.1 200 Connection established\r\n\r\n";
inline constexpr char kConnectFailed[] = "HTTP/1.1 502 Bad Gateway\r\n\r\n";

}  // namespace halvorn::pmctl
