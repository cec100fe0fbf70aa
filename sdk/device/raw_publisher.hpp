#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "client/backend.hpp"
#include "client/error.hpp"
#include "client/stream/raw_publisher.hpp"

namespace kivo::sdk::device {

/// How the device client reaches a device.
using client::BackendKind;

/// Publishes already-encoded payloads on one device topic; dropping it
/// releases its references and sends nothing.
class RawPublisherOps {
 public:
  virtual ~RawPublisherOps() = default;
  [[nodiscard]] virtual client::Result<void> publish(std::span<const std::uint8_t> payload) = 0;
};

/// The device client's raw publisher behind the SDK's publisher interface.
class ClientRawPublisher : public RawPublisherOps {
 public:
  explicit ClientRawPublisher(client::stream::RawPublisher publisher)
      : publisher_(std::move(publisher)) {}
  [[nodiscard]] client::Result<void> publish(std::span<const std::uint8_t> payload) override {
    return publisher_.publish(payload);
  }

 private:
  client::stream::RawPublisher publisher_;
};

}  // namespace kivo::sdk::device
