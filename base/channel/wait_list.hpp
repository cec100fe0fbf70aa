#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

/// The one parking mechanism under every channel, the async mutex, the
/// cancellation token and task joins: coroutines and plain threads wait in
/// one FIFO list guarded by the owner's mutex; whoever changes the state
/// wakes them while holding that mutex.
namespace kivo::base::detail {

class WaitList {
 public:
  struct Waiter {
    /// Resumes the waiter: posts a coroutine's handler to its executor or
    /// signals a blocked thread. Called at most once, under the owner's mutex.
    std::move_only_function<void(std::error_code)> resume;
    std::list<std::shared_ptr<Waiter>>::iterator pos;
    bool linked = false;
  };

  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  bool empty() const { return waiters_.empty(); }

  void push(const std::shared_ptr<Waiter>& w) {
    w->pos = waiters_.insert(waiters_.end(), w);
    w->linked = true;
  }

  /// Unlinks `w`; false when it was already woken.
  bool remove(Waiter& w) {
    if (!w.linked) return false;
    w.linked = false;
    waiters_.erase(w.pos);
    return true;
  }

  /// Wakes the oldest waiter; false when none waits.
  bool wake_one(std::error_code ec = {}) {
    if (waiters_.empty()) return false;
    auto w = std::move(waiters_.front());
    waiters_.pop_front();
    w->linked = false;
    auto resume = std::move(w->resume);
    resume(ec);
    return true;
  }

  void wake_all(std::error_code ec = {}) {
    while (wake_one(ec)) {
    }
  }

 private:
  std::list<std::shared_ptr<Waiter>> waiters_;
};

/// Suspends the calling coroutine in `list` unless `ready()` (checked under
/// `*mutex`) already holds. Completes once woken (even if the coroutine was
/// cancelled after the wake); throws `asio::system_error(operation_aborted)`
/// when cancelled while still parked. `owner` keeps mutex and list alive for
/// the cancellation handler. Used directly where a wake hands something over
/// (the async mutex); everything else uses `park`.
template <class Ready>
asio::awaitable<void> park_raw(std::shared_ptr<void> owner, std::mutex* mutex, WaitList* list,
                               Ready ready) {
  auto init = [owner = std::move(owner), mutex, list, ready = std::move(ready)](auto handler) mutable {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler);
    std::unique_lock lock(*mutex);
    if (ready()) {
      lock.unlock();
      asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(std::error_code{}); });
      return;
    }
    auto w = std::make_shared<WaitList::Waiter>();
    w->resume = [h = std::move(handler), ex](std::error_code ec) mutable {
      asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
    };
    list->push(w);
    if (slot.is_connected()) {
      // Runs on the coroutine's executor, never concurrently with it.
      slot.assign([owner, mutex, list, weak = std::weak_ptr<WaitList::Waiter>(w)](
                      asio::cancellation_type) {
        std::lock_guard guard(*mutex);
        auto waiter = weak.lock();
        if (!waiter || !list->remove(*waiter)) return;
        auto resume = std::move(waiter->resume);
        resume(asio::error::operation_aborted);
      });
    }
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      std::move(init), asio::use_awaitable);
}

/// `park_raw` for waiters that re-check their condition after waking, so
/// nothing is ever handed over by a wake. A coroutine cancelled after it was
/// woken does not go on to take anything (it throws `operation_aborted`
/// instead), and passes its wake to the next waiter so none is lost.
template <class Ready>
asio::awaitable<void> park(std::shared_ptr<void> owner, std::mutex* mutex, WaitList* list,
                           Ready ready) {
  co_await park_raw(owner, mutex, list, std::move(ready));
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    {
      std::lock_guard lock(*mutex);
      list->wake_one();
    }
    throw asio::system_error(asio::error::operation_aborted);
  }
}

/// Blocks the calling thread in `list` (lock held on entry and exit) until
/// woken or `deadline`; false on timeout.
inline bool block(std::unique_lock<std::mutex>& lock, WaitList& list,
                  std::optional<std::chrono::steady_clock::time_point> deadline) {
  struct Parked {
    bool woken = false;
    std::condition_variable cv;
  } parked;
  auto w = std::make_shared<WaitList::Waiter>();
  w->resume = [&parked](std::error_code) {
    parked.woken = true;
    parked.cv.notify_one();
  };
  list.push(w);
  if (deadline) {
    parked.cv.wait_until(lock, *deadline, [&] { return parked.woken; });
  } else {
    parked.cv.wait(lock, [&] { return parked.woken; });
  }
  if (!parked.woken) list.remove(*w);
  return parked.woken;
}

/// Deadline for an optional relative timeout.
inline std::optional<std::chrono::steady_clock::time_point> deadline_after(
    std::optional<std::chrono::milliseconds> timeout) {
  if (!timeout) return std::nullopt;
  return std::chrono::steady_clock::now() + *timeout;
}

}  // namespace kivo::base::detail
