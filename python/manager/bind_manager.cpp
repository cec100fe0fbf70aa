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
#include "python/util/embedded_python.hpp"
#include "python/util/shutdown.hpp"

namespace kivo::python {
namespace {

std::atomic<bool> g_started{false};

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
  try {
    // In __main__'s namespace, as a script's own hooks would be.
    run_python_source(kCrashHooksSource, PyModule_GetDict(main));
  } catch (const py::error_already_set& error) {
    // Marked: tests assert this line.
    KIVO_WARN("kivo_sdk", "Failed to install Python crash hooks: {}", error.what());
    return false;
  }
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
        enter_sdk();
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
