#include "base/alarm.hpp"

#include <cstdint>

#include <sys/timerfd.h>
#include <unistd.h>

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

}  // namespace kivo::base
