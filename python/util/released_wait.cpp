#include "python/util/released_wait.hpp"

#include <chrono>

#include <pybind11/pybind11.h>

namespace kivo::python::detail {
namespace {

namespace py = pybind11;

/// How often a waiting call lets pending signal handlers run.
constexpr std::chrono::milliseconds kSignalCheck{100};

}  // namespace

void* release_lock() { return PyEval_SaveThread(); }

void retake_lock(void* state) { PyEval_RestoreThread(static_cast<PyThreadState*>(state)); }

void wait_released(const std::function<bool(std::chrono::milliseconds)>& ended) {
  bool interrupted = false;
  void* thread = release_lock();
  while (!ended(kSignalCheck)) {
    retake_lock(thread);
    // Handlers run on the main thread only; elsewhere this returns 0.
    interrupted = PyErr_CheckSignals() != 0;
    thread = release_lock();
    if (interrupted) break;
  }
  retake_lock(thread);
  if (interrupted) throw py::error_already_set();
}

void raise_work_dropped() {
  PyErr_SetString(PyExc_RuntimeError, "The SDK runtime shut down before the call ran");
  throw py::error_already_set();
}

}  // namespace kivo::python::detail
