#pragma once

#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/awaitable.hpp"
#include "base/channel/oneshot.hpp"
#include "base/runtime.hpp"
#include "base/task.hpp"

namespace kivo::recording {

/// How a recording task ended: the value its body returned, or the text of
/// the exception that escaped it (its "panic").
template <class T>
using TaskEnd = std::expected<T, std::string>;

/// Text of a task that ended without reporting (aborted before its first
/// step, or its runtime shut down).
inline constexpr std::string_view kTaskCancelledText = "task was cancelled";

/// One task of a recording: spawned on a runtime, its body's result or
/// failure text carried back through a oneshot caught at the task's edge
/// (`base::Runtime::spawn` drops a task's value and keeps no failure text).
/// Move-only; `wait` is called at most once, from a source that includes
/// "base/channel/async.hpp".
template <class T>
class RecordingTask {
 public:
  /// Spawns `body` on `runtime`.
  static RecordingTask spawn(base::Runtime& runtime, base::Awaitable<T> body) {
    auto [tx, rx] = base::oneshot::channel<TaskEnd<T>>();
    auto handle = runtime.spawn(run(std::move(body), std::move(tx)));
    return RecordingTask(std::move(handle), std::move(rx));
  }

  /// Waits until the task has ended and gives how. The body's frame, and
  /// everything it owned, is gone by then.
  base::Awaitable<TaskEnd<T>> wait() {
    auto end = co_await end_.recv();
    co_await base::through<T>(handle_).wait();
    if (!end) co_return std::unexpected(std::string(kTaskCancelledText));
    co_return std::move(*end);
  }

  const base::TaskHandle& handle() const { return handle_; }

 private:
  RecordingTask(base::TaskHandle handle, base::oneshot::Receiver<TaskEnd<T>> end)
      : handle_(std::move(handle)), end_(std::move(end)) {}

  static base::AwaitableIn<void, T> run(base::Awaitable<T> body,
                                        base::oneshot::Sender<TaskEnd<T>> tx) {
    TaskEnd<T> end;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(body);
      } else {
        end = co_await std::move(body);
      }
    } catch (const std::exception& e) {
      end = std::unexpected(std::string(e.what()));
    } catch (...) {
      end = std::unexpected(std::string("unknown exception"));
    }
    (void)tx.send(std::move(end));
  }

  base::TaskHandle handle_;
  base::oneshot::Receiver<TaskEnd<T>> end_;
};

}  // namespace kivo::recording
