#pragma once

#include <utility>

#include <asio/awaitable.hpp>

#include "base/async.hpp"
#include "base/channel/oneshot.hpp"
#include "base/runtime.hpp"
#include "client/error.hpp"

namespace kivo::client::stream {

namespace detail {
template <class T>
asio::awaitable<void> deliver(asio::awaitable<Result<T>> task,
                              base::oneshot::Sender<Result<T>> out) {
  (void)out.send(co_await std::move(task));
}
}  // namespace detail

/// Runs `task` on `rt` for a blocking caller and returns its result. From a
/// plain thread or one of `rt`'s own threads it is driven here
/// (`Runtime::block_on`: a plain wait; in place on a multi-thread worker,
/// which would otherwise wait for a task needing that very worker; refused
/// on a single-thread runtime's own thread). From another runtime's thread
/// it runs as a task of `rt` while this thread waits (in place on a
/// multi-thread worker). `dropped` when `rt` discards the task unfinished.
template <class T>
[[nodiscard]] Result<T> run_on(base::Runtime& rt, asio::awaitable<Result<T>> task,
                               const ClientError& dropped) {
  base::Runtime* current = base::Runtime::current();
  if (current == nullptr || current == &rt) {
    auto done = rt.block_on(std::move(task));
    if (done) return std::move(*done);
    if (done.error() == base::BlockOnError::CurrentThreadRuntime) {
      return std::unexpected(ClientError::current_thread_runtime_not_supported());
    }
    return std::unexpected(dropped);
  }
  // A runtime that discards the task drops the sender with it, which ends
  // the wait.
  auto [tx, rx] = base::oneshot::channel<Result<T>>();
  (void)rt.spawn(detail::deliver(std::move(task), std::move(tx)));
  if (!base::on_single_thread_runtime()) {
    auto waited = current->block_on(rx.recv());
    if (!waited || !*waited) return std::unexpected(dropped);
    return std::move(**waited);
  }
  auto outcome = rx.recv_blocking();
  if (!outcome) return std::unexpected(dropped);
  return std::move(*outcome);
}

}  // namespace kivo::client::stream
