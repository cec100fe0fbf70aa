#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/awaitable.hpp"
#include "base/channel/wait_list.hpp"

namespace kivo::base {

/// A mutex for coroutines: waiting suspends instead of blocking the thread,
/// waiters get the lock in arrival order (it is handed to the oldest waiter
/// on unlock), and a waiter cancelled before it got the lock leaves the
/// queue. May be held across `co_await`. Thread-safe. `lock` is defined in
/// "base/channel/async.hpp".
class AsyncMutex {
  struct State {
    std::mutex mutex;
    bool locked = false;
    detail::WaitList waiters;

    void unlock() {
      std::lock_guard g(mutex);
      // Hand-off: stays locked when a waiter takes it over.
      if (!waiters.wake_one()) locked = false;
    }
  };

 public:
  /// Ownership of the lock; unlocks when destroyed or on `unlock()`.
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    void unlock() {
      if (auto s = std::move(state_)) s->unlock();
    }
    bool owns_lock() const { return state_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex() : state_(std::make_shared<State>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  /// Waits for the lock (FIFO). Cancelling the wait, or aborting the task,
  /// removes this waiter; an aborted task never takes the lock.
  inline Awaitable<Guard> lock();

  /// The lock if it is free now.
  std::optional<Guard> try_lock() {
    std::lock_guard g(state_->mutex);
    if (state_->locked) return std::nullopt;
    state_->locked = true;
    return Guard(state_);
  }

  /// Blocks the calling thread until it holds the lock (plain threads only).
  Guard lock_blocking() {
    std::unique_lock g(state_->mutex);
    if (!state_->locked) {
      state_->locked = true;
    } else {
      (void)detail::block(g, state_->waiters, std::nullopt);  // woken = handed the lock
    }
    return Guard(state_);
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kivo::base
