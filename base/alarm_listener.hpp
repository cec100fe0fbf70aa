#pragma once

#include <cerrno>
#include <cstdint>
#include <expected>
#include <system_error>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fcntl.h>
#include <unistd.h>

#include "base/alarm.hpp"

namespace kivo::base {

/// Hears an `Alarm` in one coroutine on one executor.
class Alarm::Listener {
 public:
  /// A listener on a descriptor of its own (a duplicate of the alarm's
  /// timer), so that closing it closes that one only. An alarm without a
  /// timer gives a listener that never rings; a duplicate that cannot be
  /// made (no descriptor left) or watched is the system's error.
  static std::expected<Listener, std::error_code> open(const Alarm& alarm,
                                                       asio::any_io_executor executor);

  /// Completes when the alarm rings (or rang since the last call);
  /// cancellable. A ring may be spurious after a set raced it: the owner
  /// looks at its deadlines anyway.
  asio::awaitable<void> ring();

 private:
  explicit Listener(asio::posix::stream_descriptor descriptor)
      : descriptor_(std::move(descriptor)) {}

  asio::posix::stream_descriptor descriptor_;
};

inline std::expected<Alarm::Listener, std::error_code> Alarm::Listener::open(
    const Alarm& alarm, asio::any_io_executor executor) {
  asio::posix::stream_descriptor descriptor(std::move(executor));
  if (!alarm.valid()) return Listener(std::move(descriptor));
  const int fd = ::fcntl(alarm.fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  std::error_code ec;
  descriptor.assign(fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(ec);
  }
  return Listener(std::move(descriptor));
}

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
