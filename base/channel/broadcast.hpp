#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/awaitable.hpp"
#include "base/channel/error.hpp"
#include "base/channel/receive.hpp"
#include "base/channel/wait_list.hpp"

/// Fixed-capacity broadcast: every receiver sees every item sent while it
/// exists, in order. A full buffer drops its oldest item; a receiver that
/// missed items gets `Lagged(n)` once and then continues from the oldest
/// item still held. Receivers get Closed only after the last sender is gone
/// and they have drained the buffer. Items are held once and copied out per
/// receiver, so for `Bytes` all receivers share one buffer; each slot is
/// released as soon as the last receiver that can see it has taken it.
///
/// An awake receiver takes what is queued in batches, one lock for many
/// items; an item it holds but has not handed out yet still counts as lost
/// when the sender overwrites its slot meanwhile, so what a receiver sees,
/// and when it lags, is as if it took one item at a time. A receiver can
/// also become a tap: its items are then handed to a callback on the
/// sending thread, inside `send`, instead of being queued.
///
/// The coroutine operations are defined in "base/channel/async.hpp".
namespace kivo::base::broadcast {

/// What a receiver turned into a tap is handed, on the thread that sends.
/// Calls of one tap never overlap; they come in the order of the sends when
/// one thread sends (several senders sending at the same moment may reach a
/// tap in another order than the queue holds their items).
template <class T>
class Tap {
 public:
  virtual ~Tap() = default;
  /// One item. Runs without the channel's lock: it may send on other
  /// channels, never on this one.
  virtual void on_item(const T& item) = 0;
  /// The last sender is gone; no item follows. Called from that sender's
  /// destructor: whatever it needs was made before (with the tap).
  virtual void on_closed() noexcept = 0;
  /// While its receiver's queued items were handed over, `n` of them had
  /// been overwritten already (a tap itself never lags).
  virtual void on_lagged(std::uint64_t n) { (void)n; }
};

namespace detail {

template <class T>
struct TapEntry {
  std::shared_ptr<Tap<T>> tap;
  /// Serialises the tap's calls and keeps them in order when a receiver's
  /// queued items are handed over while sends go on.
  /// Lock order: after its channel's `mutex` (only in `into_tap`), before whatever the tap takes.
  std::mutex delivery;
};

template <class T>
using TapList = std::vector<std::shared_ptr<TapEntry<T>>>;

/// What a channel's senders, receivers and taps share, owned by all of them
/// together; every field is read and written under `mutex` unless it says
/// otherwise.
template <class T>
struct State {
  struct Slot {
    std::optional<T> value;
    std::size_t remaining = 0;  // receivers that may still take it
  };

  explicit State(std::size_t cap) : capacity(cap == 0 ? 1 : cap), slots(capacity) {}

  /// Lock order: the last of ours (under it only a new tap's `delivery`); free while a tap runs.
  std::mutex mutex;
  std::size_t capacity;
  std::vector<Slot> slots;
  /// Oldest item held; written under the mutex, read without it by
  /// receivers checking whether an item they hold was overwritten since.
  std::atomic<std::uint64_t> head{0};
  std::uint64_t tail = 0;  // next item to write
  std::size_t senders = 1;
  std::size_t receivers = 1;  // queueing receivers; taps are not counted
  /// Taps, replaced whole when one comes or goes (a send works on its copy).
  std::shared_ptr<const TapList<T>> taps;
  base::detail::WaitList waiters;
  /// Items were queued while receivers stayed parked (`send_unwoken`).
  bool wake_due = false;

  Slot& slot(std::uint64_t seq) { return slots[static_cast<std::size_t>(seq % capacity)]; }
  std::uint64_t oldest() const { return head.load(std::memory_order_relaxed); }

  // Caller holds the mutex. Moves up to `max` items from `next` on into
  // `out`; Lagged, Closed or Empty when none could be taken.
  std::expected<std::size_t, ChannelError> take(std::uint64_t& next, std::vector<T>& out,
                                                std::size_t max) {
    if (next < oldest()) {
      auto lost = oldest() - next;
      next = oldest();
      return std::unexpected(ChannelError::lagged(lost));
    }
    std::size_t n = 0;
    for (; next < tail && n < max; ++n) {
      Slot& s = slot(next++);
      if (--s.remaining == 0) {
        out.push_back(std::move(*s.value));
        s.value.reset();
      } else {
        out.push_back(*s.value);
      }
    }
    if (n > 0) return n;
    if (senders == 0) return std::unexpected(ChannelError::closed());
    return std::unexpected(ChannelError::empty());
  }

  // Caller holds the mutex: the receiver at `next` goes away.
  void leave(std::uint64_t next, std::vector<T>& dropped) {
    for (auto seq = std::max(next, oldest()); seq < tail; ++seq) {
      Slot& s = slot(seq);
      if (--s.remaining == 0 && s.value) {
        dropped.push_back(std::move(*s.value));
        s.value.reset();
      }
    }
    --receivers;
  }

  // Caller holds the mutex.
  void add_tap(std::shared_ptr<TapEntry<T>> entry) {
    auto list = std::make_shared<TapList<T>>(taps ? *taps : TapList<T>{});
    list->push_back(std::move(entry));
    taps = std::move(list);
  }
  void remove_tap(const TapEntry<T>* entry) {
    if (!taps) return;
    auto list = std::make_shared<TapList<T>>(*taps);
    std::erase_if(*list, [&](const auto& e) { return e.get() == entry; });
    taps = list->empty() ? nullptr : std::move(list);
  }
  std::size_t tap_count() const { return taps ? taps->size() : 0; }
};

template <class T>
void deliver(const std::shared_ptr<const TapList<T>>& taps, const T& item) {
  for (const auto& e : *taps) {
    std::lock_guard lock(e->delivery);
    e->tap->on_item(item);
  }
}

template <class T>
void deliver_closed(const std::shared_ptr<const TapList<T>>& taps) {
  for (const auto& e : *taps) {
    std::lock_guard lock(e->delivery);
    e->tap->on_closed();
  }
}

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
  /// when full, and hands it to every tap before returning. Returns how many
  /// receivers and taps see it; fails with Closed (value handed back) when
  /// there is none.
  std::expected<std::size_t, SendError<T>> send(T value) const {
    return put(std::move(value), true);
  }

  /// `send` that leaves parked receivers asleep until `wake`: a sender with
  /// several items at hand wakes each receiver once for all of them instead
  /// of once per item. Taps still get the item at once. Whoever sends this
  /// way must call `wake` before it waits for anything.
  std::expected<std::size_t, SendError<T>> send_unwoken(T value) const {
    return put(std::move(value), false);
  }

  /// Wakes the receivers that `send_unwoken` left parked.
  void wake() const {
    std::lock_guard lock(state_->mutex);
    if (std::exchange(state_->wake_due, false)) state_->waiters.wake_all();
  }

  /// A new receiver that sees only items sent from now on.
  Receiver<T> subscribe() const;

  /// Receivers and taps alive now.
  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers + state_->tap_count();
  }

  std::size_t capacity() const { return state_->capacity; }

  /// Whether both send into one channel.
  bool same_channel(const Sender& other) const { return state_ == other.state_; }

 private:
  friend class WeakSender<T>;

  std::expected<std::size_t, SendError<T>> put(T value, bool wake) const {
    std::optional<T> overwritten;  // destroyed outside the lock
    std::shared_ptr<const detail::TapList<T>> taps;
    std::size_t seen = 0;
    {
      std::lock_guard lock(state_->mutex);
      taps = state_->taps;
      seen = state_->receivers + state_->tap_count();
      if (seen == 0) {
        return std::unexpected(SendError<T>{ChannelError::closed(), std::move(value)});
      }
      if (state_->receivers > 0) {
        if (state_->tail - state_->head.load(std::memory_order_relaxed) == state_->capacity) {
          state_->head.fetch_add(1, std::memory_order_release);
        }
        auto& s = state_->slot(state_->tail++);
        overwritten.swap(s.value);
        if (taps) {
          s.value.emplace(value);
        } else {
          s.value.emplace(std::move(value));
        }
        s.remaining = state_->receivers;
        if (wake) {
          state_->wake_due = false;
          state_->waiters.wake_all();
        } else if (!state_->waiters.empty()) {
          state_->wake_due = true;
        }
      }
    }
    if (taps) detail::deliver(taps, value);
    return seen;
  }

  void release() {
    if (!state_) return;
    auto state = std::move(state_);  // outlives the lock
    std::shared_ptr<const detail::TapList<T>> taps;
    {
      std::lock_guard lock(state->mutex);
      if (--state->senders != 0) return;
      state->waiters.wake_all();
      taps = std::exchange(state->taps, nullptr);
    }
    if (taps) detail::deliver_closed(taps);
  }

  std::shared_ptr<detail::State<T>> state_;
};

/// Receiving end; move-only. `resubscribe` makes another.
template <class T>
class Receiver {
 public:
  /// Items taken from the queue per lock.
  static constexpr std::size_t kBatch = 256;

  /// Joins at the current end: sees only items sent from now on. Caller
  /// has counted this receiver in `state->receivers`.
  Receiver(std::shared_ptr<detail::State<T>> state, std::uint64_t next)
      : state_(std::move(state)), next_(next) {}
  Receiver(Receiver&& other) noexcept
      : state_(std::move(other.state_)),
        next_(other.next_),
        held_(std::move(other.held_)),
        held_pos_(std::exchange(other.held_pos_, 0)),
        held_seq_(other.held_seq_),
        tap_(std::move(other.tap_)) {
    other.held_.clear();
  }
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      next_ = other.next_;
      held_ = std::move(other.held_);
      other.held_.clear();
      held_pos_ = std::exchange(other.held_pos_, 0);
      held_seq_ = other.held_seq_;
      tap_ = std::move(other.tap_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  /// Next item, waiting for one: Lagged(n) once after falling behind, then
  /// the oldest item held; Closed once the senders are gone and the buffer
  /// is drained. Cancelling the wait, or aborting its task, loses no item.
  inline Awaitable<std::expected<T, ChannelError>> recv();

  /// Waits until `try_recv` has something to give (an item, Lagged or
  /// Closed), taking nothing: safe to race against other waits. A
  /// cancelled wait just returns.
  inline Awaitable<void> ready();

  /// Blocking form of `recv`; Timeout after `timeout`.
  std::expected<T, ChannelError> recv_blocking(
      std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    if (auto held = take_held()) return std::move(*held);
    return base::detail::receive_blocking(state_->mutex, state_->waiters, nullptr, timeout,
                                          [this] { return refill(); });
  }

  /// Next item without waiting: as `recv`, or Empty.
  std::expected<T, ChannelError> try_recv() {
    if (auto held = take_held()) return std::move(*held);
    std::lock_guard lock(state_->mutex);
    return refill();
  }

  /// Another receiver on the same channel, starting at the current end.
  Receiver resubscribe() const {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return Receiver(state_, state_->tail);
  }

  /// Turns this receiver into a tap: what is queued for it now is handed to
  /// `tap` first, then every later item as it is sent, on the sending
  /// thread; `on_closed` once the senders are gone (at once when they
  /// already are, after the queued items). The receiver then takes nothing
  /// itself; dropping it removes the tap (a call already under way still
  /// completes). A lag met while handing over goes to the tap's
  /// `on_lagged`, which then gets the oldest item held.
  void into_tap(std::shared_ptr<Tap<T>> tap) {
    auto entry = std::make_shared<detail::TapEntry<T>>();
    entry->tap = std::move(tap);
    // What this receiver would still hand out, lags included, in order.
    std::vector<std::expected<T, ChannelError>> queued;
    while (auto held = take_held()) queued.push_back(std::move(*held));
    bool closed = false;
    std::unique_lock lock(state_->mutex);
    std::vector<T> batch;
    for (;;) {
      auto r = state_->take(next_, batch, SIZE_MAX);
      if (!r && r.error().kind() != ChannelErrorKind::Lagged) {
        closed = r.error().is_closed();
        break;
      }
      if (!r) queued.emplace_back(std::unexpect, r.error());
      for (auto& item : batch) queued.emplace_back(std::move(item));
      batch.clear();
    }
    std::vector<T> dropped;
    state_->leave(next_, dropped);
    if (!closed) state_->add_tap(entry);
    // Taken before the channel's lock goes: a send that follows waits for
    // the queued items to be handed over first.
    std::lock_guard delivery(entry->delivery);
    lock.unlock();
    for (const auto& item : queued) {
      if (item) {
        entry->tap->on_item(*item);
      } else {
        entry->tap->on_lagged(item.error().lagged());
      }
    }
    if (closed) entry->tap->on_closed();
    tap_ = std::move(entry);
  }

 private:
  // Caller holds the mutex: an item, Lagged or Closed would be given now.
  bool queued_locked(const detail::State<T>& s) const {
    return held_pos_ < held_.size() || next_ != s.tail || s.senders == 0;
  }

  // The next held item, or Lagged when the sender has overwritten its slot
  // since it was taken (the held items from there on are dropped and the
  // receiver goes on from the oldest item the channel holds); none when
  // nothing is held.
  std::optional<std::expected<T, ChannelError>> take_held() {
    if (held_pos_ == held_.size()) return std::nullopt;
    if (held_seq_ < state_->head.load(std::memory_order_acquire)) {
      std::lock_guard lock(state_->mutex);
      const std::uint64_t head = state_->oldest();
      const std::uint64_t lost = head - held_seq_;
      const auto left = static_cast<std::uint64_t>(held_.size() - held_pos_);
      if (lost < left) {
        held_pos_ += static_cast<std::size_t>(lost);
        held_seq_ = head;
      } else {
        drop_held();
        // The queue's own lag from `next_` is part of this one.
        next_ = std::max(next_, head);
      }
      return std::expected<T, ChannelError>(std::unexpect, ChannelError::lagged(lost));
    }
    ++held_seq_;
    T v = std::move(held_[held_pos_++]);
    if (held_pos_ == held_.size()) drop_held();
    return std::expected<T, ChannelError>(std::move(v));
  }

  // Caller holds the mutex and holds nothing: takes a batch and hands out
  // its first item, or the queue's Lagged, Closed or Empty.
  std::expected<T, ChannelError> refill() {
    held_seq_ = next_;
    auto r = state_->take(next_, held_, kBatch);
    if (!r) return std::unexpected(r.error());
    ++held_seq_;
    T v = std::move(held_[held_pos_++]);
    if (held_pos_ == held_.size()) drop_held();
    return std::expected<T, ChannelError>(std::move(v));
  }

  void drop_held() {
    held_.clear();
    held_pos_ = 0;
  }

  void release() {
    if (!state_) return;
    auto state = std::move(state_);  // outlives the lock
    std::vector<T> dropped;          // destroyed outside the lock
    std::lock_guard lock(state->mutex);
    if (tap_) {
      state->remove_tap(tap_.get());
    } else {
      state->leave(next_, dropped);
    }
  }

  std::shared_ptr<detail::State<T>> state_;
  /// Next item to take from the queue.
  std::uint64_t next_ = 0;
  /// Items taken from the queue and not handed out yet, from `held_pos_`.
  std::vector<T> held_;
  std::size_t held_pos_ = 0;
  /// Sequence number of `held_[held_pos_]`.
  std::uint64_t held_seq_ = 0;
  /// Set once the receiver became a tap.
  std::shared_ptr<detail::TapEntry<T>> tap_;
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
