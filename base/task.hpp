#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>

#include "base/channel/wait_list.hpp"

namespace kivo::base {

namespace detail {
struct RuntimeCore;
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

namespace detail {

/// Shared between a task's coroutine, its handles and its runtime.
struct TaskState : std::enable_shared_from_this<TaskState> {
  std::mutex mutex;
  std::condition_variable finished_cv;
  WaitList joiners;
  bool finished = false;
  bool abort_requested = false;
  /// Raised by `abort` at once; the executor shows it to the channels while
  /// the task's handlers run (see `AbortFlag`).
  std::shared_ptr<std::atomic<bool>> abort_flag = std::make_shared<std::atomic<bool>>(false);
  TaskOutcome outcome = TaskOutcome::Completed;
  /// Touched only on `executor` (the task's strand).
  asio::cancellation_signal signal;
  asio::any_io_executor executor;
  std::weak_ptr<RuntimeCore> core;
  /// Position in the runtime's task list, valid while registered.
  std::list<std::shared_ptr<TaskState>>::iterator pos;
  bool registered = false;

  /// Requests cancellation at the task's next suspension point.
  void abort();
  /// Records the end once; wakes every joiner and unregisters from the runtime.
  void finish(TaskOutcome how);
};

}  // namespace detail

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
  asio::awaitable<void> wait() const;

  /// How the task ended; nothing while it runs.
  std::optional<TaskOutcome> outcome() const;

 private:
  std::shared_ptr<detail::TaskState> state_;
};

}  // namespace kivo::base
