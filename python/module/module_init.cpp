#include "python/module/module_init.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/home.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "python/manager/bind_manager.hpp"
#include "python/module/class_table.hpp"
#include "python/module/privacy.hpp"
#include "python/module/telemetry_seam.hpp"
#include "python/seams/manager_ops.hpp"
#include "python/seams/running_recordings.hpp"
#include "python/seams/sdk_start.hpp"
#include "python/streams/callback_subscription.hpp"
#include "python/util/embedded_python.hpp"
#include "python/util/errors.hpp"
#include "python/util/fork_guard.hpp"
#include "python/util/released_wait.hpp"
#include "python/util/shutdown.hpp"
#include "sdk/families/registry/registry.hpp"

namespace kivo::python {
namespace {

/// How long the exit waits for the calls other threads are inside to leave.
constexpr std::chrono::seconds kCallsLeave{1};

// Run with `__name__` "kivo_sdk", so that the enum reports that module.
py::object make_hand_profile() {
  py::dict ns;
  ns["__name__"] = "kivo_sdk";
  run_python_source(kHandProfileSource, ns);
  PyObject* cls = PyDict_GetItemWithError(ns.ptr(), py::str("KivoHandProfile").ptr());
  if (cls == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    throw std::runtime_error("failed to initialize KivoHandProfile enum");
  }
  return py::reinterpret_borrow<py::object>(cls);
}

constexpr const char* kSetLogLevelDoc =
    "set_log_level(level)\n--\n\n"
    "Set SDK log level\n"
    "\n"
    "Controls how much the SDK's internal logs say. The default level is INFO;\n"
    "set DEBUG or TRACE for more detail.\n"
    "\n"
    "Args:\n"
    "    level: one of \"trace\", \"debug\", \"info\", \"warn\" (or \"warning\"),\n"
    "        \"error\", \"off\"\n"
    "\n"
    "Raises:\n"
    "    ValueError: the level is not one of these\n"
    "\n"
    "Example:\n"
    "    kivo_sdk.set_log_level(\"debug\")\n"
    "    manager = kivo_sdk.SdkManager.instance()\n";

constexpr const char* kLogPythonCrashDoc =
    "_log_python_crash(message)\n--\n\n"
    "Internal function: write Python crash information to the SDK log.\n";

constexpr const char* kCleanupDoc =
    "_cleanup_callback_subscriptions()\n--\n\n"
    "Stop all active subscription threads (called by atexit).\n"
    "\n"
    "Marks the SDK as shutting down, wakes every background callback thread\n"
    "through its shutdown signal and joins them with the interpreter lock\n"
    "released. Afterwards no background thread takes the interpreter lock\n"
    "again, so interpreter finalisation is safe.\n";

// Shuts the module down for Python and stops the callback threads; in a
// process forked after the SDK started the workers, and the threads inside
// Python, are the parent's: nothing to stop or wait for.
void shut_down_callbacks() {
  begin_shutdown();
  if (forked_after_start()) return;
  cleanup_callback_subscriptions();
}

void add_functions(py::module_& m) {
  add_name(m, "set_log_level",
           py::cpp_function(
               [](py::object level) {
                 auto word = text_arg(level, "level");
                 if (auto error = set_log_level_word(word)) throw py::value_error(*error);
               },
               py::name("set_log_level"), py::scope(m), py::arg("level"), kSetLogLevelDoc));
  add_name(
      m, "_log_python_crash",
      py::cpp_function(
          [](py::object message) {
            auto text = text_arg(message, "message");
            KIVO_ERROR("kivo_sdk", "Python crash:\n{}", text);
          },
          py::name("_log_python_crash"), py::scope(m), py::arg("message"), kLogPythonCrashDoc));
  add_name(m, "_cleanup_callback_subscriptions",
           py::cpp_function(&shut_down_callbacks, py::name("_cleanup_callback_subscriptions"),
                            py::scope(m), kCleanupDoc));
}

// The module's clean-up at interpreter exit. The import registers it, so it
// runs after the exit handlers the program registered since (the last one
// registered runs first): those may still stop their recordings and await
// the SDK. The module shuts down first: a thread that comes to the SDK, or
// back from it, from then on waits there for the process to end, and only
// this thread enters Python; the calls other threads are inside get a
// moment to leave. Recordings still running are finished next, while their
// channels deliver; then every device is disconnected, each getting the
// GOODBYE that releases its session; then the callback threads are stopped,
// so that none is left running when the async runtime goes away. A step's
// failure is swallowed. Nothing here starts the SDK where no call did.
void exit_cleanup() {
  // A child forked after the SDK started: what it holds is the parent's, whose
  // threads may have held its locks at the fork. Nothing is finished,
  // disconnected or torn down; its objects stay alive to the end.
  if (forked_after_start()) return keep_objects_through_exit();
  begin_shutdown();
  wait_for_calls_inside(kCallsLeave);
  finish_recordings();
  if (sdk_started()) {
    try {
      (void)run_released([] { return manager_ops().disconnect_all(); });
    } catch (const py::error_already_set&) {
    } catch (const std::exception&) {
    }
  }
  cleanup_callback_subscriptions();
}

// What an import does before any object of the module exists. The asyncio
// bridge's runtime starts with the first awaitable call, not here: an import
// starts no thread of its own beyond telemetry's.
void start_module() {
  const bool telemetry_off = telemetry_disabled(std::getenv("KIVO_TELEMETRY_DISABLE"));
  // The notice says usage data is collected: with telemetry off nothing is, so
  // it waits, unremembered, for the first import that collects.
  if (!telemetry_off) show_privacy_notice_once(base::home_dir(), stderr);
  // The families' rules first: a parameter store opened without the SDK
  // manager (the glove's offline pipeline) follows its kind's rules too.
  sdk::families::install_families();
  start_telemetry(telemetry_start_values(telemetry_off));
}

}  // namespace

void add_name(py::module_& m, std::string_view name, py::handle value) {
  py::str key{std::string(name)};
  py::object all;
  if (py::hasattr(m, "__all__")) {
    all = m.attr("__all__");
    if (!py::isinstance<py::list>(all)) throw py::type_error("__all__ must be a list");
  } else {
    all = py::list();
    m.attr("__all__") = all;
  }
  all.cast<py::list>().append(key);
  m.attr(key) = value;
}

void run_module_body(py::module_ m) {
  // Kept for the whole body: docstrings carry their own "name(sig)\n--\n\n".
  py::options options;
  options.disable_function_signatures();

  start_module();
  translate_resource_errors();
  // In module order: the version and the hand profile enum, every class by
  // the class table's sections (class_table.cpp), then the functions.
  add_name(m, "__version__", py::str(std::string(kVersion)));
  add_name(m, "KivoHandProfile", make_hand_profile());
  register_classes(m);
  add_functions(m);
  py::module_::import("atexit").attr("register")(
      py::cpp_function(&exit_cleanup, py::name("_kivo_exit_cleanup")));
}

}  // namespace kivo::python

extern "C" PyObject* PyInit_kivo_sdk() {
  PYBIND11_CHECK_PYTHON_VERSION
  PYBIND11_ENSURE_INTERNALS_READY
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError, "kivo_sdk cannot be imported in a sub-interpreter");
    return nullptr;
  }
  // The module of the first successful import, handed out again on re-import.
  static PyObject* created = nullptr;
  if (created != nullptr) {
    Py_INCREF(created);
    return created;
  }
  static PyModuleDef def = {
      PyModuleDef_HEAD_INIT, "kivo_sdk", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};
  PyObject* m = PyModule_Create(&def);
  if (m == nullptr) return nullptr;
  try {
    kivo::python::run_module_body(pybind11::reinterpret_borrow<pybind11::module_>(m));
  } catch (pybind11::error_already_set& e) {
    e.restore();
    Py_DECREF(m);
    return nullptr;
  } catch (const pybind11::builtin_exception& e) {
    e.set_error();
    Py_DECREF(m);
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    Py_DECREF(m);
    return nullptr;
  }
  created = m;
  Py_INCREF(created);
  return m;
}
