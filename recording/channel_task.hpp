#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/awaitable.hpp"
#include "base/cancel.hpp"
#include "recording/clock.hpp"
#include "recording/error.hpp"
#include "recording/frame_channel.hpp"
#include "recording/source.hpp"

namespace kivo::recording {

/// Source errors in a row after which a channel recorder task gives up.
inline constexpr std::uint32_t kMaxConsecutiveRecvErrors = 10;

/// The channel recorder task of one channel: takes frames from `source`,
/// stamps them with the wall clock of `clock` and offers them to the frame
/// channel without waiting (a full channel drops the frame with a warning).
/// Frames that arrive while `paused` is set are discarded. Ends with success
/// when `stop` fires, the source ends or the frame channel closes; fails with
/// the channel-recorder error after ten source errors in a row. Releases the
/// source and its sender before it returns. Target `kivo_recording::recorder`.
/// `clock` must outlive the task.
///
/// A source that pushes (`RecordingSource::push_to`) has each frame stamped
/// and queued on the thread that produced it; the task then only waits for
/// the channel's end or the stop. Any other source is asked frame by frame.
base::Awaitable<RecordingResult<void>> channel_recorder_task(
    std::unique_ptr<RecordingSource> source, FrameSender frame_tx,
    std::shared_ptr<const std::atomic<bool>> paused, base::CancellationToken stop,
    std::uint16_t channel_id, const Clock* clock = &SystemClock::instance());

}  // namespace kivo::recording
