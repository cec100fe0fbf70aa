#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <vector>

#include "base/awaitable.hpp"
#include "base/channel/mpsc.hpp"
#include "sdk/telemetry/capture_event.hpp"

/// The queue writer: turns channel events into queue files in batches.
/// Log target `kivo_sdk::telemetry::queue`.
namespace kivo::sdk::telemetry::queue {

/// Events that make the writer write at once.
inline constexpr std::size_t kFlushThreshold = 50;
/// Events kept in memory while writing fails...
inline constexpr std::size_t kFailedCap = 250;
/// ...and the newest kept once that many are exceeded.
inline constexpr std::size_t kFailedKeep = 50;

/// The wall clock (queue file names, timestamps, file ages).
using Clock = std::function<std::chrono::system_clock::time_point()>;

/// One write attempt: writes `pending` as one queue file and empties it; on
/// failure keeps it (only the newest `kFailedKeep` once it holds more than
/// `kFailedCap`) for the next attempt.
void flush_pending(const std::filesystem::path& dir, std::vector<CaptureEvent>& pending,
                   std::chrono::system_clock::time_point now);

/// Collects events and flushes at `kFlushThreshold` events and every
/// `interval` (the first flush one interval after the start); once every
/// sender is gone, flushes once more and returns.
base::Awaitable<void> writer_loop(base::mpsc::Receiver<CaptureEvent> receiver,
                                  std::filesystem::path dir, std::chrono::milliseconds interval,
                                  Clock now);

}  // namespace kivo::sdk::telemetry::queue
