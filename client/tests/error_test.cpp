#include "client/error.hpp"

#include <gtest/gtest.h>

namespace kivo::client {
namespace {

TEST(ClientError, DisplayTexts) {
  const std::pair<ClientError, const char*> cases[] = {
      {ClientError::transport(TransportError::io("Connection refused (os error 111)")),
       "Transport error: IO error: Connection refused (os error 111)"},
      {ClientError::transport(TransportError::connection_closed()),
       "Transport error: Connection closed"},
      {ClientError::transport(TransportError::send_failed()), "Transport error: Send failed"},
      {ClientError::transport(TransportError::recv_failed()), "Transport error: Receive failed"},
      {ClientError::transport(TransportError::invalid_address("x:y")),
       "Transport error: Invalid address: x:y"},
      {ClientError::protocol("Decode failed: ChecksumError"),
       "Protocol error: Decode failed: ChecksumError"},
      {ClientError::operation_timeout(), "Operation timeout - device not responding"},
      {ClientError::disconnected(), "Disconnected"},
      {ClientError::schema_mismatch("/joint/state", 0x00ab, 0x1F),
       "Schema mismatch for '/joint/state': expected 0x00AB, got 0x001F"},
      {ClientError::path_not_found("/nope"), "Resource path not found: /nope"},
      {ClientError::deserialize_error(), "Deserialize error"},
      {ClientError::serialize_error(), "Serialize error"},
      {ClientError::no_data(), "No data available"},
      {ClientError::current_thread_runtime_not_supported(),
       "Sync API not supported in current-thread runtime. Please use async API instead."},
      {ClientError::lagged(42), "Subscription lagged by 42 messages"},
  };
  for (auto& [e, text] : cases) EXPECT_EQ(fmt::format("{}", e), text);
}

}  // namespace
}  // namespace kivo::client
