#include "python/util/fork_guard.hpp"

#include <atomic>

#include <pybind11/pybind11.h>

#include "base/runtime.hpp"
#include "python/util/errors.hpp"

namespace kivo::python {
namespace {

// Set by the first call into the SDK, which makes its background runtime: a
// process where none came asks the runtime nothing, and so starts nothing.
std::atomic<bool> g_sdk_entered{false};

}  // namespace

bool forked_after_start() {
  return g_sdk_entered.load(std::memory_order_acquire) && base::Runtime::background().inherited();
}

void keep_objects_through_exit() {
  // One more reference each, never dropped: the process ends next.
  for (const auto& [cpp, instance] : pybind11::detail::get_internals().registered_instances) {
    Py_INCREF(reinterpret_cast<PyObject*>(instance));
  }
}

void refuse_if_forked() {
  const bool inherited = base::Runtime::background().inherited();
  g_sdk_entered.store(true, std::memory_order_release);
  if (!inherited) return;
  raise_text(PyExc_RuntimeError,
             "kivo_sdk cannot be used in a process forked after the SDK started (its threads "
             "stayed in the parent process): start child processes with the 'spawn' start "
             "method (multiprocessing.set_start_method(\"spawn\")), or fork before the first "
             "SdkManager.instance()");
}

}  // namespace kivo::python
