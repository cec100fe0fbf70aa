#include "base/alarm.hpp"

#include <cstdint>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <sys/timerfd.h>
#include <unistd.h>

#include "base/alarm_listener.hpp"
#include "base/async.hpp"

namespace kivo::base {

Alarm::Alarm() : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {}

Alarm::~Alarm() {
  if (fd_ >= 0) ::close(fd_);
}

void Alarm::set_by(Clock::time_point at) {
  if (fd_ < 0 || at >= at_) return;
  at_ = at;
  // The steady clock is CLOCK_MONOTONIC: its time points are the timer's.
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  itimerspec when{};
  if (ns > 0) {
    when.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    when.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  } else {
    when.it_value.tv_nsec = 1;  // zero would disarm it; long past rings at once
  }
  (void)::timerfd_settime(fd_, TFD_TIMER_ABSTIME, &when, nullptr);
}

Alarm::Listener::Listener(const Alarm& alarm, asio::any_io_executor executor)
    // A descriptor of its own (the same timer): it closes that one only.
    : descriptor_(std::move(executor), alarm.valid() ? ::dup(alarm.fd_) : -1) {}

asio::awaitable<void> Alarm::Listener::ring() {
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
