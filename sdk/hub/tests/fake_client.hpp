#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/channel/broadcast.hpp"
#include "base/channel/mpsc.hpp"
#include "client/manager/device_entry.hpp"
#include "client/stream/device_stream.hpp"
#include "sdk/device/raw_publisher.hpp"
#include "sdk/device/tests/table_row.hpp"

namespace kivo::sdk::testing {

/// Access bits of a capability entry.
inline constexpr std::uint8_t kGet = 0x01, kSet = 0x02, kSub = 0x04, kPub = 0x08, kAct = 0x10;

/// A device in memory behind the device client's backend interface: scripted
/// GET replies, device streams the test feeds, and counts of what the SDK
/// asked for. Tests derive from it to change one answer. Thread-safe.
class FakeDevice : public client::DeviceBackend {
 public:
  explicit FakeDevice(client::BackendKind kind = client::BackendKind::DeviceLink) : kind_(kind) {
    auto [tx, rx] = base::mpsc::channel<std::uint16_t>(4096);
    cancel_tx_.emplace(std::move(tx));
    cancel_rx_.emplace(std::move(rx));
  }

  // --- Scripting --------------------------------------------------------------

  void set_reply(std::string path, client::Result<std::vector<std::uint8_t>> reply) {
    std::lock_guard lock(mutex_);
    replies_.insert_or_assign(std::move(path), std::move(reply));
  }
  /// Makes the next subscribe of `path` fail with `error`.
  void fail_subscribe(std::string path, client::ClientError error) {
    std::lock_guard lock(mutex_);
    subscribe_failures_.insert_or_assign(std::move(path), std::move(error));
  }
  /// Sends `frame` on every open stream of `path`; the number of streams.
  std::size_t feed(std::string_view path, base::Bytes frame) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (auto& [id, s] : streams_) {
      if (s.path == path && s.sender) {
        (void)s.sender->send(frame);
        ++n;
      }
    }
    return n;
  }
  /// Ends every stream of `path` as a device that stops sending would.
  void end_streams(std::string_view path) {
    std::lock_guard lock(mutex_);
    for (auto& [id, s] : streams_) {
      if (s.path == path) s.sender.reset();
    }
  }

  /// Runs inside every subscribe, before the stream exists (no lock held).
  std::function<void(std::string_view path)> on_subscribe;
  /// Capacity of each device stream's channel.
  std::size_t stream_capacity = 1024;
  /// Frames put into the next stream of `path` as soon as it exists, before
  /// anyone reads it.
  void preload(std::string path, std::vector<base::Bytes> frames) {
    std::lock_guard lock(mutex_);
    preload_.insert_or_assign(std::move(path), std::move(frames));
  }

  // --- Counters ---------------------------------------------------------------

  std::size_t subscribe_calls(std::string_view path) const {
    std::lock_guard lock(mutex_);
    auto it = subscribe_calls_.find(std::string(path));
    return it == subscribe_calls_.end() ? 0 : it->second;
  }
  std::size_t get_calls(std::string_view path) const {
    std::lock_guard lock(mutex_);
    auto it = get_calls_.find(std::string(path));
    return it == get_calls_.end() ? 0 : it->second;
  }
  /// Stream ids cancelled so far, in the order the cancels were taken;
  /// waits up to `wait` for `at_least` of them (a cancel is queued by a task).
  std::vector<std::uint16_t> cancels(std::size_t at_least = 0,
                                     std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::lock_guard lock(mutex_);
    while (auto id = cancel_rx_->try_recv()) cancelled_.push_back(*id);
    while (cancelled_.size() < at_least) {
      auto id = cancel_rx_->recv_blocking(wait);
      if (!id) break;
      cancelled_.push_back(*id);
    }
    return cancelled_;
  }
  /// Streams opened and not yet cancelled.
  std::size_t open_streams(std::string_view path) {
    const auto done = cancels();
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [id, s] : streams_) {
      if (s.path == path && std::ranges::find(done, id) == done.end()) ++n;
    }
    return n;
  }
  /// Every SET so far: path and payload, in order.
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> sets() const {
    std::lock_guard lock(mutex_);
    return sets_;
  }
  /// Disconnects or reconnects the device as its link would.
  void set_connected(bool connected) {
    std::lock_guard lock(mutex_);
    connected_ = connected;
  }

  // --- DeviceBackend --------------------------------------------------------------

  client::BackendKind kind() const override { return kind_; }
  client::Result<std::vector<std::uint8_t>> get(const client::ResourceRef& resource) override {
    std::lock_guard lock(mutex_);
    ++get_calls_[std::string(resource.path)];
    auto it = replies_.find(std::string(resource.path));
    if (it == replies_.end()) return std::unexpected(client::ClientError::no_data());
    return it->second;
  }
  client::Result<void> set(const client::ResourceRef& resource,
                           std::span<const std::uint8_t> payload) override {
    std::lock_guard lock(mutex_);
    sets_.push_back(
        {std::string(resource.path), std::vector<std::uint8_t>(payload.begin(), payload.end())});
    return {};
  }
  client::Result<client::stream::DeviceStream> subscribe(
      const client::ResourceRef& resource) override {
    const std::string path(resource.path);
    if (on_subscribe) on_subscribe(path);
    std::lock_guard lock(mutex_);
    ++subscribe_calls_[path];
    if (auto it = subscribe_failures_.find(path); it != subscribe_failures_.end()) {
      auto e = std::move(it->second);
      subscribe_failures_.erase(it);
      return std::unexpected(std::move(e));
    }
    auto [tx, rx] = base::broadcast::channel<base::Bytes>(stream_capacity);
    if (auto it = preload_.find(path); it != preload_.end()) {
      for (auto& f : it->second) (void)tx.send(std::move(f));
      preload_.erase(it);
    }
    const auto id = next_stream_id_++;
    streams_.emplace(id, Stream{path, std::move(tx)});
    return client::stream::DeviceStream(std::move(rx), *cancel_tx_, id);
  }
  client::Result<void> disconnect() override {
    set_connected(false);
    return {};
  }
  bool is_connected() const override {
    std::lock_guard lock(mutex_);
    return connected_;
  }

 private:
  struct Stream {
    std::string path;
    std::optional<base::broadcast::Sender<base::Bytes>> sender;
  };

  const client::BackendKind kind_;
  mutable std::mutex mutex_;
  bool connected_ = true;
  std::map<std::string, client::Result<std::vector<std::uint8_t>>> replies_;
  std::map<std::string, client::ClientError> subscribe_failures_;
  std::map<std::string, std::vector<base::Bytes>> preload_;
  std::map<std::string, std::size_t> subscribe_calls_;
  std::map<std::string, std::size_t> get_calls_;
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> sets_;
  std::map<std::uint16_t, Stream> streams_;
  std::uint16_t next_stream_id_ = 1;
  std::optional<base::mpsc::Sender<std::uint16_t>> cancel_tx_;
  std::optional<base::mpsc::Receiver<std::uint16_t>> cancel_rx_;
  std::vector<std::uint16_t> cancelled_;
};

/// The device client's device over a `FakeDevice` (or a test's own kind of
/// it): the catalogue of `table`, the device type `type` as its device
/// information, no name. What the SDK holds, with the fake's scripting at
/// hand through `->`.
template <class Fake = FakeDevice>
class FakeClientOf : public client::DeviceEntry {
 public:
  explicit FakeClientOf(std::string sn, std::vector<TableRow> table = {},
                        std::optional<std::uint16_t> type = std::nullopt,
                        client::BackendKind kind = client::BackendKind::DeviceLink)
      : FakeClientOf(std::move(sn), table, type, std::make_shared<Fake>(kind)) {}
  FakeClientOf(std::string sn, std::span<const TableRow> table, std::optional<std::uint16_t> type,
               std::shared_ptr<Fake> fake)
      : client::DeviceEntry({}, std::move(sn), {}, fake, catalogue_of(table), info_of(type)),
        on_subscribe(fake->on_subscribe),
        stream_capacity(fake->stream_capacity),
        fake_(std::move(fake)) {}

  /// The scripted device.
  Fake& fake() const { return *fake_; }

  // The fake's scripting and counters, as the tests call them on the device.
  std::function<void(std::string_view path)>& on_subscribe;
  std::size_t& stream_capacity;
  void set_reply(std::string path, client::Result<std::vector<std::uint8_t>> reply) {
    fake_->set_reply(std::move(path), std::move(reply));
  }
  void fail_subscribe(std::string path, client::ClientError error) {
    fake_->fail_subscribe(std::move(path), std::move(error));
  }
  std::size_t feed(std::string_view path, base::Bytes frame) {
    return fake_->feed(path, std::move(frame));
  }
  void end_streams(std::string_view path) { fake_->end_streams(path); }
  void preload(std::string path, std::vector<base::Bytes> frames) {
    fake_->preload(std::move(path), std::move(frames));
  }
  std::size_t subscribe_calls(std::string_view path) const { return fake_->subscribe_calls(path); }
  std::size_t get_calls(std::string_view path) const { return fake_->get_calls(path); }
  std::vector<std::uint16_t> cancels(std::size_t at_least = 0,
                                     std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    return fake_->cancels(at_least, wait);
  }
  std::size_t open_streams(std::string_view path) { return fake_->open_streams(path); }
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> sets() const {
    return fake_->sets();
  }

 private:
  static std::optional<client::ClientDeviceInfo> info_of(std::optional<std::uint16_t> type) {
    if (!type) return std::nullopt;
    client::ClientDeviceInfo info;
    info.device_type = *type;
    return info;
  }

  std::shared_ptr<Fake> fake_;
};
using FakeClient = FakeClientOf<>;

}  // namespace kivo::sdk::testing
