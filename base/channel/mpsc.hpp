#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/awaitable.hpp"
#include "base/channel/error.hpp"
#include "base/channel/receive.hpp"
#include "base/channel/wait_list.hpp"

/// Multi-producer single-consumer queue, bounded (`channel`) or unbounded
/// (`unbounded_channel`, whose sends never wait). Closed for the receiver
/// once every sender is gone and the queue is drained; closed for senders
/// as soon as the receiver is gone (queued items are dropped then).
/// Every operation is thread-safe; async waits are cancellable and a
/// cancelled receive leaves the item queued. The coroutine operations are
/// defined in "base/channel/async.hpp".
namespace kivo::base::mpsc {

namespace detail {

/// What a channel's senders and its receiver share, owned by all of them
/// together; every field is read and written under `mutex`.
template <class T>
struct State {
  explicit State(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  std::mutex mutex;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
  /// Where a blocked receive waits, when the items' source can produce them
  /// on the receiving thread.
  std::shared_ptr<base::detail::BlockingDriver> driver;
  base::detail::WaitList recv_waiters;
  base::detail::WaitList send_waiters;

  bool closed_for_send() const { return !receiver_alive; }

  // Caller holds the mutex.
  std::expected<void, SendError<T>> try_push(T& value) {
    if (!receiver_alive) return std::unexpected(SendError<T>{ChannelError::closed(), std::move(value)});
    if (queue.size() >= capacity) {
      return std::unexpected(SendError<T>{ChannelError::full(), std::move(value)});
    }
    queue.push_back(std::move(value));
    recv_waiters.wake_one();
    return {};
  }

  // Caller holds the mutex.
  std::expected<T, ChannelError> try_pop() {
    if (!queue.empty()) {
      T v = std::move(queue.front());
      queue.pop_front();
      send_waiters.wake_one();
      return v;
    }
    if (senders == 0 || !receiver_alive) return std::unexpected(ChannelError::closed());
    return std::unexpected(ChannelError::empty());
  }
};

}  // namespace detail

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
  Sender(Sender&& other) noexcept = default;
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

  /// Queues `value`, waiting for room. Fails with Closed (value handed
  /// back) when the receiver is gone.
  inline Awaitable<std::expected<void, SendError<T>>> send(T value) const;

  /// Queues `value`, blocking the calling thread while the queue is full
  /// (for plain threads; never on a runtime thread). Fails with Closed once
  /// the receiver is gone, or Timeout after `timeout`.
  std::expected<void, SendError<T>> send_blocking(
      T value, std::optional<std::chrono::milliseconds> timeout = std::nullopt) const {
    auto deadline = base::detail::deadline_after(timeout);
    std::unique_lock lock(state_->mutex);
    for (;;) {
      auto r = state_->try_push(value);
      if (r || r.error().kind() != ChannelErrorKind::Full) return r;
      value = std::move(r.error().value);
      if (!base::detail::block(lock, state_->send_waiters, deadline)) {
        return std::unexpected(SendError<T>{ChannelError::timeout(), std::move(value)});
      }
    }
  }

  /// Queues `value` if there is room now: Full or Closed otherwise.
  std::expected<void, SendError<T>> try_send(T value) const {
    std::lock_guard lock(state_->mutex);
    return state_->try_push(value);
  }

  /// True once the receiver is gone.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed_for_send();
  }

  /// The bound; `kUnbounded` for an unbounded queue.
  std::size_t capacity() const { return state_->capacity; }

 private:
  void release() {
    if (!state_) return;
    auto state = std::move(state_);  // outlives the lock
    std::lock_guard lock(state->mutex);
    if (--state->senders == 0) state->recv_waiters.wake_all();
  }

  std::shared_ptr<detail::State<T>> state_;
};

/// Receiving end (one per channel).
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

  /// Takes the next item, waiting for one; Closed once every sender is
  /// gone and the queue is drained. Cancelling the wait, or aborting
  /// its task, loses no item. Do not race it against other waits with
  /// `a || b`: a branch may start after the other has won and still take
  /// its item, which the race then drops. Race `ready()` instead.
  inline Awaitable<std::expected<T, ChannelError>> recv();

  /// Waits until an item is queued or the channel is closed, taking
  /// nothing: safe to race against other waits.
  inline Awaitable<void> ready();

  /// Takes the next item, blocking the calling thread; Closed as `recv`,
  /// Timeout after `timeout`.
  std::expected<T, ChannelError> recv_blocking(
      std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    return base::detail::receive_blocking(state_->mutex, state_->recv_waiters, state_->driver.get(),
                                          timeout, [s = state_.get()] { return s->try_pop(); });
  }

  /// Takes an item if one is queued: Empty or Closed otherwise.
  std::expected<T, ChannelError> try_recv() {
    std::lock_guard lock(state_->mutex);
    return state_->try_pop();
  }

  /// Closes the channel: senders fail from now on, queued items are
  /// dropped and receiving reports Closed.
  void close() {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed outside the lock
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    dropped.swap(state_->queue);
    state_->send_waiters.wake_all();
    state_->recv_waiters.wake_all();
  }

 private:
  std::shared_ptr<detail::State<T>> state_;
};

/// Capacity of an unbounded queue.
inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

/// A queue holding at most `capacity` items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto state = std::make_shared<detail::State<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

/// A queue whose blocked receives wait through `driver` (see
/// `BlockingDriver`); null: as `channel`.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity,
                                          std::shared_ptr<base::detail::BlockingDriver> driver) {
  auto state = std::make_shared<detail::State<T>>(capacity);
  state->driver = std::move(driver);
  return {Sender<T>(state), Receiver<T>(state)};
}

/// A queue without a bound: every send succeeds at once while the receiver
/// lives (`try_send` never reports Full), so a fast producer grows it.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return channel<T>(kUnbounded);
}

}  // namespace kivo::base::mpsc
