#pragma once

#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/cancel.hpp"
#include "base/channel/async.hpp"
#include "base/channel/oneshot.hpp"
#include "base/channel/park.hpp"
#include "base/runtime.hpp"

/// Base's coroutine operations, for the sources that await, spawn or block
/// on coroutines: `spawn_blocking` and the cancellation token's wait here,
/// the channels' operations through "base/channel/async.hpp", and Asio's
/// coroutine type. Headers declare
/// coroutines with `base::Awaitable` ("base/awaitable.hpp") instead.
namespace kivo::base {

namespace detail {

template <class R, class F>
std::expected<R, BlockingError> run_blocking_work(F& work) noexcept {
  try {
    if constexpr (std::is_void_v<R>) {
      work();
      return {};
    } else {
      return work();
    }
  } catch (const std::exception& e) {
    return std::unexpected(BlockingError{e.what()});
  } catch (...) {
    return std::unexpected(BlockingError{"unknown exception"});
  }
}

template <class Job>
asio::awaitable<void> on_background_blocking_thread(Job job) {
  // Made apart from the co_await: see `Runtime::spawn_blocking`.
  auto waiting = Runtime::background().spawn_blocking(std::move(job));
  (void)co_await std::move(waiting);
}

}  // namespace detail

/// Starts `job` on a blocking thread of `Runtime::background()` and returns at
/// once; `job` is dropped unrun if the runtime has shut down.
template <class Job>
void start_on_background_blocking_thread(Job job) {
  (void)Runtime::background().spawn(detail::on_background_blocking_thread(std::move(job)));
}

/// Runs `work` and returns its result: in place, except on the thread of a
/// single-thread runtime (a subscription callback's), where waiting would
/// stall the thread that runs that runtime's work. There `work` runs on a
/// blocking thread of `Runtime::background()` while the caller waits: for
/// work that must be done whole wherever it is called from. `work` must not
/// need the caller's runtime; an exception it throws is rethrown here.
template <class F>
std::invoke_result_t<F&> run_where_it_may_wait(F work) {
  using R = std::invoke_result_t<F&>;
  const Runtime* current = Runtime::current();
  if (current == nullptr || current->is_multi_thread()) return work();
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(work));
  auto result = task->get_future();
  start_on_background_blocking_thread([task] { (*task)(); });
  return result.get();
}

template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F&>, BlockingError>> Runtime::spawn_blocking(
    F work) {
  using R = std::invoke_result_t<F&>;
  auto [tx, rx] = oneshot::channel<std::expected<R, BlockingError>>();
  submit_blocking([work = std::move(work), tx = std::move(tx)]() mutable {
    (void)tx.send(detail::run_blocking_work<R>(work));
  });
  auto out = co_await rx.recv();
  if (!out) co_return std::unexpected(BlockingError{"blocking pool shut down"});
  co_return std::move(*out);
}

template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F&>, BlockingError>> spawn_blocking(F work) {
  Runtime* rt = Runtime::current();
  return (rt ? *rt : Runtime::background()).spawn_blocking(std::move(work));
}

asio::awaitable<void> CancellationToken::cancelled() const {
  auto node = node_;
  co_await detail::park(node, &node->mutex, &node->waiters,
                        [n = node.get()] { return n->cancelled; });
}

}  // namespace kivo::base
