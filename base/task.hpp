#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/awaitable.hpp"

namespace kivo::base {

namespace detail {
struct TaskState;
}

/// How a spawned task ended.
enum class TaskOutcome : std::uint8_t {
  /// The coroutine returned.
  Completed,
  /// It was aborted (`TaskHandle::abort` or runtime shutdown).
  Aborted,
  /// An exception escaped it; it was caught and logged.
  Failed,
};

/// Error of `TaskHandle::join`. Text: "task join timed out".
enum class JoinError : std::uint8_t { Timeout };

/// Display text of a `JoinError`.
std::string join_error_text(JoinError error);

/// Handle of a task started with `Runtime::spawn`. Dropping it detaches the
/// task (it keeps running). Copies refer to the same task. All members may
/// be called from any thread.
class TaskHandle {
 public:
  /// An empty handle: finished, abort does nothing.
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

  /// Stops the coroutine at its next suspension point: the pending wait
  /// (timer, socket, channel, ...) is cancelled and the next `co_await`
  /// throws `operation_aborted`. No effect once finished.
  void abort() const;

  /// True once the coroutine has ended and its frame is gone.
  bool is_finished() const;

  /// Waits until the task ended, at most `timeout` when given. Safe on a
  /// multi-thread runtime's worker (the runtime adds a thread meanwhile);
  /// on a single-thread runtime's own thread use `wait()` instead.
  [[nodiscard]] std::expected<void, JoinError> join(
      std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;

  /// Waits asynchronously until the task ended.
  Awaitable<void> wait() const;

  /// How the task ended; nothing while it runs.
  std::optional<TaskOutcome> outcome() const;

 private:
  std::shared_ptr<detail::TaskState> state_;
};

}  // namespace kivo::base
