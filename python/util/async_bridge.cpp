#include "python/util/async_bridge.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async.hpp"
#include "python/util/embedded_python.hpp"
#include "python/util/errors.hpp"
#include "python/util/released_wait.hpp"

namespace kivo::python {
namespace {

using namespace pybind11::literals;

struct DeferredQueue {
  std::mutex mutex;
  std::vector<PyObject*> refs;
};
DeferredQueue& deferred() {
  static DeferredQueue* q = new DeferredQueue();
  return *q;
}

/// How long a cancelled or dropped future waits for its task to end. An
/// aborted task ends at its next suspension point, at once unless it is in
/// the middle of synchronous work.
constexpr std::chrono::seconds kAbortWait{2};

/// One bridged call, shared by its task, its future's callbacks and the
/// setter it queues on the loop. The future is held weakly, so that dropping
/// it ends the call.
struct BridgeCall {
  BridgeCall(py::object loop_, py::object future_ref, py::object context_)
      : loop(std::move(loop_)), future(std::move(future_ref)), context(std::move(context_)) {}

  DeferredRef loop;
  /// A `weakref.ref` to the future.
  DeferredRef future;
  DeferredRef context;
  std::mutex mutex;
  /// Guarded by `mutex`, as are the two below.
  base::TaskHandle task;
  /// Reached by the task and queued for the loop, not settled yet.
  std::optional<Outcome> ready;
  /// The future can take no value any more: the task was aborted.
  bool abandoned = false;
};

void give_back(Outcome outcome) {
  if (outcome.give_back) outcome.give_back(std::move(outcome.deliver));
}

std::optional<Outcome> take_ready(BridgeCall& call) {
  std::lock_guard lock(call.mutex);
  return std::exchange(call.ready, std::nullopt);
}

/// The future, or None once it was dropped. Interpreter lock held.
py::object future_of(const BridgeCall& call) { return call.future.get()(); }

/// On the loop: completes the future with the outcome the task reached, or
/// gives the outcome back when the future is gone or done (cancelled).
void settle(BridgeCall& call) {
  auto outcome = take_ready(call);
  if (!outcome) return;  // an abort settled it
  py::object fut = future_of(call);
  if (fut.is_none() || fut.attr("done")().cast<bool>()) {
    give_back(std::move(*outcome));
    return;
  }
  py::object value;
  bool failed = false;
  try {
    value = py::reinterpret_steal<py::object>(outcome->deliver());
  } catch (py::error_already_set& e) {
    value = e.value();
    failed = true;
  } catch (const std::exception& e) {
    value = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(e.what());
    failed = true;
  }
  fut.attr(failed ? "set_exception" : "set_result")(value);
  // What the outcome holds goes once the value is in the future.
}

/// The future can take no value any more: stops the task, waits (bounded,
/// lock released) for it to end, and gives back an outcome it reached.
/// Interpreter lock held.
void abandon(BridgeCall& call) {
  base::TaskHandle task;
  {
    std::lock_guard lock(call.mutex);
    if (call.abandoned) return;
    call.abandoned = true;
    task = call.task;
  }
  task.abort();
  run_unlocked([&] { (void)task.join(kAbortWait); });
  if (auto outcome = take_ready(call)) give_back(std::move(*outcome));
}

/// On the task's thread: queues the outcome for the loop, or gives it back
/// when the future can no longer take it.
void hand_over(const std::shared_ptr<BridgeCall>& call, Outcome outcome) {
  bool queued = false;
  {
    std::lock_guard lock(call->mutex);
    if (!call->abandoned) {
      call->ready.emplace(std::move(outcome));
      queued = true;
    }
  }
  if (!queued) {
    give_back(std::move(outcome));
    return;
  }
  HeldInterpreter held;
  if (!held) {
    // Finalising: nobody is left to take it.
    if (auto ready = take_ready(*call)) give_back(std::move(*ready));
    return;
  }
  try {
    py::cpp_function setter([call] { settle(*call); });
    call->loop.get().attr("call_soon_threadsafe")(setter, "context"_a = call->context.get());
  } catch (py::error_already_set& e) {
    // A closed loop has nobody left to tell.
    if (!e.matches(PyExc_RuntimeError)) e.discard_as_unraisable("kivo_sdk asyncio bridge");
    if (auto ready = take_ready(*call)) give_back(std::move(*ready));
  }
}

/// The bridge's future class, made at the first use. Interpreter lock held.
py::handle future_class() {
  // Not a function-local static: making it runs Python, which may let
  // another thread in that would then wait on the static's guard.
  static PyObject* made = nullptr;
  if (made != nullptr) return made;
  py::dict ns;
  ns["__name__"] = "kivo_sdk";
  run_python_source(kBridgeFutureSource, ns);
  if (made == nullptr) made = py::object(ns["Future"]).release().ptr();
  return made;
}

asio::awaitable<void> run_bridged(std::shared_ptr<BridgeCall> call, asio::awaitable<Outcome> task) {
  Outcome outcome = co_await std::move(task);
  hand_over(call, std::move(outcome));
}

asio::awaitable<Outcome> as_outcome(asio::awaitable<Deliver> task) {
  Deliver value = co_await std::move(task);
  co_return Outcome(std::move(value));
}

}  // namespace

base::Runtime& bridge_runtime() {
  static constinit base::SharedRuntime runtime(
      [] { return base::Runtime::multi_thread("kivo-py-async", 0); });
  // Made by the first bridged call, whose error a refusal is; a recording
  // stopped from a destructor or at exit follows such a call.
  return runtime.get();
}

py::object bridge_future(asio::awaitable<Outcome> task) {
  enter_sdk();
  if (shutting_down()) detail::raise_work_dropped();
  drain_deferred_refs();
  py::object loop = py::module_::import("asyncio").attr("get_running_loop")();
  py::object context = py::module_::import("contextvars").attr("copy_context")();
  py::object future = future_class()("loop"_a = loop);
  // Dropped unawaited: the call ends with the future.
  auto dropped = std::make_shared<std::weak_ptr<BridgeCall>>();
  py::cpp_function on_dropped([dropped](py::handle) {
    if (auto c = dropped->lock()) abandon(*c);
  });
  auto call = std::make_shared<BridgeCall>(
      loop, py::module_::import("weakref").attr("ref")(future, on_dropped), context);
  *dropped = call;
  future.attr("_kivo_stop") = py::cpp_function([call] { abandon(*call); });
  base::TaskHandle handle = bridge_runtime().spawn(run_bridged(call, std::move(task)));
  std::lock_guard lock(call->mutex);
  call->task = std::move(handle);
  return future;
}

py::object bridge_future(asio::awaitable<Deliver> task) {
  return bridge_future(as_outcome(std::move(task)));
}

Deliver deliver_error(std::string text) {
  return [text = std::move(text)]() -> PyObject* {
    raise_text(kivo_exception().ptr(), text);
  };
}

namespace {

std::atomic<std::uint64_t> g_states_made{0};

/// The thread state a thread of ours made for itself, deleted when the
/// thread ends.
struct KeptState {
  PyThreadState* state = nullptr;
  KeptState() = default;
  KeptState(const KeptState&) = delete;
  KeptState& operator=(const KeptState&) = delete;
  ~KeptState() {
    if (state == nullptr) return;
    PythonEntry entry;
    // Once the module shut down the interpreter clears it as it finalises.
    if (!entry || _Py_IsFinalizing()) return;
    PyEval_RestoreThread(state);
    drain_deferred_refs();
    PyThreadState_Clear(state);
    PyThreadState_DeleteCurrent();
  }
};
thread_local KeptState t_kept;

PyThreadState* this_thread_state() {
  if (t_kept.state != nullptr) return t_kept.state;
  // A thread of Python's (or one that has a state from elsewhere) keeps its own.
  if (PyThreadState* theirs = PyGILState_GetThisThreadState()) return theirs;
  PyThreadState* made = PyThreadState_New(PyInterpreterState_Main());
  // Held once by us for the thread's life: nested acquire/release pairs of
  // the binding layer or PyGILState_* never bring it to zero and delete it.
  made->gilstate_counter = 1;
  t_kept.state = made;
  g_states_made.fetch_add(1, std::memory_order_relaxed);
  return made;
}

}  // namespace

HeldInterpreter::HeldInterpreter() {
  // A thread that takes the lock while the interpreter finalises is ended
  // by it; without the exit hook the module may not have shut down then.
  if (!entry_ || _Py_IsFinalizing()) return;
  admitted_ = true;
  PyThreadState* state = this_thread_state();
  if (_PyThreadState_UncheckedGet() != state) {
    PyEval_RestoreThread(state);
    took_ = true;
  }
  drain_deferred_refs();
}

HeldInterpreter::~HeldInterpreter() {
  if (took_) (void)PyEval_SaveThread();
}

namespace testing {
std::uint64_t thread_states_made() { return g_states_made.load(std::memory_order_relaxed); }
}  // namespace testing

DeferredRef::~DeferredRef() {
  if (obj_ == nullptr) return;
  if (PyGILState_Check() != 0) {
    Py_DECREF(obj_);
    return;
  }
  auto& q = deferred();
  std::lock_guard lock(q.mutex);
  q.refs.push_back(obj_);
}

void drain_deferred_refs() {
  std::vector<PyObject*> refs;
  {
    auto& q = deferred();
    std::lock_guard lock(q.mutex);
    refs.swap(q.refs);
  }
  for (PyObject* obj : refs) Py_DECREF(obj);
}

}  // namespace kivo::python
