#pragma once

#include <cstdint>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <unistd.h>

#include "base/alarm.hpp"

namespace kivo::base {

/// Hears an `Alarm` in one coroutine on one executor.
class Alarm::Listener {
 public:
  Listener(const Alarm& alarm, asio::any_io_executor executor);
  /// Completes when the alarm rings (or rang since the last call);
  /// cancellable. A ring may be spurious after a set raced it: the owner
  /// looks at its deadlines anyway.
  asio::awaitable<void> ring();

 private:
  asio::posix::stream_descriptor descriptor_;
};

inline Alarm::Listener::Listener(const Alarm& alarm, asio::any_io_executor executor)
    // A descriptor of its own (the same timer): it closes that one only.
    : descriptor_(std::move(executor), alarm.valid() ? ::dup(alarm.fd_) : -1) {}

inline asio::awaitable<void> Alarm::Listener::ring() {
  if (!descriptor_.is_open()) {
    // No timer: it never rings. Wait until cancelled.
    asio::steady_timer never(descriptor_.get_executor(), Clock::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
    co_return;
  }
  co_await descriptor_.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
  std::uint64_t expirations = 0;
  // Set again since it turned readable, it may hold nothing: a ring all the same.
  (void)::read(descriptor_.native_handle(), &expirations, sizeof expirations);
}

}  // namespace kivo::base
