#include "python/device/bind_device.hpp"

#include <string>

#include <fmt/core.h>

#include "python/device/device_class.hpp"
#include "python/util/errors.hpp"
#include "sdk/device/device.hpp"
#include "sdk/error/internal_errors.hpp"

namespace kivo::python {

namespace {

using T = KivoDeviceHandle;

}  // namespace

// Every connected device has one.
sdk::log::DeviceLogManager& device_log_context(const KivoDeviceHandle& d) {
  if (!d.device.log_context()) throw_kivo_exception(sdk::internal_error::device_log_unavailable());
  return *d.device.log_context();
}

// The client's name; a handle outside the client's registry keeps the name
// it was made under.
std::string device_name_of(const KivoDeviceHandle& d) {
  std::string name = d.device.client()->name();
  return name.empty() ? d.name : name;
}

py::object register_kivo_device(py::module_& scope, const ClassEntry& entry) {
  py::class_<T> cls(scope, entry.name, entry.doc, py::is_final());
  bind_shared_members(cls, MemberDocs());
  cls.def("__repr__", [](const T& d) {
    return fmt::format("KivoDevice(name='{}', sn='{}', connected={})", device_name_of(d),
                       d.device.client()->serial_number(), d.device.client()->is_connected());
  });
  return cls;
}

}  // namespace kivo::python
