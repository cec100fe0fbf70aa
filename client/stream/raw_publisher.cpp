#include "client/stream/raw_publisher.hpp"

#include <string>
#include <utility>

#include "base/channel/oneshot.hpp"
#include "client/backend.hpp"

namespace kivo::client::stream {
namespace {

ClientError runtime_dropped() { return ClientError::protocol(std::string(kRuntimeDroppedText)); }

// Owns copies of everything it uses: it may outlive the caller's frame.
asio::awaitable<Result<void>> put_job(std::shared_ptr<NetworkPut> session, std::string device,
                                      std::string path, base::Bytes value) {
  auto put = co_await session->put(std::move(device), std::move(path), std::move(value));
  if (!put) co_return std::unexpected(ClientError::protocol(put.error().message()));
  co_return Result<void>{};
}

asio::awaitable<void> deliver(asio::awaitable<Result<void>> job,
                              base::oneshot::Sender<Result<void>> out) {
  (void)out.send(co_await std::move(job));
}

}  // namespace

Result<void> RawPublisher::publish(std::span<const std::uint8_t> value) const {
  if (closed_) return std::unexpected(ClientError::disconnected());
  if (const auto* b = std::get_if<BackendRoute>(&route_))
    return b->backend->publish(b->path, value);
  const auto& net = std::get<NetworkRoute>(route_);
  auto job = put_job(net.session, net.device, net.path, base::Bytes::copy_from(value));
  base::Runtime* current = base::Runtime::current();
  if (current == nullptr || current == net.runtime.get()) {
    // Driven from this thread: a plain wait from a plain thread, in place on
    // a worker of the network runtime itself. Its only thread (single-thread
    // flavour) must not wait for its own task.
    auto done = net.runtime->block_on(std::move(job));
    if (done) return std::move(*done);
    switch (done.error()) {
      case base::BlockOnError::CurrentThreadRuntime:
        return std::unexpected(ClientError::current_thread_runtime_not_supported());
      case base::BlockOnError::Aborted:
      case base::BlockOnError::Failed:
        break;
    }
    return std::unexpected(runtime_dropped());
  }
  // Another runtime's thread: the put runs as a task of the network runtime
  // while this thread waits. A runtime that discards the task drops the
  // sender with it, which ends the wait.
  auto [tx, rx] = base::oneshot::channel<Result<void>>();
  (void)net.runtime->spawn(deliver(std::move(job), std::move(tx)));
  auto outcome = rx.recv_blocking();
  if (!outcome) return std::unexpected(runtime_dropped());
  return std::move(*outcome);
}

asio::awaitable<Result<void>> RawPublisher::publish_async(
    std::span<const std::uint8_t> value) const {
  if (closed_) co_return std::unexpected(ClientError::disconnected());
  if (const auto* b = std::get_if<BackendRoute>(&route_)) {
    co_return b->backend->publish(b->path, value);
  }
  const auto& net = std::get<NetworkRoute>(route_);
  co_return co_await put_job(net.session, net.device, net.path, base::Bytes::copy_from(value));
}

}  // namespace kivo::client::stream
