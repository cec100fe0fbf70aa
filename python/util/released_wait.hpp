#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/hand_off.hpp"
#include "python/util/shutdown.hpp"

/// Waiting on the SDK, and native work, without holding the interpreter lock:
/// the one way the bindings release it. A Python thread other than the main
/// one that releases it, or comes back, after the module's exit clean-up
/// began waits there for the process to end (`detail::Unlocked`): a daemon
/// thread is ended where it stands, quietly.
namespace kivo::python {

namespace detail {

/// Waits, without the lock `unlocked` gave up, until `ended(timeout)` says the
/// work ended. On the main thread the lock is taken back every 100 ms to run
/// pending signal handlers; true when one raised (Ctrl-C: KeyboardInterrupt),
/// and the work then runs on to its end by itself. Elsewhere handlers never
/// run, so it just waits.
bool wait_unlocked(Unlocked& unlocked, const std::function<bool(std::chrono::milliseconds)>& ended);

/// Throws the pending Python exception a signal handler raised. Lock held.
[[noreturn]] void raise_interrupted();

/// Raises RuntimeError: the runtime shut down before the work ran.
[[noreturn]] void raise_work_dropped();

}  // namespace detail

/// Runs `work` off the interpreter lock and returns its result with the lock
/// held again: convert the arguments first, call this for the SDK wait
/// alone, build the Python result after. Starts as `enter_sdk` says. `work`
/// is handed to another thread (`base::hand_off`) and may outlive the call (a
/// signal handler may raise meanwhile), so it owns copies of everything it
/// uses and never touches a Python object. On a single-thread runtime's
/// thread (a callback's), where the SDK refuses blocking calls, it runs in
/// place, so that the refusal stays what it was. An exception `work` throws
/// is rethrown here.
template <class F>
std::invoke_result_t<F&> run_released(F work) {
  using R = std::invoke_result_t<F&>;
  enter_sdk();
  if (base::on_single_thread_runtime()) return work();
  // A thread that must not go on once the exit began stops here, before its
  // work starts.
  detail::Unlocked unlocked;
  std::optional<base::HandedOff<R>> handed;
  std::exception_ptr not_started;
  try {
    handed.emplace(base::hand_off(std::move(work)));
  } catch (...) {
    not_started = std::current_exception();
  }
  const bool interrupted =
      handed && detail::wait_unlocked(unlocked, [&handed](std::chrono::milliseconds t) {
        return handed->wait_for(t);
      });
  unlocked.relock();
  if (not_started) std::rethrow_exception(not_started);
  if (interrupted) detail::raise_interrupted();
  auto out = handed->take();
  if (!out) detail::raise_work_dropped();
  if constexpr (!std::is_void_v<R>) return std::move(*out);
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
