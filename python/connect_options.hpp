#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <pybind11/pybind11.h>

#include "python/class_table.hpp"

/// `ConnectOptions`: the connection settings Python passes to `connect`, the
/// only class of the module with settable attributes.
namespace kivo::python {

namespace py = pybind11;

struct ConnectOptionsValue {
  std::uint16_t timeout_ms = 1000;
  std::uint16_t retry_count = 3;
  /// Lets several SDK instances share the device.
  bool enable_bridge = true;
  /// None disables the background time sync.
  std::optional<std::uint64_t> auto_time_sync_interval_ms = 30000;
};

/// "ConnectOptions(timeout_ms={}, retry_count={}, enable_bridge={},
/// auto_time_sync_interval_ms={})", the interval as Some(n) or None.
std::string repr_text(const ConnectOptionsValue& v);

py::object register_connect_options(py::module_& scope, const ClassEntry& entry);

}  // namespace kivo::python
