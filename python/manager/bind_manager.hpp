#pragma once

#include "python/util/class_entry.hpp"

/// `SdkManager`: the handle class and its one-time start-up.
namespace kivo::python {

py::object register_sdk_manager(py::module_& scope, const ClassEntry& entry);

/// Runs the crash-hook script in `__main__`; false (after a warn line) when
/// the script raised.
bool install_crash_hooks();

/// True once the first `SdkManager.instance()` started the SDK.
bool sdk_started();

}  // namespace kivo::python
