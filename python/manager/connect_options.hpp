#pragma once

#include <string>

#include <pybind11/pybind11.h>

#include "python/util/class_entry.hpp"
#include "sdk/manager/options.hpp"

/// `ConnectOptions`: the connection settings Python passes to `connect`, the
/// only class of the module with settable attributes. Python sees the first
/// four fields of `sdk::ConnectOptions`; the others keep their defaults.
namespace kivo::python {

namespace py = pybind11;

/// "ConnectOptions(timeout_ms={}, retry_count={}, enable_bridge={},
/// auto_time_sync_interval_ms={})", the interval as Some(n) or None.
std::string repr_text(const sdk::ConnectOptions& v);

py::object register_connect_options(py::module_& scope, const ClassEntry& entry);

}  // namespace kivo::python
