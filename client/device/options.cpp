/*
 * Turns a disconnect reason into fixed text and supplies the real clock, one shared instance that
 * gives wall time in microseconds and a monotonic time point.
 */
#include "client/device/options.hpp"

#include "client/device/clock.hpp"

namespace kivo::client {

std::string_view display_text(DisconnectReason reason) {
  switch (reason) {
    case DisconnectReason::UserInitiated: return "user initiated";
    case DisconnectReason::HeartbeatTimeout: return "heartbeat timeout";
    case DisconnectReason::TransportError: return "transport error";
    case DisconnectReason::SessionInvalid: return "session invalid";
  }
  // Reached for a value outside the enumerators; the text is then empty.
  return {};
}

namespace {

class SystemClock final : public Clock {
 public:
  std::uint64_t wall_us() const override {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // A system time before 1970 counts as 0, since the cast would turn a negative count into a
    // huge one.
    return us < 0 ? 0 : static_cast<std::uint64_t>(us);
  }
  std::chrono::steady_clock::time_point monotonic() const override {
    return std::chrono::steady_clock::now();
  }
};

}  // namespace

std::shared_ptr<const Clock> system_clock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

}  // namespace kivo::client
