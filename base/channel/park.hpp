#pragma once

#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/redirect_error.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/channel/wait_list.hpp"

/// How a coroutine parks in a `WaitList`: the Asio half of the parking
/// mechanism, for the sources that define coroutine waits (the channels'
/// "base/channel/async.hpp", the cancellation token, task joins).
namespace kivo::base::detail {

/// A hold on the runtime running the calling thread when `context` is that
/// runtime's context; null elsewhere (a plain thread, another context).
std::shared_ptr<void> hold_runtime_of(const asio::execution_context& context) noexcept;

/// A parked coroutine: its completion handler and the executor it resumes on.
/// It holds the runtime whose task it is: the other end of a wait may
/// outlive the runtime, and both the wake (a post) and the handler's
/// destruction (which posts the frame's unwinding) need its context.
template <class Handler, class Executor>
class HandlerWaiter final : public WaitList::Waiter {
 public:
  HandlerWaiter(Handler handler, Executor ex)
      : runtime_(hold_runtime_of(asio::query(ex, asio::execution::context))),
        handler_(std::move(handler)),
        ex_(std::move(ex)) {}

  void resume(std::error_code ec) override {
    asio::post(ex_, [h = std::move(handler_), ec]() mutable { std::move(h)(ec); });
  }

 private:
  // First, so that it goes last.
  std::shared_ptr<void> runtime_;
  Handler handler_;
  Executor ex_;
};

namespace park_detail {

/// Parks the calling coroutine in `list` unless `ready()` (checked under
/// `*mutex`) already holds, completing through `token` with the wake's error
/// code: none once woken, `operation_aborted` when cancelled while still
/// parked or when its task was aborted before it got here (then `ready()` is
/// not even tried). `owner` keeps mutex and list alive for the cancellation
/// handler.
template <class Ready, class Token>
auto initiate(std::shared_ptr<void> owner, std::mutex* mutex, WaitList* list, Ready ready,
              Token token) {
  auto init = [owner = std::move(owner), mutex, list, ready = std::move(ready)](auto handler) mutable {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler);
    // Runs on the task's strand inside its handler, so this is our task.
    const AbortFlag* abort = t_running_task_abort;
    std::unique_lock lock(*mutex);
    const bool aborted = abort != nullptr && raised(*abort);
    if (aborted || ready()) {
      lock.unlock();
      const std::error_code ec = aborted ? asio::error::operation_aborted : std::error_code{};
      asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
      return;
    }
    auto w = std::make_shared<HandlerWaiter<decltype(handler), decltype(ex)>>(std::move(handler),
                                                                              std::move(ex));
    if (abort != nullptr) w->abort = *abort;
    std::weak_ptr<WaitList::Waiter> weak = w;
    list->push(std::move(w));
    if (slot.is_connected()) {
      // Runs on the coroutine's executor, never concurrently with it.
      slot.assign([owner, mutex, list, weak = std::move(weak)](asio::cancellation_type) {
        std::lock_guard guard(*mutex);
        auto waiter = weak.lock();
        if (!waiter || !list->remove(*waiter)) return;
        waiter->resume(asio::error::operation_aborted);
      });
    }
  };
  return asio::async_initiate<Token, void(std::error_code)>(std::move(init), token);
}

}  // namespace park_detail

/// Suspends the calling coroutine in `list` unless `ready()` (checked under
/// `*mutex`) already holds. Completes once woken (even if the coroutine was
/// cancelled after the wake); throws `asio::system_error(operation_aborted)`
/// when cancelled while still parked, or when its task was aborted before it
/// got here (then `ready()` is not even tried). `owner` keeps mutex and list
/// alive for the cancellation handler. Used directly where a wake hands
/// something over (the async mutex); everything else uses `park`.
template <class Ready>
asio::awaitable<void> park_raw(std::shared_ptr<void> owner, std::mutex* mutex, WaitList* list,
                               Ready ready) {
  return park_detail::initiate(std::move(owner), mutex, list, std::move(ready),
                               asio::use_awaitable);
}

/// `park_raw` for waiters that re-check their condition after waking, so
/// nothing is ever handed over by a wake. A coroutine cancelled (or its task
/// aborted) after it was woken does not go on to take anything (it throws
/// `operation_aborted` instead), and passes its wake to the next waiter so
/// none is lost.
template <class Ready>
asio::awaitable<void> park(std::shared_ptr<void> owner, std::mutex* mutex, WaitList* list,
                           Ready ready) {
  co_await park_raw(owner, mutex, list, std::move(ready));
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none || running_task_aborted()) {
    {
      std::lock_guard lock(*mutex);
      list->wake_one();
    }
    throw asio::system_error(asio::error::operation_aborted);
  }
}

/// `park` for waits that only learn that something is ready and take
/// nothing (a receiver's `ready()`): a cancelled wait is a normal outcome,
/// so it returns instead of throwing, and a wake it got but can no longer
/// use passes on to the next waiter. Racing such waits against each other
/// with `||` costs no exception. Only an aborted task still throws
/// `operation_aborted`, so that the task ends.
template <class Ready>
asio::awaitable<void> park_ready(std::shared_ptr<void> owner, std::mutex* mutex, WaitList* list,
                                 Ready ready) {
  std::error_code ec;
  co_await park_detail::initiate(owner, mutex, list, std::move(ready),
                                 asio::redirect_error(asio::use_awaitable, ec));
  const bool aborted = running_task_aborted();
  auto state = co_await asio::this_coro::cancellation_state;
  const bool cancelled = state.cancelled() != asio::cancellation_type::none;
  if (!ec && (aborted || cancelled)) {
    std::lock_guard lock(*mutex);
    list->wake_one();
  }
  if (aborted) throw_aborted();
}

}  // namespace kivo::base::detail
