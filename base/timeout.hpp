#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/multiple_exceptions.hpp>

#include "base/async.hpp"
#include "base/cancel.hpp"
#include "base/race.hpp"
#include "base/runtime.hpp"

namespace kivo::base {

/// What `with_timeout` and `until_cancelled` give back: the task's value, or
/// nothing when it was stopped; for a `void` task, whether it finished.
template <class T>
using UnlessStopped = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

namespace detail {

/// `task` raced against `stop`: its value, or nothing when `stop` finished
/// first, in which case `task` was cancelled at its pending wait.
template <class T>
asio::awaitable<UnlessStopped<T>> unless_stopped(asio::awaitable<T> task,
                                                 asio::awaitable<void> stop) {
  using namespace asio::experimental::awaitable_operators;
  auto race = std::move(task) || std::move(stop);
  std::optional<typename decltype(race)::value_type> raced;
  try {
    raced.emplace(co_await std::move(race));
  } catch (const asio::multiple_exceptions&) {
    // Both sides failed, as when the calling task is aborted: the first
    // cause (operation_aborted then) is what the caller sees.
    std::rethrow_exception(first_cause(std::current_exception()));
  }
  auto& result = *raced;
  if constexpr (std::is_void_v<T>) {
    co_return result.index() == 0;
  } else {
    if (result.index() != 0) co_return std::nullopt;
    co_return std::optional<T>(std::get<0>(std::move(result)));
  }
}

}  // namespace detail

/// Runs `task` with a time limit. Its value, or nothing when `limit` passed
/// first, in which case `task` was cancelled at its pending wait (channel
/// receives keep their item). For `void` tasks: true when it finished in time.
template <class T>
asio::awaitable<UnlessStopped<T>> with_timeout(asio::awaitable<T> task,
                                               std::chrono::steady_clock::duration limit) {
  return detail::unless_stopped(std::move(task), sleep_for(limit));
}

/// Runs `task` until `token` is cancelled, as `with_timeout` runs it until a
/// time limit; a cancel wakes the task's pending wait at once. A token
/// already cancelled gives nothing without starting `task`.
template <class T>
asio::awaitable<UnlessStopped<T>> until_cancelled(asio::awaitable<T> task,
                                                  CancellationToken token) {
  if (token.is_cancelled()) co_return UnlessStopped<T>{};
  auto racing = detail::unless_stopped(std::move(task), token.cancelled());
  co_return co_await std::move(racing);
}

}  // namespace kivo::base
