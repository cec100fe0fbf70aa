#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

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

}  // namespace kivo::base
