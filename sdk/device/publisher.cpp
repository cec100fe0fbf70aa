#include "sdk/device/publisher.hpp"

#include "base/async.hpp"

namespace kivo::sdk {

asio::awaitable<SdkResult<void>> PayloadPublisher::send(client::stream::ErasedPayload value) const {
  if (const auto* link = std::get_if<0>(&route_)) {
    auto sent = co_await link->publish_async(value);
    if (!sent) co_return std::unexpected(from_client_error(std::move(sent.error())));
    co_return SdkResult<void>{};
  }
  co_return network_send(std::get<1>(route_), value);
}

SdkResult<void> PayloadPublisher::send_blocking(client::stream::ErasedPayload value) const {
  if (const auto* link = std::get_if<0>(&route_)) {
    return map_client_result(link->publish(value));
  }
  return network_send(std::get<1>(route_), value);
}

SdkResult<void> PayloadPublisher::close() {
  if (auto* link = std::get_if<0>(&route_)) return map_client_result(link->close());
  std::get<1>(route_).closed = true;
  return {};
}

SdkResult<void> PayloadPublisher::network_send(const NetworkRoute& route,
                                               client::stream::ErasedPayload value) {
  // The value is encoded before the closed check: an unencodable value
  // fails as such even after `close`.
  auto bytes = value.encoded(route.format);
  if (!bytes) return std::unexpected(from_client_error(std::move(bytes.error())));
  if (route.closed) return std::unexpected(SdkError(SdkError::Disconnected{}));
  return map_client_result(route.publisher->publish(*bytes));
}

}  // namespace kivo::sdk
