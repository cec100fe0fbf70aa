#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/awaitable.hpp"
#include "base/channel/error.hpp"
#include "base/channel/receive.hpp"
#include "base/channel/wait_list.hpp"

/// Latest-value channel: senders replace one value, receivers read the
/// current value and wait for changes (intermediate values may be skipped).
/// Each receiver tracks which version it has seen. Thread-safe.
/// `Receiver::changed` is defined in "base/channel/async.hpp".
namespace kivo::base::watch {

namespace detail {

/// What a watch's senders and receivers share, owned by all of them
/// together; every field is read and written under `mutex`.
template <class T>
struct State {
  explicit State(T initial) : value(std::move(initial)) {}

  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 1;
  std::size_t receivers = 1;
  base::detail::WaitList waiters;
};

}  // namespace detail

template <class T>
class Receiver;

/// Sending end; copies are further senders.
template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) *this = Sender(other);
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  /// Replaces the value and wakes every receiver waiting for a change. The
  /// value is stored even when no receiver exists (a later `subscribe` sees it).
  void send(T value) const {
    [[maybe_unused]] T old = [&] {
      std::lock_guard lock(state_->mutex);
      T prev = std::exchange(state_->value, std::move(value));
      ++state_->version;
      state_->waiters.wake_all();
      return prev;
    }();  // `old` is destroyed outside the lock
  }

  /// A copy of the current value.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  /// A receiver that has seen the current value.
  Receiver<T> subscribe() const;

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  void release() {
    if (!state_) return;
    auto state = std::move(state_);  // outlives the lock
    std::lock_guard lock(state->mutex);
    if (--state->senders == 0) state->waiters.wake_all();
  }

  std::shared_ptr<detail::State<T>> state_;
};

/// Receiving end; copies are further receivers with the same seen version.
template <class T>
class Receiver {
 public:
  /// Caller has counted this receiver in `state->receivers`.
  Receiver(std::shared_ptr<detail::State<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}
  Receiver(const Receiver& other) : state_(other.state_), seen_(other.seen_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->receivers;
    }
  }
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}
  Receiver& operator=(const Receiver& other) {
    if (this != &other) *this = Receiver(other);
    return *this;
  }
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      seen_ = other.seen_;
    }
    return *this;
  }
  ~Receiver() { release(); }

  /// A copy of the current value; does not mark it seen.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  /// A copy of the current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  /// Whether a value arrived since the last one marked seen; Closed once
  /// every sender is gone.
  std::expected<bool, ChannelError> has_changed() const {
    std::lock_guard lock(state_->mutex);
    if (state_->senders == 0) return std::unexpected(ChannelError::closed());
    return state_->version != seen_;
  }

  /// Waits until a value newer than the last one seen arrives and marks it
  /// seen; Closed when every sender is gone and nothing new is left.
  inline Awaitable<std::expected<void, ChannelError>> changed();

  /// Blocking form of `changed`; Timeout after `timeout`.
  std::expected<void, ChannelError> changed_blocking(
      std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    return base::detail::receive_blocking(state_->mutex, state_->waiters, nullptr, timeout,
                                          [this] { return check_locked(); });
  }

 private:
  std::expected<void, ChannelError> check_locked() {
    if (state_->version != seen_) {
      seen_ = state_->version;
      return {};
    }
    if (state_->senders == 0) return std::unexpected(ChannelError::closed());
    return std::unexpected(ChannelError::empty());
  }

  void release() {
    if (!state_) return;
    auto state = std::move(state_);  // outlives the lock
    std::lock_guard lock(state->mutex);
    --state->receivers;
  }

  std::shared_ptr<detail::State<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
Receiver<T> Sender<T>::subscribe() const {
  std::lock_guard lock(state_->mutex);
  ++state_->receivers;
  return Receiver<T>(state_, state_->version);
}

/// A channel holding `initial`, which the first receiver has seen already.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto state = std::make_shared<detail::State<T>>(std::move(initial));
  return {Sender<T>(state), Receiver<T>(state, 0)};
}

}  // namespace kivo::base::watch
