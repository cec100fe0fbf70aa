#pragma once

#include <memory>
#include <shared_mutex>

#include "client/backend.hpp"
#include "client/device/device.hpp"

namespace kivo::client {

/// A device reached over the device link (serial port or UDP): its
/// `ClientDevice` behind the device lock. GET, SET and close take the lock
/// for writing, so they reach the device one after another; stream opens,
/// the catalogue fetch and state queries take it for reading and hold it
/// while they wait for the device. Lock order: the manager's lock, the
/// device lock, the link state inside the device. As holders of both locks
/// wait for the device's runtime, both are taken with `base::lock_blocking`:
/// tasks on that runtime wait for them beside a stand-in worker.
class LinkBackend final : public DeviceBackend {
 public:
  explicit LinkBackend(std::unique_ptr<ClientDevice> device) : device_(std::move(device)) {}

  BackendKind kind() const override { return BackendKind::DeviceLink; }
  [[nodiscard]] Result<std::vector<std::uint8_t>> get(const ResourceRef& resource) override;
  [[nodiscard]] Result<void> set(const ResourceRef& resource,
                                 std::span<const std::uint8_t> value) override;
  [[nodiscard]] Result<stream::DeviceStream> subscribe(const ResourceRef& resource) override;
  [[nodiscard]] Result<stream::PublishRoute> open_publish(const ResourceRef& resource) override;
  /// Ends the session on the device.
  [[nodiscard]] Result<void> disconnect() override;
  bool is_connected() const override;
  /// The device's two-step time sync; `Disconnected` once closed.
  [[nodiscard]] Result<TimeSyncResult> sync_time_blocking() override;
  /// The device's runtime; null once a borrowed one has shut down.
  base::Runtime* runtime() const override;
  bool bridged() const override { return true; }
  std::uint32_t session_timeout_count() const override;
  void set_session_timeout_count(std::uint32_t count) const override;
  [[nodiscard]] Result<std::optional<Capability>> negotiate(
      std::atomic<std::uint16_t>& counter) override;

 private:
  /// The device lock.
  mutable std::shared_mutex mutex_;
  std::unique_ptr<ClientDevice> device_;
};

}  // namespace kivo::client
