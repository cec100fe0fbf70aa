#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "base/channel/async_mutex.hpp"
#include "base/channel/broadcast.hpp"
#include "base/channel/error.hpp"
#include "base/channel/mpsc.hpp"
#include "base/channel/oneshot.hpp"
#include "base/channel/park.hpp"
#include "base/channel/wait_list.hpp"
#include "base/channel/watch.hpp"

/// The coroutine operations of the channels and the async mutex, for the
/// sources that await them; their types and their blocking and try
/// operations need only their own headers.
namespace kivo::base::detail {

/// The receive every channel's coroutine shares, the coroutine form of
/// `receive_blocking`: takes, under `*mutex`, what `take()` gives, an item
/// or any error but Empty; while it gives Empty, parks in `list` until
/// `ready()` and tries again. `held()`, when given, is asked first each
/// time, without the lock, for what the receiver took earlier (none when it
/// gives an empty optional). Cancelling the wait, or aborting its task,
/// takes nothing. `owner` keeps mutex and list alive.
template <class Take, class Ready, class Held = std::nullptr_t>
auto receive(std::shared_ptr<void> owner, std::mutex* mutex, WaitList* list, Take take, Ready ready,
             Held held = nullptr) -> asio::awaitable<decltype(take())> {
  for (;;) {
    if constexpr (!std::is_null_pointer_v<Held>) {
      if (auto h = held()) co_return std::move(*h);
    }
    {
      std::lock_guard lock(*mutex);
      throw_if_aborted();
      auto r = take();
      if (r || r.error().kind() != ChannelErrorKind::Empty) co_return r;
    }
    co_await park(owner, mutex, list, ready);
  }
}

}  // namespace kivo::base::detail

namespace kivo::base::mpsc {

template <class T>
asio::awaitable<std::expected<void, SendError<T>>> Sender<T>::send(T value) const {
  auto state = state_;
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      base::detail::throw_if_aborted();
      auto r = state->try_push(value);
      if (r || r.error().kind() != ChannelErrorKind::Full) co_return r;
      value = std::move(r.error().value);
    }
    co_await base::detail::park(state, &state->mutex, &state->send_waiters, [s = state.get()] {
      return s->queue.size() < s->capacity || !s->receiver_alive;
    });
  }
}

template <class T>
asio::awaitable<std::expected<T, ChannelError>> Receiver<T>::recv() {
  auto* s = state_.get();
  return base::detail::receive(
      state_, &s->mutex, &s->recv_waiters, [s] { return s->try_pop(); },
      [s] { return !s->queue.empty() || s->senders == 0; });
}

template <class T>
asio::awaitable<void> Receiver<T>::ready() {
  auto state = state_;
  auto is_ready = [s = state.get()] {
    return !s->queue.empty() || s->senders == 0 || !s->receiver_alive;
  };
  {
    std::lock_guard lock(state->mutex);
    base::detail::throw_if_aborted();
    if (is_ready()) co_return;
  }
  co_await base::detail::park(state, &state->mutex, &state->recv_waiters, is_ready);
}

}  // namespace kivo::base::mpsc

namespace kivo::base::oneshot {

template <class T>
asio::awaitable<std::expected<T, ChannelError>> Receiver<T>::recv() {
  auto* s = state_.get();
  return base::detail::receive(
      state_, &s->mutex, &s->waiters, [s] { return s->try_take(); },
      [s] { return s->value || !s->sender_alive; });
}

}  // namespace kivo::base::oneshot

namespace kivo::base::broadcast {

template <class T>
asio::awaitable<std::expected<T, ChannelError>> Receiver<T>::recv() {
  auto* s = state_.get();
  return base::detail::receive(
      state_, &s->mutex, &s->waiters, [this] { return refill(); },
      [s, this] { return queued_locked(*s); }, [this] { return take_held(); });
}

template <class T>
asio::awaitable<void> Receiver<T>::ready() {
  if (held_pos_ < held_.size()) co_return;
  auto state = state_;
  auto is_ready = [s = state.get(), this] { return queued_locked(*s); };
  {
    std::lock_guard lock(state->mutex);
    base::detail::throw_if_aborted();
    if (is_ready()) co_return;
  }
  co_await base::detail::park_ready(state, &state->mutex, &state->waiters, is_ready);
}

}  // namespace kivo::base::broadcast

namespace kivo::base::watch {

template <class T>
asio::awaitable<std::expected<void, ChannelError>> Receiver<T>::changed() {
  auto* s = state_.get();
  return base::detail::receive(
      state_, &s->mutex, &s->waiters, [this] { return check_locked(); },
      [s, this] { return s->version != seen_ || s->senders == 0; });
}

}  // namespace kivo::base::watch

namespace kivo::base {

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto state = state_;
  {
    std::lock_guard g(state->mutex);
    detail::throw_if_aborted();
    if (!state->locked) {
      state->locked = true;
      co_return Guard(state);
    }
  }
  // Woken means handed the lock; a wake is never refused, so a coroutine
  // cancelled after it still takes the guard and releases it on unwinding.
  co_await detail::park_raw(state, &state->mutex, &state->waiters, [s = state.get()] {
    if (s->locked) return false;
    s->locked = true;
    return true;
  });
  Guard guard(state);
  // Aborted after the hand-off: pass the lock on now rather than when the
  // posted cancellation reaches this task.
  if (detail::running_task_aborted()) {
    guard.unlock();
    detail::throw_aborted();
  }
  co_return guard;
}

}  // namespace kivo::base
