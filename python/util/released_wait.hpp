#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "python/util/shutdown.hpp"

/// Waiting on the SDK, and native work, without holding the interpreter lock:
/// the one way the bindings release it. A Python thread other than the main
/// one that releases it, or comes back, after the module's exit clean-up
/// began waits there for the process to end (`detail::Unlocked`): a daemon
/// thread is ended where it stands, quietly.
namespace kivo::python {

namespace detail {

/// Hands `job` to a blocking thread of the background runtime and waits for
/// it with the interpreter lock released (the caller holds it). On the main
/// thread the lock is taken back every 100 ms to run pending signal
/// handlers; when one raises (Ctrl-C: KeyboardInterrupt) the exception is
/// thrown at once as `py::error_already_set` and `job` runs on to its end by
/// itself. Returns false when the runtime dropped `job` unrun.
bool wait_released(std::move_only_function<void()> job);

/// True on the thread of a single-thread runtime (a callback thread), where
/// the SDK refuses blocking calls: they run in place there, so the refusal
/// stays what it was.
bool on_single_thread_runtime();

/// Raises RuntimeError: the runtime shut down before the work ran.
[[noreturn]] void raise_work_dropped();

template <class R>
struct ReleasedOutcome {
  std::optional<R> value;
  std::exception_ptr error;
};

}  // namespace detail

/// Runs `work` off the interpreter lock and returns its result with the lock
/// held again: convert the arguments first, call this for the SDK wait
/// alone, build the Python result after. Starts as `enter_sdk` says. `work`
/// runs on another thread and may outlive the call (a signal handler may
/// raise meanwhile), so it owns copies of everything it uses and never
/// touches a Python object. An exception `work` throws is rethrown here.
template <class F>
std::invoke_result_t<F&> run_released(F work) {
  using R = std::invoke_result_t<F&>;
  enter_sdk();
  if (detail::on_single_thread_runtime()) return work();
  using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;
  auto out = std::make_shared<detail::ReleasedOutcome<Stored>>();
  const bool ran = detail::wait_released([out, work = std::move(work)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        work();
        out->value.emplace(true);
      } else {
        out->value.emplace(work());
      }
    } catch (...) {
      out->error = std::current_exception();
    }
  });
  if (out->error) std::rethrow_exception(out->error);
  if (!ran || !out->value) detail::raise_work_dropped();
  if constexpr (!std::is_void_v<R>) return std::move(*out->value);
}

/// Runs `work` on this thread with the interpreter lock released and takes
/// the lock back in this function's body, never in a destructor (see
/// `detail::Unlocked::relock`). For work that stays on the calling thread (a
/// solve on the caller's object, file work, a run on a runtime of its own);
/// waits on the SDK use `run_released`. `work` touches no Python object, and
/// what the caller does with the lock back runs no Python code while it
/// holds Python objects: a thread switched out there while the interpreter
/// finalises is ended by a forced unwind, which drops them without the lock.
/// An exception `work` throws is rethrown here.
template <class F>
std::invoke_result_t<F&> run_unlocked(F&& work) {
  using R = std::invoke_result_t<F&>;
  using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;
  std::optional<Stored> value;
  std::exception_ptr error;
  detail::Unlocked unlocked;
  try {
    if constexpr (std::is_void_v<R>) {
      work();
    } else {
      value.emplace(work());
    }
  } catch (...) {
    error = std::current_exception();
  }
  unlocked.relock();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) return std::move(*value);
}

}  // namespace kivo::python
