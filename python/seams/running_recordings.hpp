#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "base/channel/async_mutex.hpp"
#include "base/channel/oneshot.hpp"
#include "python/util/shutdown.hpp"
#include "recording/handle.hpp"

/// The recordings Python started, so that none is left without its end: a
/// handle dropped without `stop`, `disconnect_all` and the interpreter's
/// exit each finish a running recording by its stop (what is queued is
/// written, then the summary and footer) before its channels end.
namespace kivo::python {

using StopResult = recording::RecordingResult<recording::RecordingSummary>;

/// The slot of one recording's handle, shared by the Python handle and its
/// pending operations (made shared, then listed for the exit by
/// `list_for_exit`); used from any thread. Its mutex serialises pause,
/// resume and the take of a stop in arrival order. Dropped while it still
/// holds the handle (the Python handle went without `stop`), it finishes the
/// recording by `spawn_stop`.
struct RecordingSlot : EndsAtExit {
  explicit RecordingSlot(recording::RecordingHandle h) : handle(std::move(h)) {}
  ~RecordingSlot() override;
  RecordingSlot(const RecordingSlot&) = delete;
  RecordingSlot& operator=(const RecordingSlot&) = delete;

  base::AsyncMutex mutex;
  /// Guarded by `mutex`; none once a stop took it.
  std::optional<recording::RecordingHandle> handle;
  /// Guarded by `mutex`: the result of the stop `finish_recordings` ran,
  /// for the handle's own `stop` to collect once.
  std::optional<base::oneshot::Receiver<StopResult>> finished;
};

/// Runs `handle`'s stop on the bridge runtime as a task of its own, so that
/// a caller who stops waiting abandons the result, never a half-done stop;
/// counted until it ended. The result comes on the receiver (none: the
/// runtime ended the task).
base::oneshot::Receiver<StopResult> spawn_stop(recording::RecordingHandle handle);

/// How long `disconnect_all` and the exit wait for recordings to finish.
inline constexpr std::chrono::seconds kFinishBound{5};

/// Stops every recording listed for the exit whose handle is still in its
/// slot (its result left in the slot's `finished`), then waits, with the
/// interpreter lock released, until every stop under way (these and any
/// other) ended, at most `bound`. Its callers refuse a process forked after
/// the SDK started, where the recordings are the parent's. Interpreter lock
/// held.
void finish_recordings(std::chrono::milliseconds bound = kFinishBound);

}  // namespace kivo::python
