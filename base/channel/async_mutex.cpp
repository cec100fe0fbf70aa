#include "base/channel/async_mutex.hpp"

#include <asio/awaitable.hpp>

#include "base/channel/park.hpp"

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
