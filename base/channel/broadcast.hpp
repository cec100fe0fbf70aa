#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/channel/error.hpp"
#include "base/channel/wait_list.hpp"

/// Fixed-capacity broadcast: every receiver sees every item sent while it
/// exists, in order. A full buffer drops its oldest item; a receiver that
/// missed items gets `Lagged(n)` once and then continues from the oldest
/// item still held. Receivers get Closed only after the last sender is gone
/// and they have drained the buffer. Items are held once and copied out per
/// receiver, so for `Bytes` all receivers share one buffer; each slot is
/// released as soon as the last receiver that can see it has taken it.
namespace kivo::base::broadcast {

namespace detail {

template <class T>
struct State {
  struct Slot {
    std::optional<T> value;
    std::size_t remaining = 0;  // receivers that may still take it
  };

  explicit State(std::size_t cap) : capacity(cap == 0 ? 1 : cap), slots(capacity) {}

  std::mutex mutex;
  std::size_t capacity;
  std::vector<Slot> slots;
  std::uint64_t head = 0;  // oldest item held
  std::uint64_t tail = 0;  // next item to write
  std::size_t senders = 1;
  std::size_t receivers = 1;
  base::detail::WaitList waiters;

  Slot& slot(std::uint64_t seq) { return slots[static_cast<std::size_t>(seq % capacity)]; }

  // Caller holds the mutex.
  std::expected<T, ChannelError> take(std::uint64_t& next) {
    if (next < head) {
      auto lost = head - next;
      next = head;
      return std::unexpected(ChannelError::lagged(lost));
    }
    if (next < tail) {
      Slot& s = slot(next++);
      if (--s.remaining == 0) {
        T v = std::move(*s.value);
        s.value.reset();
        return v;
      }
      return *s.value;
    }
    if (senders == 0) return std::unexpected(ChannelError::closed());
    return std::unexpected(ChannelError::empty());
  }

  // Caller holds the mutex: the receiver at `next` goes away.
  void leave(std::uint64_t next, std::vector<T>& dropped) {
    for (auto seq = next < head ? head : next; seq < tail; ++seq) {
      Slot& s = slot(seq);
      if (--s.remaining == 0 && s.value) {
        dropped.push_back(std::move(*s.value));
        s.value.reset();
      }
    }
    --receivers;
  }
};

}  // namespace detail

template <class T>
class Receiver;
template <class T>
class WeakSender;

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

  /// Appends `value` for every current receiver, dropping the oldest item
  /// when full. Returns how many receivers will see it; fails with Closed
  /// (value handed back) when there is none.
  std::expected<std::size_t, SendError<T>> send(T value) const {
    std::optional<T> overwritten;  // destroyed outside the lock
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0) {
      return std::unexpected(SendError<T>{ChannelError::closed(), std::move(value)});
    }
    if (state_->tail - state_->head == state_->capacity) ++state_->head;
    auto& s = state_->slot(state_->tail++);
    overwritten.swap(s.value);
    s.value.emplace(std::move(value));
    s.remaining = state_->receivers;
    state_->waiters.wake_all();
    return state_->receivers;
  }

  /// A new receiver that sees only items sent from now on.
  Receiver<T> subscribe() const;

  /// Receivers alive now.
  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

  std::size_t capacity() const { return state_->capacity; }

  /// Whether both send into one channel.
  bool same_channel(const Sender& other) const { return state_ == other.state_; }

 private:
  friend class WeakSender<T>;
  void release() {
    if (!state_) return;
    auto state = std::move(state_);  // outlives the lock
    std::lock_guard lock(state->mutex);
    if (--state->senders == 0) state->waiters.wake_all();
  }

  std::shared_ptr<detail::State<T>> state_;
};

/// Receiving end; move-only. `resubscribe` makes another.
template <class T>
class Receiver {
 public:
  /// Joins at the current end: sees only items sent from now on. Caller
  /// has counted this receiver in `state->receivers`.
  Receiver(std::shared_ptr<detail::State<T>> state, std::uint64_t next)
      : state_(std::move(state)), next_(next) {}
  Receiver(Receiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      next_ = other.next_;
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  /// Next item, waiting for one: Lagged(n) once after falling behind, then
  /// the oldest item held; Closed once the senders are gone and the buffer
  /// is drained. Cancelling the wait, or aborting its task, loses no item.
  asio::awaitable<std::expected<T, ChannelError>> recv() {
    auto state = state_;
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        base::detail::throw_if_aborted();
        auto r = state->take(next_);
        if (r || r.error().kind() != ChannelErrorKind::Empty) co_return r;
      }
      co_await base::detail::park(state, &state->mutex, &state->waiters,
                                  [s = state.get(), this] {
                                    return next_ != s->tail || s->senders == 0;
                                  });
    }
  }

  /// Waits until `try_recv` has something to give (an item, Lagged or
  /// Closed), taking nothing: safe to race against other waits.
  asio::awaitable<void> ready() {
    auto state = state_;
    auto is_ready = [s = state.get(), this] { return next_ != s->tail || s->senders == 0; };
    {
      std::lock_guard lock(state->mutex);
      base::detail::throw_if_aborted();
      if (is_ready()) co_return;
    }
    co_await base::detail::park(state, &state->mutex, &state->waiters, is_ready);
  }

  /// Blocking form of `recv`; Timeout after `timeout`.
  std::expected<T, ChannelError> recv_blocking(
      std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    auto deadline = base::detail::deadline_after(timeout);
    std::unique_lock lock(state_->mutex);
    for (;;) {
      auto r = state_->take(next_);
      if (r || r.error().kind() != ChannelErrorKind::Empty) return r;
      if (!base::detail::block(lock, state_->waiters, deadline)) {
        return std::unexpected(ChannelError::timeout());
      }
    }
  }

  /// Next item without waiting: as `recv`, or Empty.
  std::expected<T, ChannelError> try_recv() {
    std::lock_guard lock(state_->mutex);
    return state_->take(next_);
  }

  /// Another receiver on the same channel, starting at the current end.
  Receiver resubscribe() const {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return Receiver(state_, state_->tail);
  }

 private:
  void release() {
    if (!state_) return;
    auto state = std::move(state_);  // outlives the lock
    std::vector<T> dropped;          // destroyed outside the lock
    std::lock_guard lock(state->mutex);
    state->leave(next_, dropped);
  }

  std::shared_ptr<detail::State<T>> state_;
  std::uint64_t next_ = 0;
};

template <class T>
Receiver<T> Sender<T>::subscribe() const {
  std::lock_guard lock(state_->mutex);
  ++state_->receivers;
  return Receiver<T>(state_, state_->tail);
}

/// A handle on a channel that does not count as a sender: the channel
/// ends when the last `Sender` is gone, whatever weak handles remain.
template <class T>
class WeakSender {
 public:
  explicit WeakSender(const Sender<T>& sender) : state_(sender.state_) {}

  /// A sender while the channel has one; none once it ended (a channel
  /// that ended stays ended).
  std::optional<Sender<T>> upgrade() const {
    auto state = state_.lock();
    if (!state) return std::nullopt;
    {
      std::lock_guard lock(state->mutex);
      if (state->senders == 0) return std::nullopt;
      ++state->senders;
    }
    return Sender<T>(std::move(state));
  }

 private:
  std::weak_ptr<detail::State<T>> state_;
};

/// A channel holding the latest `capacity` items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto state = std::make_shared<detail::State<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state, 0)};
}

}  // namespace kivo::base::broadcast
