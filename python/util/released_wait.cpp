#include "python/util/released_wait.hpp"

#include <chrono>

#include <pybind11/pybind11.h>

namespace kivo::python::detail {
namespace {

namespace py = pybind11;

/// How often a waiting call lets pending signal handlers run.
constexpr std::chrono::milliseconds kSignalCheck{100};

}  // namespace

bool wait_unlocked(Unlocked& unlocked,
                   const std::function<bool(std::chrono::milliseconds)>& ended) {
  if (!unlocked.on_main_thread()) {
    // Handlers run on the main thread only: elsewhere nothing to check.
    while (!ended(std::chrono::hours(1))) {
    }
    return false;
  }
  while (!ended(kSignalCheck)) {
    unlocked.relock();
    const bool interrupted = PyErr_CheckSignals() != 0;
    unlocked.unlock();
    if (interrupted) return true;
  }
  return false;
}

void raise_interrupted() { throw py::error_already_set(); }

void raise_work_dropped() {
  PyErr_SetString(PyExc_RuntimeError, "The SDK runtime shut down before the call ran");
  throw py::error_already_set();
}

}  // namespace kivo::python::detail
