#pragma once

#include <chrono>

namespace kivo::base {

/// A one-shot alarm on the steady clock that any thread may set without
/// waking anybody: the kernel keeps the time (a timerfd) and one coroutine
/// listens for it. Setting a time earlier than the one set moves the alarm
/// forward; a later one leaves it alone. So a thread that starts something
/// with a deadline sets the alarm in passing, and the thread that handles
/// deadlines sleeps until the earliest one, with no hand-off between them.
///
/// Not thread-safe by itself: its owner calls `set_by` and `rung` under the
/// lock that guards what the deadlines belong to, so that after a ring the
/// listener's owner sees every deadline set before it reads its own state.
class Alarm {
 public:
  using Clock = std::chrono::steady_clock;

  /// Unset. Without a timer from the system (`valid` false) setting it does
  /// nothing and a listener never hears it; its owner must then look for
  /// deadlines on its own.
  Alarm();
  ~Alarm();
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  bool valid() const { return fd_ >= 0; }
  /// Rings at `at` at the latest: moves the alarm forward when it is unset
  /// or set later. A time already past rings at once.
  void set_by(Clock::time_point at);
  /// Marks it unset, as after a ring: call before setting the next time.
  void rung() { at_ = Clock::time_point::max(); }

  /// Hears the alarm in one coroutine on one executor; defined in
  /// "base/alarm_listener.hpp".
  class Listener;

 private:
  int fd_ = -1;
  Clock::time_point at_ = Clock::time_point::max();
};

}  // namespace kivo::base
