#pragma once

#include <chrono>

#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/async.hpp"

namespace kz {

/// Wakes a coroutine waiting on the same io thread. Both sides run on that
/// thread; other threads post to it first.
class Notify {
 public:
  explicit Notify(const asio::any_io_executor& ex)
      : timer_(ex, asio::steady_timer::time_point::max()) {}

  void notify() {
    pending_ = true;
    timer_.cancel();
  }

  /// Returns once `notify` was called since the last wait.
  asio::awaitable<void> wait() {
    while (!pending_) {
      asio::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    pending_ = false;
  }

 private:
  asio::steady_timer timer_;
  bool pending_ = false;
};

}  // namespace kz
