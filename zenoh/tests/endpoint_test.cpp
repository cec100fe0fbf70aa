/*
 * Runs parse_endpoint() over a table of accepted and refused texts, and checks that an accepted
 * one prints back unchanged.
 */
#include <gtest/gtest.h>

#include "zenoh/endpoint.hpp"

namespace kz {
namespace {

TEST(ZenohEndpoint, ParseTable) {
  struct Case {
    const char* text;
    bool ok;
    Endpoint::Proto proto;
    const char* host;
    std::uint16_t port;
  };
  // An IPv6 host needs brackets, which are stripped from host and put back by to_string(). Port 0
  // parses here, although the connect setting refuses it. Refused rows leave the last three
  // columns unread.
  const Case cases[] = {
      {"tcp/127.0.0.1:7447", true, Endpoint::Proto::Tcp, "127.0.0.1", 7447},
      {"udp/127.0.0.1:0", true, Endpoint::Proto::Udp, "127.0.0.1", 0},
      {"tcp/[::1]:7447", true, Endpoint::Proto::Tcp, "::1", 7447},
      {"tcp/[::]:7447", true, Endpoint::Proto::Tcp, "::", 7447},
      {"tcp/localhost:1", true, Endpoint::Proto::Tcp, "localhost", 1},
      {"tcp/::1:7447", false, {}, "", 0},
      {"tls/127.0.0.1:7447", false, {}, "", 0},
      {"tcp/127.0.0.1", false, {}, "", 0},
      {"tcp/127.0.0.1:65536", false, {}, "", 0},
      {"tcp/127.0.0.1:7x", false, {}, "", 0},
      {"tcp/:7447", false, {}, "", 0},
      {"tcp/[::1]7447", false, {}, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ep = parse_endpoint(c.text);
    ASSERT_EQ(ep.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(ep.error().kind, ErrorKind::BadEndpoint);
      continue;
    }
    EXPECT_EQ(ep->proto, c.proto);
    EXPECT_EQ(ep->host, c.host);
    EXPECT_EQ(ep->port, c.port);
    // Holds only for text already in the printed form, so new accepted rows must be written that
    // way.
    EXPECT_EQ(ep->to_string(), c.text);
  }
}

}  // namespace
}  // namespace kz
