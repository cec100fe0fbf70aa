#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/awaitable.hpp"
#include "base/runtime.hpp"
#include "client/error.hpp"
#include "client/network_put.hpp"

namespace kivo::client::stream {

/// Text of the error a blocked publish gets when the network runtime
/// discarded its job (shutting down).
inline constexpr std::string_view kRuntimeDroppedText = "RawPublisher runtime dropped unexpectedly";

/// A resource of a device reached over the pub-sub network.
struct NetworkRoute {
  /// The network backend's own runtime; blocking publishes run their put
  /// there. Shared so that it outlives every publisher.
  std::shared_ptr<base::Runtime> runtime;
  std::string device;
  std::shared_ptr<NetworkPut> session;
  std::string path;
};

/// What a device library's publisher sends through: its backend's raw
/// publish. Named here so that a route need not know the backend.
class RawPublishTarget {
 public:
  virtual ~RawPublishTarget() = default;

  /// Sends one already encoded value to the resource at `path`.
  [[nodiscard]] virtual Result<void> publish(std::string_view path,
                                             std::span<const std::uint8_t> value) = 0;

 protected:
  RawPublishTarget() = default;
  RawPublishTarget(const RawPublishTarget&) = default;
  RawPublishTarget& operator=(const RawPublishTarget&) = default;
};

/// A resource of a device served by a device library.
struct BackendRoute {
  std::string path;
  std::shared_ptr<RawPublishTarget> backend;
};

/// Sends already encoded values to one resource. Used by one caller at a
/// time; closing is final.
class RawPublisher {
 public:
  explicit RawPublisher(NetworkRoute route) : route_(std::move(route)) {}
  explicit RawPublisher(BackendRoute route) : route_(std::move(route)) {}

  /// Blocking; callable from any thread. On a thread of another runtime the
  /// put runs as a task of the network runtime while this thread waits.
  [[nodiscard]] Result<void> publish(std::span<const std::uint8_t> value) const;
  /// Runs on the caller's task: the put is awaited there directly.
  base::Awaitable<Result<void>> publish_async(std::span<const std::uint8_t> value) const;
  /// Refuses every later send; may be repeated.
  void close() { closed_ = true; }
  bool is_closed() const { return closed_; }

 private:
  std::variant<NetworkRoute, BackendRoute> route_;
  bool closed_ = false;
};

}  // namespace kivo::client::stream
