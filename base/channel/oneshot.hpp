#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/awaitable.hpp"
#include "base/channel/error.hpp"
#include "base/channel/receive.hpp"
#include "base/channel/wait_list.hpp"

/// One value, sent once. A sender dropped without sending reads as Closed
/// ("channel closed") on the receiving side: the answer will never come.
/// `Receiver::recv` is defined in "base/channel/async.hpp".
namespace kivo::base::oneshot {

namespace detail {

/// What the sender and the receiver share, owned by both; every field is
/// read and written under `mutex`.
template <class T>
struct State {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  bool taken = false;
  base::detail::WaitList waiters;

  // Caller holds the mutex.
  std::expected<T, ChannelError> try_take() {
    if (value) {
      T v = std::move(*value);
      value.reset();
      taken = true;
      return v;
    }
    if (!sender_alive || taken || !receiver_alive) return std::unexpected(ChannelError::closed());
    return std::unexpected(ChannelError::empty());
  }
};

}  // namespace detail

/// Sending end; move-only, used once.
template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { release(); }

  /// Delivers `value`; Closed (value handed back) when the receiver is gone
  /// or a value was sent already.
  std::expected<void, SendError<T>> send(T value) {
    if (!state_) return std::unexpected(SendError<T>{ChannelError::closed(), std::move(value)});
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->sender_alive = false;
    if (!state->receiver_alive) {
      return std::unexpected(SendError<T>{ChannelError::closed(), std::move(value)});
    }
    state->value.emplace(std::move(value));
    state->waiters.wake_all();
    return {};
  }

  /// True once the receiver is gone (or after `send`).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  void release() {
    if (!state_) return;
    auto state = std::move(state_);  // outlives the lock
    std::lock_guard lock(state->mutex);
    state->sender_alive = false;
    state->waiters.wake_all();
  }

  std::shared_ptr<detail::State<T>> state_;
};

/// Receiving end; move-only.
template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  /// Waits for the value; Closed when the sender went without sending.
  /// Cancelling the wait leaves the value for a later call.
  inline Awaitable<std::expected<T, ChannelError>> recv();

  /// Blocking form of `recv`; Timeout after `timeout`.
  std::expected<T, ChannelError> recv_blocking(
      std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    return base::detail::receive_blocking(state_->mutex, state_->waiters, nullptr, timeout,
                                          [s = state_.get()] { return s->try_take(); });
  }

  /// The value if it arrived: Empty while the sender may still send, Closed
  /// when it never will.
  std::expected<T, ChannelError> try_recv() {
    std::lock_guard lock(state_->mutex);
    return state_->try_take();
  }

  /// Refuses the value: a later `send` fails and hands it back.
  void close() {
    if (!state_) return;
    std::optional<T> dropped;  // destroyed outside the lock
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    // Moved out, not swapped: a value need not be swappable.
    if (state_->value) {
      dropped.emplace(std::move(*state_->value));
      state_->value.reset();
    }
  }

 private:
  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::State<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace kivo::base::oneshot
