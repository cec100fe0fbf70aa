#pragma once

#include <cstdint>
#include <functional>

#include <pybind11/pybind11.h>

#include "base/awaitable.hpp"
#include "base/runtime.hpp"
#include "python/util/shutdown.hpp"

/// The bridge between asyncio and the SDK's runtime: a task runs on the
/// bridge's runtime and completes a future of the caller's event loop.
namespace kivo::python {

namespace py = pybind11;

/// Turns a task's outcome into its Python result (a new reference) under the
/// interpreter lock; a raised Python error becomes the future's exception.
/// (A plain `PyObject*`: coroutine frames holding pybind11's hidden types
/// trip g++ 12's visibility check.)
using Deliver = std::move_only_function<PyObject*()>;

/// What a bridged task hands its future: the value, and where it goes when
/// no future can take it any more (the future cancelled, dropped or its
/// loop closed before the value reached it, or the interpreter exiting).
struct Outcome {
  /// Gets `deliver` back unrun; owns what the operation keeps until its
  /// value is settled (a subscription's permit, so that nothing else is
  /// taken meanwhile). Called with or without the interpreter lock; touches
  /// no Python object. Empty: such a value is dropped.
  using GiveBack = std::move_only_function<void(Deliver)>;

  // Implicit: a task whose value may simply be dropped returns a `Deliver`.
  Outcome(Deliver value) : deliver(std::move(value)) {}
  Outcome(Deliver value, GiveBack back) : deliver(std::move(value)), give_back(std::move(back)) {}

  Deliver deliver;
  GiveBack give_back;
};

/// The runtime that bridge tasks run on (leaked: tasks may still be parked
/// in it when the interpreter finalises).
base::Runtime& bridge_runtime();

/// Starts `task` on the bridge runtime and returns an asyncio future of the
/// event loop running in the calling thread (its RuntimeError propagates
/// when there is none; once the SDK has shut down at exit, the RuntimeError
/// "The SDK runtime shut down before the call ran" comes first; before both,
/// what `enter_sdk` does). The future is held
/// weakly: its `cancel`, or dropping it unawaited, aborts the task and waits
/// (bounded) for it to end before returning, so that what the task held is
/// free by the time anything else runs; an outcome it had already reached is
/// given back. Interpreter lock held.
py::object bridge_future(base::Awaitable<Outcome> task);

/// `bridge_future` of a task whose value may be dropped.
py::object bridge_future(base::Awaitable<Deliver> task);

/// The error outcome "KivoException(text)".
Deliver deliver_error(std::string text);

/// The interpreter lock for a background thread, admitted by `PythonEntry`,
/// on the Python thread state that the thread keeps for its life: made at
/// its first entry and deleted when the thread ends (left to the
/// interpreter once the module shut down), so an entry creates, maps and
/// unmaps nothing. A thread that has a thread state of Python's uses that
/// one. Queued references are dropped on entry. Nests.
class HeldInterpreter {
 public:
  HeldInterpreter();
  ~HeldInterpreter();
  HeldInterpreter(const HeldInterpreter&) = delete;
  HeldInterpreter& operator=(const HeldInterpreter&) = delete;
  /// False once the module shut down or the interpreter finalises: the
  /// caller must not touch Python.
  explicit operator bool() const { return admitted_; }

 private:
  PythonEntry entry_;
  bool admitted_ = false;
  /// Set when this entry took the lock (and gives it back).
  bool took_ = false;
};

namespace testing {
/// Thread states the module made for its threads so far.
std::uint64_t thread_states_made();
}  // namespace testing

/// A Python reference that may be dropped without the interpreter lock: then
/// its decrement waits in a queue for our next entry into Python.
class DeferredRef {
 public:
  DeferredRef() = default;
  explicit DeferredRef(py::object obj) : obj_(obj.release().ptr()) {}
  DeferredRef(DeferredRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  DeferredRef& operator=(DeferredRef&&) = delete;
  DeferredRef(const DeferredRef&) = delete;
  DeferredRef& operator=(const DeferredRef&) = delete;
  ~DeferredRef();
  /// Borrowed; interpreter lock held.
  py::handle get() const { return obj_; }

 private:
  PyObject* obj_ = nullptr;
};

/// Drops the queued references. Interpreter lock held.
void drain_deferred_refs();

}  // namespace kivo::python
