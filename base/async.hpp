#pragma once

#include <exception>
#include <expected>
#include <functional>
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

}  // namespace detail

template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F&>, BlockingError>> Runtime::spawn_blocking(
    F work) {
  using R = std::invoke_result_t<F&>;
  auto [tx, rx] = oneshot::channel<std::expected<R, BlockingError>>();
  submit_blocking([work = std::move(work), tx = std::move(tx)]() mutable {
    (void)tx.send(detail::run_blocking_work<R>(work));
  });
  auto out = co_await rx.recv();
  if (!out) co_return std::unexpected(BlockingError::shut_down());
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
