/*
 * Sends encoded bytes either by a direct call into a device library's backend or as a put on the
 * network session. The blocking send drives the put through `run_on` with the network runtime,
 * while the async one awaits it on the caller's task. Both refuse with `Disconnected` once the
 * publisher is closed.
 */
#include "client/stream/raw_publisher.hpp"

#include <string>
#include <utility>

#include "base/async.hpp"
#include "client/stream/run_on.hpp"

namespace kivo::client::stream {
namespace {

// Handed to `run_on`, which returns it when the runtime discards the put unfinished.
ClientError runtime_dropped() { return ClientError::internal(std::string(kRuntimeDroppedText)); }

// Owns copies of everything it uses: it may outlive the caller's frame.
asio::awaitable<Result<void>> put_job(std::shared_ptr<NetworkPut> session, std::string device,
                                      std::string path, base::Bytes value) {
  auto put = co_await session->put(std::move(device), std::move(path), std::move(value));
  if (!put) co_return std::unexpected(ClientError::network(put.error()));
  co_return Result<void>{};
}

}  // namespace

Result<void> RawPublisher::publish(std::span<const std::uint8_t> value) const {
  if (closed_) return std::unexpected(ClientError::disconnected());
  if (const auto* b = std::get_if<BackendRoute>(&route_))
    return b->backend->publish(b->path, value);
  const auto& net = std::get<NetworkRoute>(route_);
  return run_on(*net.runtime,
                put_job(net.session, net.device, net.path, base::Bytes::copy_from(value)),
                runtime_dropped());
}

asio::awaitable<Result<void>> RawPublisher::publish_async(
    std::span<const std::uint8_t> value) const {
  if (closed_) co_return std::unexpected(ClientError::disconnected());
  if (const auto* b = std::get_if<BackendRoute>(&route_)) {
    // The backend's publish is a plain call, not awaitable: it runs to its end without suspending
    // and holds the caller's thread meanwhile.
    co_return b->backend->publish(b->path, value);
  }
  const auto& net = std::get<NetworkRoute>(route_);
  co_return co_await put_job(net.session, net.device, net.path, base::Bytes::copy_from(value));
}

}  // namespace kivo::client::stream
