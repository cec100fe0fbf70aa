#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "base/result.hpp"

namespace kivo::base {

/// Why a channel operation did not deliver a value.
enum class ChannelErrorKind : std::uint8_t {
  /// The other side is gone (every sender, or the receiver); for receivers only
  /// once everything buffered has been taken. A oneshot whose sender was
  /// dropped unsent reads as this too.
  Closed,
  /// No room (`try_send` on a full bounded queue).
  Full,
  /// Nothing waiting (`try_recv`).
  Empty,
  /// A blocking wait ran out of time.
  Timeout,
  /// A broadcast receiver fell behind; `lagged()` items were overwritten.
  Lagged,
};

/// Error of every channel in base/channel/. Texts: "channel closed",
/// "channel full", "channel empty", "timed out waiting on channel",
/// "channel lagged by {n}".
class ChannelError {
 public:
  using IsDisplayError = void;

  static ChannelError closed() { return ChannelError(ChannelErrorKind::Closed); }
  static ChannelError full() { return ChannelError(ChannelErrorKind::Full); }
  static ChannelError empty() { return ChannelError(ChannelErrorKind::Empty); }
  static ChannelError timeout() { return ChannelError(ChannelErrorKind::Timeout); }
  static ChannelError lagged(std::uint64_t n) { return ChannelError(ChannelErrorKind::Lagged, n); }

  ChannelErrorKind kind() const { return kind_; }
  /// Items lost by a lagging broadcast receiver (0 for other kinds).
  std::uint64_t lagged() const { return lagged_; }
  bool is_closed() const { return kind_ == ChannelErrorKind::Closed; }

  std::string message() const {
    switch (kind_) {
      case ChannelErrorKind::Closed:
        return "channel closed";
      case ChannelErrorKind::Full:
        return "channel full";
      case ChannelErrorKind::Empty:
        return "channel empty";
      case ChannelErrorKind::Timeout:
        return "timed out waiting on channel";
      case ChannelErrorKind::Lagged:
        return fmt::format("channel lagged by {}", lagged_);
    }
    return {};
  }

  friend bool operator==(const ChannelError&, const ChannelError&) = default;

 private:
  explicit ChannelError(ChannelErrorKind kind, std::uint64_t lagged = 0)
      : kind_(kind), lagged_(lagged) {}

  ChannelErrorKind kind_;
  std::uint64_t lagged_;
};

/// A send that failed hands the value back, so nothing is lost silently.
template <class T>
struct SendError {
  using IsDisplayError = void;

  ChannelError error;
  T value;

  ChannelErrorKind kind() const { return error.kind(); }
  std::string message() const { return error.message(); }
};

}  // namespace kivo::base
