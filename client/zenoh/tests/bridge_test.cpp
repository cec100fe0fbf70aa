// Pieces of the device bridge that need no network.
#include <gtest/gtest.h>

#include "client/zenoh/bridge.hpp"

namespace kivo::client {
namespace {

using namespace std::chrono_literals;

TEST(BridgeRetry, TransientSubscribeFailures) {
  struct Case {
    ClientError error;
    bool transient;
  };
  const Case cases[] = {
      {ClientError::transport(TransportError::connection_closed()), true},
      {ClientError::protocol("bad"), false},
      {ClientError::session(SessionError::not_established()), true},
      {ClientError::session(SessionError::heartbeat_timeout()), true},
      {ClientError::session(SessionError::already_exists()), false},
      {ClientError::operation_timeout(), true},
      {ClientError::disconnected(), true},
      {ClientError::no_data(), true},
      {ClientError::lagged(3), true},
      {ClientError::path_not_found("/x"), false},
      {ClientError::unsupported("x"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bridge::is_transient(c.error), c.transient) << c.error.debug_text();
  }
}

TEST(BridgeRetry, DelayTexts) {
  EXPECT_EQ(bridge::retry_text(200ms), "200ms");
  EXPECT_EQ(bridge::retry_text(800ms), "800ms");
  EXPECT_EQ(bridge::retry_text(1600ms), "1.6s");
  EXPECT_EQ(bridge::retry_text(3200ms), "3.2s");
  EXPECT_EQ(bridge::retry_text(5000ms), "5s");
  EXPECT_EQ(bridge::retry_text(1250ms), "1.25s");
}

}  // namespace
}  // namespace kivo::client
