#include "client/manager/link_backend.hpp"

#include <mutex>

#include "base/async.hpp"
#include "base/blocking_scope.hpp"

namespace kivo::client {
namespace {

ClientError not_established() { return ClientError::session(SessionError::not_established()); }

/// The stream manager of a connected device, for a stream open.
Result<stream::StreamManager> connected_streams(const ClientDevice* device) {
  if (device == nullptr || device->link_state().state != ConnectionState::Connected) {
    return std::unexpected(not_established());
  }
  auto streams = device->stream_handle();
  if (!streams) return std::unexpected(not_established());
  return std::move(*streams);
}

}  // namespace

Result<std::vector<std::uint8_t>> LinkBackend::get(const ResourceRef& resource) {
  auto lock = base::unique_lock_blocking(mutex_);
  if (!device_) return std::unexpected(ClientError::disconnected());
  return device_->get_raw(resource.record.resource_id, resource.record.node_id);
}

Result<void> LinkBackend::set(const ResourceRef& resource, std::span<const std::uint8_t> value) {
  auto lock = base::unique_lock_blocking(mutex_);
  if (!device_) return std::unexpected(ClientError::disconnected());
  return device_->set_raw(resource.record.resource_id, resource.record.node_id, value);
}

Result<stream::DeviceStream> LinkBackend::subscribe(const ResourceRef& resource) {
  auto lock = base::shared_lock_blocking(mutex_);
  auto streams = KIVO_TRY(connected_streams(device_.get()));
  // The cancel queue comes from the stream manager that opened the stream,
  // so a stream that was opened can always be cancelled.
  auto [id, receiver] = KIVO_TRY(device_->run_blocking(
      streams.subscribe(resource.path, resource.record.resource_id, resource.record.node_id)));
  return stream::DeviceStream(std::move(receiver), streams.cancel_sender(), id);
}

Result<stream::PublishRoute> LinkBackend::open_publish(const ResourceRef& resource) {
  auto lock = base::shared_lock_blocking(mutex_);
  auto streams = KIVO_TRY(connected_streams(device_.get()));
  auto id = KIVO_TRY(device_->run_blocking(
      streams.open_publish(resource.path, resource.record.resource_id, resource.record.node_id)));
  auto cancel = streams.cancel_sender();
  return stream::LinkRoute{std::move(streams), std::move(cancel), id};
}

Result<void> LinkBackend::disconnect() {
  auto lock = base::unique_lock_blocking(mutex_);
  if (!device_) return {};
  return device_->close_session();
}

bool LinkBackend::is_connected() const {
  auto lock = base::shared_lock_blocking(mutex_);
  return device_ && device_->is_connected();
}

Result<TimeSyncResult> LinkBackend::sync_time_blocking() {
  auto lock = base::shared_lock_blocking(mutex_);
  if (!device_) return std::unexpected(ClientError::disconnected());
  return device_->sync_time();
}

base::Runtime* LinkBackend::runtime() const {
  auto lock = base::shared_lock_blocking(mutex_);
  return device_ ? device_->runtime().get() : nullptr;
}

std::uint32_t LinkBackend::session_timeout_count() const {
  auto lock = base::shared_lock_blocking(mutex_);
  return device_ ? device_->session_timeout_count() : 0;
}

void LinkBackend::set_session_timeout_count(std::uint32_t count) const {
  auto lock = base::shared_lock_blocking(mutex_);
  if (device_) device_->set_session_timeout_count(count);
}

Result<std::optional<Capability>> LinkBackend::negotiate(std::atomic<std::uint16_t>& counter) {
  auto lock = base::shared_lock_blocking(mutex_);
  if (!device_) return std::unexpected(not_established());
  return KIVO_TRY(capability::negotiate(*device_, counter));
}

}  // namespace kivo::client
