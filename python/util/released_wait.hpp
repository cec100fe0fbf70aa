#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/hand_off.hpp"
#include "python/util/fork_guard.hpp"

/// Waiting on the SDK, and native work, without holding the interpreter lock:
/// the one way the bindings release it.
namespace kivo::python {

namespace detail {

/// Waits with the interpreter lock released (the caller holds it) until
/// `ended(timeout)` says the work ended. Every 100 ms the lock is taken back
/// briefly to run pending signal handlers; when one raises (Ctrl-C:
/// KeyboardInterrupt) the exception is thrown at once as
/// `py::error_already_set`, and the work runs on to its end by itself.
void wait_released(const std::function<bool(std::chrono::milliseconds)>& ended);

/// Raises RuntimeError: the runtime shut down before the work ran.
[[noreturn]] void raise_work_dropped();

/// Gives the interpreter lock up (the caller holds it); returns what
/// `retake_lock` needs.
void* release_lock();

/// Takes the lock back. Never call it from a destructor: once the
/// interpreter finalises, CPython ends a thread that takes the lock by a
/// forced unwind, which a destructor (noexcept) turns into std::terminate.
void retake_lock(void* state);

}  // namespace detail

/// Runs `work` off the interpreter lock and returns its result with the lock
/// held again: convert the arguments first, call this for the SDK wait
/// alone, build the Python result after. Refused in a process forked after
/// the SDK started (`refuse_if_forked`). `work` is handed to another thread
/// (`base::hand_off`) and may outlive the call (a signal handler may raise
/// meanwhile), so it owns copies of everything it uses and never touches a
/// Python object. On a single-thread runtime's thread (a callback's), where
/// the SDK refuses blocking calls, it runs in place, so that the refusal
/// stays what it was. An exception `work` throws is rethrown here.
template <class F>
std::invoke_result_t<F&> run_released(F work) {
  refuse_if_forked();
  if (base::on_single_thread_runtime()) return work();
  auto handed = base::hand_off(std::move(work));
  detail::wait_released([&handed](std::chrono::milliseconds t) { return handed.wait_for(t); });
  auto out = handed.take();
  if (!out) detail::raise_work_dropped();
  if constexpr (!std::is_void_v<std::invoke_result_t<F&>>) return std::move(*out);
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
