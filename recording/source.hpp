#pragma once

#include <optional>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "recording/error.hpp"

namespace kivo::recording {

/// The source has no further frames (stream closed or device gone).
struct SourceEnded {
  friend bool operator==(SourceEnded, SourceEnded) = default;
};

/// What one `next_frame` call yields: the frame's compact JSON text, the
/// end, or an error concerning this one frame (the source stays usable).
using NextFrame = std::variant<std::string, SourceEnded, RecordingError>;

/// One recorded channel's supply of frames, each already written as JSON.
/// Owned by its channel recorder task; destroying it releases whatever it
/// subscribed to.
class RecordingSource {
 public:
  virtual ~RecordingSource() = default;

  /// The next frame, waiting for one. One call at a time. Dropping a pending
  /// call (cancelling it) takes nothing from the underlying subscription:
  /// an item is taken, converted and returned in one step.
  virtual asio::awaitable<NextFrame> next_frame() = 0;

  /// The next frame if one is ready now, without waiting; none when the
  /// call would have to wait. Lets a busy channel skip the race against its
  /// stop signal. The default never has one ready.
  virtual std::optional<NextFrame> try_next_frame() { return std::nullopt; }
};

}  // namespace kivo::recording
