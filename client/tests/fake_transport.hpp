#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/async.hpp"
#include "base/channel/mpsc.hpp"
#include "client/transport/transport.hpp"
#include "core/frame/frame.hpp"

namespace kivo::client::testing {

/// What a fake receive yields: a frame, "nothing this time", or an error.
struct Incoming {
  std::vector<std::uint8_t> bytes;
  std::optional<TransportError> error;
};

/// Test side of an in-memory link: records what the transport sent,
/// feeds what it receives, answers sends through a scripted responder and
/// fails or holds sends on demand. Thread-safe.
class FakeLink {
 public:
  using Responder =
      std::function<std::vector<std::vector<std::uint8_t>>(const core::frame::Frame& request)>;

  FakeLink() {
    auto [in_tx, in_rx] = base::mpsc::channel<Incoming>(4096);
    inbox_tx_.emplace(std::move(in_tx));
    inbox_rx_.emplace(std::move(in_rx));
    auto [rel_tx, rel_rx] = base::mpsc::channel<int>(4096);
    release_tx_.emplace(std::move(rel_tx));
    release_rx_.emplace(std::move(rel_rx));
  }

  /// Frame bytes for the next receive.
  void deliver(std::vector<std::uint8_t> bytes) { push({std::move(bytes), std::nullopt}); }
  /// A receive that completes with 0 bytes.
  void deliver_nothing() { push({}); }
  /// The next receive fails.
  void fail_receive(TransportError e) { push({{}, std::move(e)}); }
  /// What one read brings (frames, then perhaps a read error): from the
  /// moment the first is taken the transport holds the rest.
  void deliver_together(std::vector<Incoming> items) {
    std::lock_guard lock(mutex_);
    for (auto& in : items) push_locked(std::move(in));
  }

  /// The next send fails with `e` (the bytes are still recorded).
  void fail_next_send(TransportError e) {
    std::lock_guard lock(mutex_);
    send_failure_ = std::move(e);
  }
  /// Called for every sent frame that decodes; what it returns is delivered.
  void set_responder(Responder r) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(r);
  }
  /// While held, each send (already recorded as sent) waits for one
  /// `release_sends` token; callers cannot send themselves meanwhile.
  void hold_sends(bool hold) {
    std::lock_guard lock(mutex_);
    hold_ = hold;
  }
  /// Whether callers may send from their own threads (`try_send`) or every
  /// send goes through the actor; on by default.
  void direct_sends(bool on) {
    std::lock_guard lock(mutex_);
    direct_ = on;
  }
  void release_sends(int n) {
    for (int i = 0; i < n; ++i) (void)release_tx_->try_send(1);
  }

  std::size_t sent_count() const {
    std::lock_guard lock(mutex_);
    return sent_.size();
  }
  /// Waits (on a condition, bounded by `limit`) until frame `index` was
  /// sent and returns it; empty when it never came.
  std::vector<std::uint8_t> wait_sent(std::size_t index,
                                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return sent_.size() > index; });
    return sent_.size() > index ? sent_[index] : std::vector<std::uint8_t>{};
  }
  std::vector<std::vector<std::uint8_t>> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  /// Items delivered so far (frames, empty receives, errors).
  std::size_t delivered() const {
    std::lock_guard lock(mutex_);
    return delivered_;
  }
  /// Waits (bounded by `limit`) until the actor has handled the first `n`
  /// delivered items: it asks for the next one only after handling the
  /// previous.
  bool wait_processed(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return handled_ >= n; });
  }

 private:
  friend class FakeTransport;

  void push(Incoming in) {
    std::lock_guard lock(mutex_);
    push_locked(std::move(in));
  }
  // The transport counts an item taken under `mutex_`: it cannot see the
  // first of several pushed under one hold before the last is counted.
  void push_locked(Incoming in) {
    ++delivered_;
    (void)inbox_tx_->try_send(std::move(in));
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::vector<std::uint8_t>> sent_;
  std::optional<TransportError> send_failure_;
  Responder responder_;
  bool hold_ = false;
  bool direct_ = true;
  std::size_t delivered_ = 0;
  std::size_t taken_ = 0;    // items the transport handed out
  std::size_t handled_ = 0;  // items taken before the latest receive began
  std::optional<base::mpsc::Sender<Incoming>> inbox_tx_;
  std::optional<base::mpsc::Receiver<Incoming>> inbox_rx_;
  std::optional<base::mpsc::Sender<int>> release_tx_;
  std::optional<base::mpsc::Receiver<int>> release_rx_;
};

/// The transport half, owned by the actor.
class FakeTransport final : public Transport {
 public:
  explicit FakeTransport(std::shared_ptr<FakeLink> link) : link_(std::move(link)) {
    info_.address = "fake";
  }

  asio::awaitable<std::expected<void, TransportError>> send(
      std::span<const std::uint8_t> frame) override {
    auto link = link_;
    std::vector<std::uint8_t> bytes(frame.begin(), frame.end());
    bool hold;
    {
      std::lock_guard lock(link->mutex_);
      link->sent_.push_back(bytes);
      hold = link->hold_;
      link->cv_.notify_all();
    }
    if (hold) (void)co_await link->release_rx_->recv();
    co_return sent(bytes);
  }

  std::expected<bool, TransportError> try_send(std::span<const std::uint8_t> frame) override {
    std::vector<std::uint8_t> bytes(frame.begin(), frame.end());
    {
      std::lock_guard lock(link_->mutex_);
      if (!link_->direct_ || link_->hold_) return false;
      link_->sent_.push_back(bytes);
      link_->cv_.notify_all();
    }
    auto r = sent(bytes);
    if (!r) return std::unexpected(r.error());
    return true;
  }

  asio::awaitable<std::expected<std::size_t, TransportError>> receive(
      std::span<std::uint8_t> buffer) override {
    auto link = link_;
    {
      std::lock_guard lock(link->mutex_);
      link->handled_ = link->taken_;
      link->cv_.notify_all();
    }
    auto in = co_await link->inbox_rx_->recv();
    if (!in) co_return std::unexpected(TransportError::connection_closed());
    {
      std::lock_guard lock(link->mutex_);
      ++link->taken_;
    }
    if (in->error) co_return std::unexpected(*in->error);
    const std::size_t n = std::min(buffer.size(), in->bytes.size());
    std::copy_n(in->bytes.begin(), n, buffer.begin());
    co_return n;
  }

  /// Items delivered and not taken yet: what arrived together is read as
  /// one batch, as from a datagram socket.
  bool holds_frame() const override {
    std::lock_guard lock(link_->mutex_);
    return link_->taken_ < link_->delivered_;
  }

  const LinkInfo& link_info() const override { return info_; }

  asio::awaitable<std::expected<void, TransportError>> close() override {
    co_return std::expected<void, TransportError>{};
  }

 private:
  /// A recorded send goes out: fails as told, or the responder answers it.
  std::expected<void, TransportError> sent(const std::vector<std::uint8_t>& bytes) {
    std::optional<TransportError> failure;
    FakeLink::Responder responder;
    {
      std::lock_guard lock(link_->mutex_);
      failure = std::exchange(link_->send_failure_, std::nullopt);
      responder = link_->responder_;
    }
    if (failure) return std::unexpected(*failure);
    if (responder) {
      if (auto f = core::frame::Frame::decode(bytes)) {
        for (auto& reply : responder(*f)) link_->deliver(std::move(reply));
      }
    }
    return {};
  }

  std::shared_ptr<FakeLink> link_;
  LinkInfo info_;
};

/// Encodes a frame from its parts (test helper).
inline std::vector<std::uint8_t> make_frame(std::uint8_t msg_type, std::uint32_t session,
                                            std::uint32_t seq,
                                            std::vector<std::uint8_t> payload = {0, 0, 1}) {
  core::frame::FrameBuilder b;
  b.header.msg_type = msg_type;
  b.header.session_id = session;
  b.header.seq = seq;
  (void)b.set_payload(payload);
  std::vector<std::uint8_t> out(core::frame::kFrameBufferSize);
  auto n = core::frame::Frame::encode(b, out);
  out.resize(n ? *n : 0);
  return out;
}

}  // namespace kivo::client::testing
