#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/awaitable.hpp"
#include "recording/error.hpp"

namespace kivo::recording {

/// The source has no further frames (stream closed or device gone).
struct SourceEnded {
  friend bool operator==(SourceEnded, SourceEnded) = default;
};

/// What one `next_frame` call yields: the frame's compact JSON text, the
/// end, or an error concerning this one frame (the source stays usable).
using NextFrame = std::variant<std::string, SourceEnded, RecordingError>;

/// Where a source that pushes hands its outcomes, on the thread that makes
/// them, one call at a time and in order.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  /// The buffer the next frame's JSON text goes into: empty, keeping its
  /// capacity from the frames before.
  virtual std::string& json_buffer() = 0;
  /// The frame whose JSON text is now in `json_buffer()`.
  virtual void on_frame() = 0;
  /// A frame that could not be delivered.
  virtual void on_error(RecordingError error) = 0;
  /// No frame follows.
  virtual void on_end() = 0;
};

/// One recorded channel's supply of frames, each written as JSON. Owned by
/// its channel recorder task; destroying it releases whatever it subscribed
/// to.
class RecordingSource {
 public:
  virtual ~RecordingSource() = default;

  /// The next frame, waiting for one. One call at a time. Dropping a pending
  /// call (cancelling it) takes nothing from the underlying subscription:
  /// an item is taken, converted and returned in one step.
  virtual base::Awaitable<NextFrame> next_frame() = 0;

  /// The next frame if one is ready now, without waiting; none when the
  /// call would have to wait. Lets a busy channel skip the race against its
  /// stop signal. The default never has one ready.
  virtual std::optional<NextFrame> try_next_frame() { return std::nullopt; }

  /// Hands every frame, error and the end to `sink` from now on, on the
  /// thread that produces them, instead of waiting for `next_frame`: no
  /// thread hand-off per frame. False (and nothing changes) for a source
  /// that only waits to be asked. Frames already queued come first.
  virtual bool push_to(std::shared_ptr<FrameSink> sink) {
    (void)sink;
    return false;
  }
};

}  // namespace kivo::recording
