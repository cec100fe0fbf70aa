#include "python/util/errors.hpp"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "sdk/error/internal_errors.hpp"

namespace kivo::python {
namespace {

// Leaked on purpose: SDK threads may still use these after Py_Finalize, when
// C++ static destructors run.
std::atomic<PyObject*> g_kivo_exception{nullptr};
std::once_flag* g_kivo_exception_once = new std::once_flag();

}  // namespace

py::handle kivo_exception() {
  if (PyObject* cls = g_kivo_exception.load(std::memory_order_acquire)) return cls;
  {
    // Another thread may be creating it; wait without the interpreter lock.
    py::gil_scoped_release release;
    std::call_once(*g_kivo_exception_once, [] {
      py::gil_scoped_acquire acquire;
      PyObject* cls = PyErr_NewException("kivo_sdk.KivoException", PyExc_Exception, nullptr);
      if (cls == nullptr) {
        PyErr_Clear();
        return;
      }
      g_kivo_exception.store(cls, std::memory_order_release);
    });
  }
  PyObject* cls = g_kivo_exception.load(std::memory_order_acquire);
  if (cls == nullptr) throw std::runtime_error("Failed to initialize new exception type.");
  return cls;
}

void translate_resource_errors() {
  // Module-local: tried before pybind11's own, for our functions only.
  py::register_local_exception_translator([](std::exception_ptr error) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::system_error& e) {
      const auto refused = sdk::internal_error::not_made(base::MakeError{e.what(), e.code()});
      set_error_text(kivo_exception().ptr(), refused.message());
    }
  });
}

}  // namespace kivo::python
