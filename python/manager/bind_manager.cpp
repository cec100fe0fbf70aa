#include "python/manager/bind_manager.hpp"

#include <atomic>
#include <mutex>
#include <string>

#include "base/log.hpp"
#include "python/manager/bind_bundles.hpp"
#include "python/manager/bind_users.hpp"
#include "python/manager/manager_methods.hpp"
#include "python/seams/manager_seam.hpp"
#include "python/seams/sdk_start.hpp"
#include "python/util/fork_guard.hpp"

namespace kivo::python {
namespace {

std::atomic<bool> g_started{false};

// Routes uncaught exceptions of the main thread and of `threading` threads
// into the SDK log, keeping whatever hooks were there. (The exit clean-up is
// registered by the import: module_init.cpp's `exit_cleanup`.)
constexpr const char* kCrashHookSource = R"PY(import sys
import threading
import traceback

_original_excepthook = sys.excepthook


def _kivo_excepthook(exc_type, exc_value, exc_tb):
    text = "".join(traceback.format_exception(exc_type, exc_value, exc_tb))
    try:
        import kivo_sdk
        kivo_sdk._log_python_crash(text)
    except Exception:
        pass
    _original_excepthook(exc_type, exc_value, exc_tb)


sys.excepthook = _kivo_excepthook

_original_threading_excepthook = threading.excepthook


def _kivo_threading_excepthook(args):
    text = "".join(traceback.format_exception(args.exc_type, args.exc_value, args.exc_traceback))
    try:
        import kivo_sdk
        kivo_sdk._log_python_crash(text)
    except Exception:
        pass
    _original_threading_excepthook(args)


threading.excepthook = _kivo_threading_excepthook
)PY";

constexpr const char* kInstanceDoc =
    "instance()\n--\n\n"
    "Get singleton instance\n"
    "\n"
    "Returns:\n"
    "    SdkManager: SDK manager instance\n"
    "\n"
    "Example:\n"
    "    manager = SdkManager.instance()\n";

}  // namespace

bool install_crash_hooks() {
  PyObject* main = PyImport_AddModule("__main__");  // borrowed
  if (main == nullptr) {
    auto error = py::error_already_set();
    KIVO_WARN("kivo_sdk", "Failed to install Python crash hooks: {}", error.what());
    return false;
  }
  PyObject* globals = PyModule_GetDict(main);  // borrowed
  PyObject* result = PyRun_String(kCrashHookSource, Py_file_input, globals, globals);
  if (result == nullptr) {
    auto error = py::error_already_set();
    // Marked: tests assert this line.
    KIVO_WARN("kivo_sdk", "Failed to install Python crash hooks: {}", error.what());
    return false;
  }
  Py_DECREF(result);
  return true;
}

py::object register_sdk_manager(py::module_& scope, const ClassEntry& entry) {
  py::class_<SdkManagerHandle> cls(scope, entry.name, entry.doc, py::is_final());
  bind_manager_methods(cls);
  bind_user_methods(cls);
  bind_bundle_methods(cls);
  cls.def_static(
      "instance",
      [] {
        refuse_if_forked();
        bool expected = false;
        if (g_started.compare_exchange_strong(expected, true)) {
          // Exactly one caller starts the log and the hooks; the others go on.
          start_sdk_logging();
          (void)install_crash_hooks();
        }
        (void)sdk_manager_global();
        return SdkManagerHandle{};
      },
      kInstanceDoc);
  return cls;
}

sdk::SdkManager& sdk_manager_global() { return sdk::SdkManager::instance(); }

bool sdk_started() { return g_started.load(); }

}  // namespace kivo::python
