#pragma once

#include <chrono>
#include <memory>
#include <vector>

/// The module's shut-down at the interpreter's exit: the one flag that says
/// it began, who may still enter Python or the SDK from then on, and the one
/// list of what the exit clean-up ends.
namespace kivo::python {

/// True once the module's exit clean-up began (`begin_shutdown`). From then
/// on no background thread of ours enters Python, no awaitable starts, and a
/// Python thread other than the main one that enters the SDK, or comes back
/// from it, waits there for the process to end (`enter_sdk`,
/// `detail::Unlocked`).
bool shutting_down();

/// Sets the flag; later calls do nothing. Interpreter lock held.
void begin_shutdown();

/// The start of a binding call into the SDK, interpreter lock held: refused
/// in a process forked after the SDK started (`refuse_if_forked`); once the
/// module shuts down, a Python thread other than the main one, outside our
/// admissions, waits here for the process to end, lock released, touching
/// Python no more.
void enter_sdk();

/// After `begin_shutdown`: waits, with the interpreter lock released, until
/// the Python threads inside the SDK have left it or `bound` passed; a
/// thread on its way back into Python is waited for whatever the bound.
/// Interpreter lock held.
void wait_for_calls_inside(std::chrono::milliseconds bound);

/// After `begin_shutdown`: waits, with the interpreter lock released, until
/// no background thread is inside Python; none enters again. Interpreter
/// lock held.
void wait_for_threads_in_python();

/// Admission of a background thread of ours into Python. Once the module
/// shuts down none is admitted: CPython ends a thread that takes the
/// interpreter lock during finalisation by a forced unwind. While admitted,
/// the thread's own calls into the SDK never wait for the process's end
/// (the exit waits for it to leave Python). One thread, nests.
class PythonEntry {
 public:
  PythonEntry();
  ~PythonEntry();
  PythonEntry(const PythonEntry&) = delete;
  PythonEntry& operator=(const PythonEntry&) = delete;
  /// False once the module shuts down: the caller must not touch Python.
  explicit operator bool() const { return admitted_; }

 private:
  bool admitted_;
};

/// A thing the exit clean-up ends (a running recording, a callback
/// subscription's worker), listed by `list_for_exit`. Each kind's end takes
/// its own entries from the list (`listed_for_exit<Kind>`).
class EndsAtExit {
 public:
  virtual ~EndsAtExit() = default;
};

/// Lists `entry`, held weakly, in listing order; any thread.
void list_for_exit(const std::shared_ptr<EndsAtExit>& entry);

/// Takes `entry` off the list; any thread.
void unlist_for_exit(const EndsAtExit* entry);

/// Whether `entry` is listed; any thread.
bool is_listed_for_exit(const EndsAtExit* entry);

/// The listed entries still alive, in listing order. None in a process
/// forked since they were listed: they are the parent's.
std::vector<std::shared_ptr<EndsAtExit>> listed_for_exit();

/// `listed_for_exit()`'s entries of one kind.
template <class Kind>
std::vector<std::shared_ptr<Kind>> listed_for_exit() {
  std::vector<std::shared_ptr<Kind>> out;
  for (auto& entry : listed_for_exit()) {
    auto kind = std::dynamic_pointer_cast<Kind>(std::move(entry));
    if (kind) out.push_back(std::move(kind));
  }
  return out;
}

namespace detail {

/// A call's time without the interpreter lock (`run_released`,
/// `run_unlocked`), as the module's exit sees it: a Python thread other than
/// the main one, outside our admissions, that gets here or comes back after
/// the exit clean-up began waits for the process to end, never touching
/// Python again; nothing it holds is dropped, so no destructor runs without
/// the lock. The exit waits, bounded, for such calls already inside. Made
/// with the lock held; used by one thread.
class Unlocked {
 public:
  /// Gives the lock up.
  Unlocked();
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;
  /// Takes the lock back. Never from a destructor: once the interpreter
  /// finalises, CPython ends a thread that takes the lock by a forced
  /// unwind, which a destructor (noexcept) turns into std::terminate.
  void relock();
  /// Gives it up again after `relock` (the main thread's signal checks).
  void unlock();
  /// Whether this is the main thread, where signal handlers run.
  bool on_main_thread() const { return main_; }

 private:
  void* state_ = nullptr;
  bool main_;
  /// Counted among the calls inside the SDK that the exit waits for.
  bool counted_;
};

}  // namespace detail

}  // namespace kivo::python
