// The check that lets a connection through the client's Windows pipe relay: only a CONNECT
// request that carries the relay's token, exactly once, in its own header.
#include "relay_handshake.h"

#include <gtest/gtest.h>

namespace halvorn::pmctl {
namespace {

// 64 characters, all different from their neighbours and starting with a single 0, so the
// shortened and the all-zero variants below really differ from it.
constexpr char kToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(RelayHandshake, OnlyTheTokenInItsHeaderOpensTheRelay) {
  const std::string token = kToken;
  // A complete head, closed by its blank line; the "too long" case below cuts that blank line off
  // again to add a header.
  const std::string grpc_head =  // what gRPC sends, told to
      "CONNECT halvorn-pm HTTP/1.1\r\nHost: halvorn-pm\r\nUser-Agent: grpc-httpcli/0.0\r\n"
      "x-halvorn-relay-token: " +
      token + "\r\n\r\n";
  struct Case {
    const char* what;
    std::string head;
    bool accepted;
  };
  // The wrong token has the right length, so only its content can give it away, and the doubled
  // header carries the right token both times, so repetition alone must refuse it. In "too long"
  // the last two characters, the blank line, are dropped, an x-pad header is added and the head is
  // closed again; the padding alone is kMaxConnectHead long, so the total is over the limit
  // although the token is right.
  const Case cases[] = {
      {"gRPC's request", grpc_head, true},
      {"header name in another case, no blank",
       "CONNECT x HTTP/1.1\r\nX-Halvorn-Relay-Token:" + token + "\r\n\r\n", true},
      {"no token header", "CONNECT x HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"wrong token",
       "CONNECT x HTTP/1.1\r\nx-halvorn-relay-token: " + std::string(token.size(), '0') +
           "\r\n\r\n",
       false},
      {"token cut short",
       "CONNECT x HTTP/1.1\r\nx-halvorn-relay-token: " + token.substr(1) + "\r\n\r\n", false},
      {"token with more after it",
       "CONNECT x HTTP/1.1\r\nx-halvorn-relay-token: " + token + "0\r\n\r\n", false},
      {"token in another header", "CONNECT x HTTP/1.1\r\nx-other: " + token + "\r\n\r\n", false},
      {"token header twice",
       "CONNECT x HTTP/1.1\r\nx-halvorn-relay-token: " + token +
           "\r\nx-halvorn-relay-token: " + token + "\r\n\r\n",
       false},
      {"not CONNECT", "GET / HTTP/1.1\r\nx-halvorn-relay-token: " + token + "\r\n\r\n", false},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\n", false},
      {"head not ended", "CONNECT x HTTP/1.1\r\nx-halvorn-relay-token: " + token + "\r\n", false},
      {"line without colon", "CONNECT x HTTP/1.1\r\nx-halvorn-relay-token " + token + "\r\n\r\n",
       false},
      {"too long",
       grpc_head.substr(0, grpc_head.size() - 2) + "x-pad: " + std::string(kMaxConnectHead, 'p') +
           "\r\n\r\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(AcceptsConnect(c.head, token), c.accepted);
  }
  // An empty expected token must open nothing, even though the empty header value here is equal to
  // it.
  EXPECT_FALSE(AcceptsConnect("CONNECT x HTTP/1.1\r\nx-halvorn-relay-token: \r\n\r\n", ""));
}

}  // namespace
}  // namespace halvorn::pmctl
