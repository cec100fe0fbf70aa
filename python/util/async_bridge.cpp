#include "python/util/async_bridge.hpp"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/async.hpp"
#include "python/util/errors.hpp"

namespace kivo::python {
namespace {

using namespace pybind11::literals;

struct Gate {
  std::mutex mutex;
  std::condition_variable left;
  int inside = 0;
  bool closed = false;
};
// Leaked: background threads may consult it after static destructors ran.
Gate& gate() {
  static Gate* g = new Gate();
  return *g;
}

struct DeferredQueue {
  std::mutex mutex;
  std::vector<PyObject*> refs;
};
DeferredQueue& deferred() {
  static DeferredQueue* q = new DeferredQueue();
  return *q;
}

/// Completes `fut` unless it is already done (cancelled meanwhile).
py::handle future_setter() {
  static PyObject* setter =
      py::cpp_function([](py::object fut, py::object value, bool failed) {
        if (fut.attr("done")().cast<bool>()) return;
        fut.attr(failed ? "set_exception" : "set_result")(value);
      }).release().ptr();
  return setter;
}

struct BridgeCall {
  DeferredRef loop;
  DeferredRef future;
  DeferredRef context;
};

void complete(const BridgeCall& call, Deliver deliver) {
  HeldInterpreter held;
  if (!held) return;  // finalising: the outcome is dropped
  py::object value;
  bool failed = false;
  try {
    value = py::reinterpret_steal<py::object>(deliver());
  } catch (py::error_already_set& e) {
    value = e.value();
    failed = true;
  } catch (const std::exception& e) {
    value = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(e.what());
    failed = true;
  }
  try {
    call.loop.get().attr("call_soon_threadsafe")(future_setter(), call.future.get(), value,
                                                 failed, "context"_a = call.context.get());
  } catch (py::error_already_set& e) {
    // A closed loop has nobody left to tell.
    if (!e.matches(PyExc_RuntimeError)) e.discard_as_unraisable("kivo_sdk asyncio bridge");
  }
}

asio::awaitable<void> run_bridged(std::shared_ptr<BridgeCall> call, asio::awaitable<Deliver> task) {
  Deliver deliver = co_await std::move(task);
  complete(*call, std::move(deliver));
}

}  // namespace

base::Runtime& bridge_runtime() {
  static base::Runtime* runtime = base::Runtime::multi_thread("kivo-py-async", 0).release();
  return *runtime;
}

py::object bridge_future(asio::awaitable<Deliver> task) {
  drain_deferred_refs();
  py::object loop = py::module_::import("asyncio").attr("get_running_loop")();
  py::object context = py::module_::import("contextvars").attr("copy_context")();
  py::object future = loop.attr("create_future")();
  auto call = std::make_shared<BridgeCall>(
      BridgeCall{DeferredRef(loop), DeferredRef(future), DeferredRef(context)});
  base::TaskHandle handle = bridge_runtime().spawn(run_bridged(std::move(call), std::move(task)));
  future.attr("add_done_callback")(py::cpp_function([handle](py::object fut) {
    if (fut.attr("cancelled")().cast<bool>()) handle.abort();
  }));
  return future;
}

Deliver deliver_error(std::string text) {
  return [text = std::move(text)]() -> PyObject* {
    raise_text(kivo_exception().ptr(), text);
  };
}

PythonEntry::PythonEntry() {
  auto& g = gate();
  std::lock_guard lock(g.mutex);
  admitted_ = !g.closed;
  if (admitted_) ++g.inside;
}

PythonEntry::~PythonEntry() {
  if (!admitted_) return;
  auto& g = gate();
  std::lock_guard lock(g.mutex);
  if (--g.inside == 0) g.left.notify_all();
}

void close_python_gate() {
  auto& g = gate();
  {
    std::lock_guard lock(g.mutex);
    g.closed = true;
  }
  py::gil_scoped_release release;
  std::unique_lock lock(g.mutex);
  g.left.wait(lock, [&] { return g.inside == 0; });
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
    // After the gate closed the interpreter clears it as it finalises.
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
  // by it; without the exit hook the gate may still be open then.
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
