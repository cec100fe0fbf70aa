#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "python/util/fork_guard.hpp"

/// Waiting on the SDK, and native work, without holding the interpreter lock:
/// the one way the bindings release it.
namespace kivo::python {

namespace detail {

/// Hands `job` to a blocking thread of the background runtime and waits for
/// it with the interpreter lock released (the caller holds it). Every 100 ms
/// the lock is taken back briefly to run pending signal handlers; when one
/// raises (Ctrl-C: KeyboardInterrupt) the exception is thrown at once as
/// `py::error_already_set` and `job` runs on to its end by itself. Returns
/// false when the runtime dropped `job` unrun.
bool wait_released(std::move_only_function<void()> job);

/// True on the thread of a single-thread runtime (a callback thread), where
/// the SDK refuses blocking calls: they run in place there, so the refusal
/// stays what it was.
bool on_single_thread_runtime();

/// Raises RuntimeError: the runtime shut down before the work ran.
[[noreturn]] void raise_work_dropped();

/// Gives the interpreter lock up (the caller holds it); returns what
/// `retake_lock` needs.
void* release_lock();

/// Takes the lock back. Never call it from a destructor: once the
/// interpreter finalises, CPython ends a thread that takes the lock by a
/// forced unwind, which a destructor (noexcept) turns into std::terminate.
void retake_lock(void* state);

template <class R>
struct ReleasedOutcome {
  std::optional<R> value;
  std::exception_ptr error;
};

}  // namespace detail

/// Runs `work` off the interpreter lock and returns its result with the lock
/// held again: convert the arguments first, call this for the SDK wait
/// alone, build the Python result after. Refused in a process forked after
/// the SDK started (`refuse_if_forked`). `work` runs on another thread and
/// may outlive the call (a signal handler may raise meanwhile), so it owns
/// copies of everything it uses and never touches a Python object. An
/// exception `work` throws is rethrown here.
template <class F>
std::invoke_result_t<F&> run_released(F work) {
  using R = std::invoke_result_t<F&>;
  refuse_if_forked();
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
/// `retake_lock`): a daemon thread that comes back while the interpreter
/// finalises ends quietly. For work that stays on the calling thread (a
/// solve on the caller's object, file work, a run on a runtime of its own);
/// waits on the SDK use `run_released`. `work` touches no Python object, and
/// the caller drops the Python objects it made before calling this: the
/// forced unwind that may end the thread on its way back runs their
/// destructors without the lock. An exception `work` throws is rethrown here.
template <class F>
std::invoke_result_t<F&> run_unlocked(F&& work) {
  using R = std::invoke_result_t<F&>;
  using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;
  std::optional<Stored> value;
  std::exception_ptr error;
  void* state = detail::release_lock();
  try {
    if constexpr (std::is_void_v<R>) {
      work();
    } else {
      value.emplace(work());
    }
  } catch (...) {
    error = std::current_exception();
  }
  detail::retake_lock(state);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) return std::move(*value);
}

}  // namespace kivo::python
