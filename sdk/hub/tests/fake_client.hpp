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
#include "client/resource_path.hpp"
#include "client/stream/device_stream.hpp"
#include "sdk/device/client_device.hpp"

namespace kivo::sdk::testing {

using device::CapabilityEntry;

/// Access bits of a capability entry.
inline constexpr std::uint8_t kGet = 0x01, kSet = 0x02, kSub = 0x04, kPub = 0x08, kAct = 0x10;

/// A connected device in memory: a capability table, scripted GET replies,
/// device streams the test feeds, and counts of what the SDK asked for.
/// Thread-safe.
class FakeClient : public device::ClientDeviceOps {
 public:
  explicit FakeClient(std::string sn, std::vector<CapabilityEntry> table = {},
                      std::optional<std::uint16_t> type = std::nullopt,
                      device::BackendKind kind = device::BackendKind::DeviceLink)
      : sn_(std::move(sn)), table_(std::move(table)), type_(type), kind_(kind) {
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

  // --- ClientDeviceOps ----------------------------------------------------------

  std::optional<CapabilityEntry> find_resource(std::string_view key) const override {
    key = client::strip_leading_slash(key);
    std::lock_guard lock(mutex_);
    for (const auto& e : table_) {
      if (e.path == key) return e;
    }
    return std::nullopt;
  }
  client::Result<std::vector<std::uint8_t>> get(const CapabilityEntry& entry) override {
    std::lock_guard lock(mutex_);
    ++get_calls_[entry.path];
    auto it = replies_.find(entry.path);
    if (it == replies_.end()) return std::unexpected(client::ClientError::no_data());
    return it->second;
  }
  client::Result<void> set(const CapabilityEntry& entry,
                           std::span<const std::uint8_t> payload) override {
    std::lock_guard lock(mutex_);
    sets_.push_back({entry.path, std::vector<std::uint8_t>(payload.begin(), payload.end())});
    return {};
  }
  /// Every SET so far: path and payload, in order.
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> sets() const {
    std::lock_guard lock(mutex_);
    return sets_;
  }
  std::string serial_number() const override { return sn_; }
  device::BackendKind backend_kind() const override { return kind_; }
  std::optional<std::uint16_t> device_type() const override { return type_; }
  std::vector<CapabilityEntry> resource_list() const override {
    std::lock_guard lock(mutex_);
    return table_;
  }
  std::vector<std::string> node_names() const override { return {"main"}; }
  client::Result<client::stream::DeviceStream> subscribe_raw(std::string_view path) override {
    if (on_subscribe) on_subscribe(path);
    std::lock_guard lock(mutex_);
    ++subscribe_calls_[std::string(path)];
    if (auto it = subscribe_failures_.find(std::string(path)); it != subscribe_failures_.end()) {
      auto e = std::move(it->second);
      subscribe_failures_.erase(it);
      return std::unexpected(std::move(e));
    }
    const bool declared = std::ranges::any_of(table_, [&](const auto& e) { return e.path == path; });
    if (!declared) return std::unexpected(client::ClientError::path_not_found(std::string(path)));
    auto [tx, rx] = base::broadcast::channel<base::Bytes>(stream_capacity);
    if (auto it = preload_.find(std::string(path)); it != preload_.end()) {
      for (auto& f : it->second) (void)tx.send(std::move(f));
      preload_.erase(it);
    }
    const auto id = next_stream_id_++;
    streams_.emplace(id, Stream{std::string(path), std::move(tx)});
    return client::stream::DeviceStream(std::move(rx), *cancel_tx_, id);
  }

 private:
  struct Stream {
    std::string path;
    std::optional<base::broadcast::Sender<base::Bytes>> sender;
  };

  const std::string sn_;
  std::vector<CapabilityEntry> table_;
  std::optional<std::uint16_t> type_;
  device::BackendKind kind_;
  mutable std::mutex mutex_;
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

}  // namespace kivo::sdk::testing
