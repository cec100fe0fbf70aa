#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/channel/broadcast.hpp"
#include "base/channel/mpsc.hpp"
#include "client/backend.hpp"
#include "client/stream/manager.hpp"

namespace kivo::client::testing {

/// A device library stand-in: records what it was asked and answers with
/// the failure set in `fail` (success when none). Tests derive from it where
/// only a backend's run-time type or one answer matters.
class FakeBackend : public DeviceBackend {
 public:
  struct Call {
    std::string op;
    std::string path;
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const Call&, const Call&) = default;
  };

  FakeBackend() {
    auto [ct, cr] = base::mpsc::channel<std::uint16_t>(stream::kCancelQueueCapacity);
    control_.emplace(std::move(ct));
    cancelled.emplace(std::move(cr));
  }

  BackendKind kind() const override { return BackendKind::Native; }
  Result<std::vector<std::uint8_t>> get(const ResourceRef& resource) override {
    KIVO_TRY(record("get", resource.path, {}));
    return std::vector<std::uint8_t>{0x2A};
  }
  Result<void> set(const ResourceRef& resource, std::span<const std::uint8_t> value) override {
    return record("set", resource.path, value);
  }
  Result<stream::DeviceStream> subscribe(const ResourceRef& resource) override {
    KIVO_TRY(record("subscribe", resource.path, {}));
    return stream::DeviceStream(values.subscribe(), *control_, kStreamId);
  }
  Result<void> publish(std::string_view path, std::span<const std::uint8_t> value) override {
    return record("publish", path, value);
  }
  Result<void> disconnect() override {
    std::lock_guard lock(mutex_);
    connected_ = false;
    return {};
  }
  bool is_connected() const override {
    std::lock_guard lock(mutex_);
    return connected_;
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void fail_with(std::optional<ClientError> e) {
    std::lock_guard lock(mutex_);
    fail_ = std::move(e);
  }

  static constexpr std::uint16_t kStreamId = 9;
  base::broadcast::Sender<base::Bytes> values =
      base::broadcast::channel<base::Bytes>(stream::kStreamChannelCapacity).first;
  std::optional<stream::CancelReceiver> cancelled;

 private:
  Result<void> record(const char* op, std::string_view path, std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    calls_.push_back({op, std::string(path), {bytes.begin(), bytes.end()}});
    if (fail_) return std::unexpected(*fail_);
    return {};
  }

  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::optional<ClientError> fail_;
  bool connected_ = true;
  std::optional<stream::CancelSender> control_;
};

}  // namespace kivo::client::testing
