#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/core.h>

#include "base/awaitable.hpp"
#include "base/task.hpp"
#include "base/text_formatter.hpp"
#include "base/try_make.hpp"

namespace kivo::base {

/// Why `block_on` gave no value.
enum class BlockOnError : std::uint8_t {
  /// Called on a single-thread runtime's thread, which would deadlock.
  CurrentThreadRuntime,
  /// The task was aborted (runtime shut down) before it returned.
  Aborted,
  /// An exception escaped the task (logged, target `kivo_base::runtime`).
  Failed,
  /// The runtime's threads are in the process this one was forked from.
  Inherited,
};

/// Display text of a `BlockOnError`.
std::string block_on_error_text(BlockOnError error);

enum class RuntimeFlavor : std::uint8_t { MultiThread, SingleThread };

/// Why `spawn_blocking` gave no value.
struct BlockingError {
  using IsDisplayError = void;
  /// What the work threw ("unknown exception" when it was no `std::exception`),
  /// or "blocking pool shut down" when the work never ran.
  std::string text;
  std::string message() const { return text; }
  /// The work was dropped unrun: its runtime shut down, or is one a forked
  /// child inherited.
  static BlockingError shut_down() { return {"blocking pool shut down"}; }
};

/// Most threads one runtime runs blocking work on at once; more work waits.
inline constexpr std::size_t kMaxBlockingThreads = 64;
/// How long an idle blocking thread waits for work before it ends.
inline constexpr std::chrono::seconds kBlockingKeepAlive{10};

namespace detail {
struct RuntimeCore;
class BlockingSection;
template <class T>
AwaitableIn<void, T> store_result(Awaitable<T> task, std::shared_ptr<std::optional<T>> out) {
  out->emplace(co_await std::move(task));
}
template <class T>
AwaitableIn<void, T> discard(Awaitable<T> task) {
  (void)co_await std::move(task);
}
}  // namespace detail

/// An Asio `io_context` and the threads that run it. Every task runs on a
/// strand of its own (where one thread runs everything, that thread is the
/// strand), so a task never runs on two threads at once and can be aborted
/// from any thread.
///
/// Flavours: multi-thread (N workers), single-thread (one own thread) and
/// current-thread (no thread; driven by the caller inside `block_on`).
/// Destroying the runtime shuts it down; destroy it only after its users
/// are done with it.
///
/// `spawn_blocking` is defined in "base/async.hpp"; whoever passes a
/// coroutine to `spawn` or `block_on` includes Asio's coroutine header.
class Runtime {
 public:
  /// `workers` threads (0: one per core), each named `thread_name` cut to 15 bytes.
  static std::unique_ptr<Runtime> multi_thread(std::string_view thread_name,
                                               std::size_t workers = 0);
  /// One own thread named `thread_name`.
  static std::unique_ptr<Runtime> single_thread(std::string_view thread_name);
  /// No thread: tasks run while a caller is inside `block_on`.
  static std::unique_ptr<Runtime> current_thread();

  /// The runtime whose thread calls this (also inside `block_on` of a
  /// current-thread runtime); null on any other thread.
  static Runtime* current();

  /// Process-wide multi-thread runtime (threads "kivo-background") for
  /// blocking calls made outside any runtime. Created on first use and never
  /// destroyed, so it is usable until the process exits.
  static Runtime& background();

  /// Process-wide single-thread runtime (thread "kivo-io") for I/O work that
  /// never blocks: socket reads and the protocol tasks around them, shared
  /// by every connection that lives on it. With one thread nothing is handed
  /// from thread to thread: a datagram, a timer or a wake from another
  /// thread is handled by the thread that waited for it. Created on first
  /// use and never destroyed; `block_on` fails on its thread.
  static Runtime& io();

  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  RuntimeFlavor flavor() const;
  bool is_multi_thread() const { return flavor() == RuntimeFlavor::MultiThread; }

  /// True in a process forked from the one that made this runtime, where
  /// its threads do not run: there it refuses all work (`spawn` gives an
  /// aborted handle, `block_on` fails with `Inherited`, posted and blocking
  /// work is dropped unrun), `shutdown` does nothing and destroying it
  /// leaves its state as the fork found it.
  bool inherited() const;

  /// For timers and sockets. Completion handlers of a task's operations run
  /// on the task's strand, whatever executor the object was built with.
  asio::io_context& context();
  asio::any_io_executor executor();

  /// Runs `job` on one of this runtime's threads (never in place), outside
  /// any task; dropped unrun once the runtime has stopped.
  void post(std::move_only_function<void()> job);

  /// Starts `task`; its result is dropped. An exception escaping it is
  /// caught and logged at error level (target `kivo_base::runtime`). After
  /// `shutdown` the task is aborted at once.
  template <class T>
  TaskHandle spawn(Awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
      return spawn_void(std::move(task));
    } else {
      return spawn_void(detail::discard(std::move(task)));
    }
  }

  /// Runs `task` on this runtime and waits for its result:
  /// - on a single-thread or current-thread runtime's thread (this one or
  ///   another): fails with `CurrentThreadRuntime`, as waiting there would
  ///   stall the very thread that must run the task;
  /// - on a multi-thread runtime's worker: runs in place; that runtime
  ///   starts a stand-in worker while this one waits, so its other tasks
  ///   (including the one waited for) keep running;
  /// - on a current-thread runtime from a plain thread: the caller drives it
  ///   until `task` returns (one caller at a time);
  /// - elsewhere: plain wait.
  template <class T>
  std::expected<T, BlockOnError> block_on(Awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
      return block_on_void(std::move(task));
    } else {
      auto out = std::make_shared<std::optional<T>>();
      auto done = block_on_void(detail::store_result(std::move(task), out));
      if (!done) return std::unexpected(done.error());
      return std::move(**out);
    }
  }

  /// Runs `work` on one of this runtime's blocking threads and completes with
  /// its result; an exception thrown by `work` is the error. Threads start on
  /// demand, at most `kMaxBlockingThreads` (further work waits for one) and
  /// end after `kBlockingKeepAlive` without work; they carry the runtime's
  /// thread name and belong to no runtime (`current()` is null there).
  /// Cancelling the wait does not stop `work`: it runs to its end and its
  /// result is dropped on that thread. Work not started by `shutdown` never
  /// runs. Only the first step uses `this`. Work still running when the
  /// runtime goes keeps its context (not its threads) until it ends, so that
  /// its wake has somewhere to land.
  /// In a coroutine, make the awaitable in a statement of its own and then
  /// `co_await std::move(it)`: g++ 12 copies a temporary closure that lives
  /// across the `co_await` byte for byte, which corrupts captured strings.
  template <class F>
  inline Awaitable<std::expected<std::invoke_result_t<F&>, BlockingError>> spawn_blocking(F work);

  /// Aborts every task, waits up to `grace` for them to end, stops the
  /// context and joins the threads; drops blocking work not yet started and
  /// waits for running work up to the same `grace`. Idempotent. Called from one of this
  /// runtime's own threads it only aborts and stops; the threads end on
  /// their own once their current handler returns.
  void shutdown(std::chrono::milliseconds grace = std::chrono::seconds(2));

 private:
  friend class detail::BlockingSection;
  explicit Runtime(std::shared_ptr<detail::RuntimeCore> core);
  TaskHandle spawn_void(Awaitable<void> task);
  std::expected<void, BlockOnError> block_on_void(Awaitable<void> task);
  /// Queues `job` for a blocking thread; after shutdown drops it unrun.
  void submit_blocking(std::move_only_function<void()> job);

  std::shared_ptr<detail::RuntimeCore> core_;
};

/// A process-wide runtime, made by the first call that can have it and never
/// destroyed: its tasks may run until the process exits. Whatever posts to
/// it from a thread or a destructor takes `made()`, and the call that set
/// that work up made the runtime first (`try_get`), where its refusal is
/// that call's error. Thread-safe.
class SharedRuntime {
 public:
  using Make = std::unique_ptr<Runtime> (*)();
  constexpr explicit SharedRuntime(Make make) noexcept : make_(make) {}
  SharedRuntime(const SharedRuntime&) = delete;
  SharedRuntime& operator=(const SharedRuntime&) = delete;

  /// The runtime, made now when no call made it yet; the system's refusal
  /// (no descriptor or thread left) is thrown as `std::system_error`, and a
  /// later call tries again.
  Runtime& get();
  /// `get` with the refusal as the error.
  [[nodiscard]] std::expected<Runtime*, MakeError> try_get() {
    return try_make([this] { return &get(); });
  }
  /// The runtime once a call made it; null before.
  Runtime* made() const noexcept { return runtime_.load(std::memory_order_acquire); }

 private:
  Make make_;
  std::mutex mutex_;
  std::atomic<Runtime*> runtime_{nullptr};
};

/// True on the thread of a single-thread or current-thread runtime (a
/// subscription callback's, or inside a current-thread runtime's `block_on`):
/// a wait there for that runtime's own work would stall the one thread that
/// must do it, so blocking calls refuse there or hand their work elsewhere.
bool on_single_thread_runtime();

/// Destroys `runtime` on a thread made for it and returns at once: for a
/// runtime let go on a runtime's thread, which must not wait for its threads
/// (or be one). With no thread left it is left to the process's end.
void destroy_elsewhere(std::unique_ptr<Runtime> runtime) noexcept;

/// `block_on` on the calling thread's runtime when it is a multi-thread one
/// (runs in place), `CurrentThreadRuntime` on a single-thread runtime's
/// thread, else on `Runtime::background()`.
template <class T>
std::expected<T, BlockOnError> block_on(Awaitable<T> task) {
  Runtime* rt = Runtime::current();
  return (rt ? *rt : Runtime::background()).block_on(std::move(task));
}

/// `spawn_blocking` on the calling thread's runtime, else on
/// `Runtime::background()`.
template <class F>
inline Awaitable<std::expected<std::invoke_result_t<F&>, BlockingError>> spawn_blocking(F work);

/// Suspends the calling coroutine for `duration` (cancellable).
Awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

}  // namespace kivo::base

template <>
struct fmt::formatter<kivo::base::BlockOnError> : kivo::base::TextFormatter {
  auto format(kivo::base::BlockOnError e, fmt::format_context& ctx) const {
    return write(kivo::base::block_on_error_text(e), ctx);
  }
};

template <>
struct fmt::formatter<kivo::base::JoinError> : kivo::base::TextFormatter {
  auto format(kivo::base::JoinError e, fmt::format_context& ctx) const {
    return write(kivo::base::join_error_text(e), ctx);
  }
};
