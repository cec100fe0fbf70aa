#pragma once

#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "python/device/bind_device.hpp"
#include "python/device/bind_device_classes.hpp"
#include "python/device/resources.hpp"
#include "python/util/convert.hpp"

/// The members `KivoDevice` and the device classes share, and the binding of
/// a device class: templates each class instantiates where it is bound, so a
/// new class needs no line in a shared file. Heavy; only the files that bind
/// a device class include it.
namespace kivo::sdk::log {
class DeviceLogManager;
}  // namespace kivo::sdk::log

namespace kivo::python {

/// The device's log record; raises when the device has none.
sdk::log::DeviceLogManager& device_log_context(const KivoDeviceHandle& d);

namespace shared_members {

// The members' work, once for every class (device_class.cpp): the templates
// below only bind them, so a binding file needs neither the device client
// nor the hub.
std::string serial_number(const KivoDeviceHandle& d);
py::object info(const KivoDeviceHandle& d);
bool is_connected(const KivoDeviceHandle& d);
py::object get(const KivoDeviceHandle& d, py::object path);
void set(const KivoDeviceHandle& d, py::object path, py::object value);
void execute(const KivoDeviceHandle& d, py::object path);
py::object subscribe(const KivoDeviceHandle& d, py::object path);
py::object publish(const KivoDeviceHandle& d, py::object path);
py::object nodes(const KivoDeviceHandle& d);
py::object params(const KivoDeviceHandle& d);
py::object topics(const KivoDeviceHandle& d);
py::object resources(const KivoDeviceHandle& d);
void save_params(const KivoDeviceHandle& d);
py::str device_log_dir(const KivoDeviceHandle& d);
void set_device_log_elf(const KivoDeviceHandle& d, py::object elf_path);
void disconnect(const KivoDeviceHandle& d);
void reboot(const KivoDeviceHandle& d);

inline constexpr const char* kGetDoc =
    "get($self, path)\n--\n\n"
    "Read a resource or SDK parameter.\n\n"
    "Device resources are preferred; a path the device does not offer falls back to the\n"
    "SDK parameter store, and an unset parameter returns None.";
inline constexpr const char* kSetDoc =
    "set($self, path, value)\n--\n\n"
    "Write a resource or SDK parameter.\n\n"
    "Device resources are preferred; a path the device does not offer is stored in the\n"
    "SDK parameter store.";
inline constexpr const char* kExecuteDoc =
    "execute($self, path)\n--\n\n"
    "Execute an ACTION resource such as reboot or factory_reset.";
inline constexpr const char* kSubscribeDoc =
    "subscribe($self, path)\n--\n\n"
    "Subscribe to a topic path with '/' (e.g. \"sensor/tactile_matrix\").\n\n"
    "The data type is picked from the resource's schema id.";
inline constexpr const char* kPublishDoc =
    "publish($self, path)\n--\n\n"
    "Create a publisher for a topic path with '/' (e.g. \"test_pub\").\n\n"
    "The data type is picked from the resource's schema id.";
inline constexpr const char* kNodesDoc = "nodes($self)\n--\n\nList the device's nodes.";
inline constexpr const char* kParamsDoc =
    "params($self)\n--\n\n"
    "List the get- and settable parameters, with '.' separating node levels.";
inline constexpr const char* kTopicsDoc =
    "topics($self)\n--\n\n"
    "List the device-level topics. Global topics such as tf_static are listed by\n"
    "`SdkManager.global_topics()`.";
inline constexpr const char* kResourcesDoc =
    "resources($self)\n--\n\nList the device's resources, admin-only ones left out.";
inline constexpr const char* kSaveParamsDoc =
    "save_params($self)\n--\n\n"
    "Persist the SDK parameter store to the parameter file of the device's serial number.";
inline constexpr const char* kDisconnectDoc =
    "disconnect($self)\n--\n\nDisconnect the device; this handle is unusable afterwards.";
inline constexpr const char* kLogDirDoc =
    "get_device_log_dir($self)\n--\n\n"
    "The directory of the device logs (by default `logs` under `~/.kivo`); one file\n"
    "`device_YYYY-MM-DD.bin` per day.";
inline constexpr const char* kLogElfDoc =
    "set_device_log_elf($self, elf_path)\n--\n\n"
    "Set the firmware ELF file used to decode the device's log frames, which the SDK\n"
    "otherwise downloads for the firmware version.";

inline const KivoDeviceHandle& handle_of(const KivoDeviceHandle& h) { return h; }
template <core::frame::DeviceKind Kind>
const KivoDeviceHandle& handle_of(const DeviceClassHandle<Kind>& h) {
  return h.handle;
}

/// The device's name, serial number, reported information and connection state.
template <class H>
void bind_identity(py::class_<H>& cls, const MemberDocs& docs) {
  if (const char* doc = docs.doc("device_name", "Get the device name (alias)")) {
    cls.def_property_readonly(
        "device_name", [](const H& d) { return device_name_of(handle_of(d)); }, doc);
  }
  if (const char* doc = docs.doc("serial_number", "Get the serial number")) {
    cls.def_property_readonly(
        "serial_number", [](const H& d) { return shared_members::serial_number(handle_of(d)); },
        doc);
  }
  if (const char* doc = docs.doc("info", "Get device information")) {
    cls.def_property_readonly(
        "info", [](const H& d) { return shared_members::info(handle_of(d)); }, doc);
  }
  if (const char* doc = docs.doc("is_connected", "Check whether the device is connected")) {
    cls.def_property_readonly(
        "is_connected", [](const H& d) { return shared_members::is_connected(handle_of(d)); }, doc);
  }
}

/// Reading, writing, running, subscribing and publishing by path.
template <class H>
void bind_path_members(py::class_<H>& cls, const MemberDocs& docs) {
  if (const char* doc = docs.doc("get", kGetDoc)) {
    cls.def(
        "get",
        [](const H& d, py::object path) {
          return shared_members::get(handle_of(d), std::move(path));
        },
        py::arg("path"), doc);
  }
  if (const char* doc = docs.doc("set", kSetDoc)) {
    cls.def(
        "set",
        [](const H& d, py::object path, py::object value) {
          shared_members::set(handle_of(d), std::move(path), std::move(value));
        },
        py::arg("path"), py::arg("value"), doc);
  }
  if (const char* doc = docs.doc("execute", kExecuteDoc)) {
    cls.def(
        "execute",
        [](const H& d, py::object path) { shared_members::execute(handle_of(d), std::move(path)); },
        py::arg("path"), doc);
  }
  if (const char* doc = docs.doc("subscribe", kSubscribeDoc)) {
    cls.def(
        "subscribe",
        [](const H& d, py::object path) {
          return shared_members::subscribe(handle_of(d), std::move(path));
        },
        py::arg("path"), doc);
  }
  if (const char* doc = docs.doc("publish", kPublishDoc)) {
    cls.def(
        "publish",
        [](const H& d, py::object path) {
          return shared_members::publish(handle_of(d), std::move(path));
        },
        py::arg("path"), doc);
  }
}

/// What the device offers: its nodes, parameters, topics and resources.
template <class H>
void bind_catalogue(py::class_<H>& cls, const MemberDocs& docs) {
  if (const char* doc = docs.doc("nodes", kNodesDoc)) {
    cls.def(
        "nodes", [](const H& d) { return shared_members::nodes(handle_of(d)); }, doc);
  }
  if (const char* doc = docs.doc("params", kParamsDoc)) {
    cls.def(
        "params", [](const H& d) { return shared_members::params(handle_of(d)); }, doc);
  }
  if (const char* doc = docs.doc("topics", kTopicsDoc)) {
    cls.def(
        "topics", [](const H& d) { return shared_members::topics(handle_of(d)); }, doc);
  }
  if (const char* doc = docs.doc("resources", kResourcesDoc)) {
    cls.def(
        "resources", [](const H& d) { return shared_members::resources(handle_of(d)); }, doc);
  }
}

/// Saving parameters, the device log and disconnecting.
template <class H>
void bind_upkeep(py::class_<H>& cls, const MemberDocs& docs) {
  if (const char* doc = docs.doc("save_params", kSaveParamsDoc)) {
    cls.def(
        "save_params", [](const H& d) { shared_members::save_params(handle_of(d)); }, doc);
  }
  if (const char* doc = docs.doc("get_device_log_dir", kLogDirDoc)) {
    cls.def(
        "get_device_log_dir",
        [](const H& d) { return shared_members::device_log_dir(handle_of(d)); }, doc);
  }
  if (const char* doc = docs.doc("set_device_log_elf", kLogElfDoc)) {
    cls.def(
        "set_device_log_elf",
        [](const H& d, py::object elf_path) {
          shared_members::set_device_log_elf(handle_of(d), std::move(elf_path));
        },
        py::arg("elf_path"), doc);
  }
  if (const char* doc = docs.doc("disconnect", kDisconnectDoc)) {
    cls.def(
        "disconnect", [](const H& d) { shared_members::disconnect(handle_of(d)); }, doc);
  }
}

}  // namespace shared_members

/// Adds the members `H` shares with every device class, each that `docs`
/// gives a docstring.
template <class H>
void bind_shared_members(py::class_<H>& cls, const MemberDocs& docs) {
  shared_members::bind_identity(cls, docs);
  shared_members::bind_path_members(cls, docs);
  shared_members::bind_catalogue(cls, docs);
  shared_members::bind_upkeep(cls, docs);
}

/// The device class of `Kind`, built from a `KivoDevice` whose handle it
/// copies: the shared members `members` lists, `reboot`, `device`,
/// `__repr__` and its resource accessors. Connected devices of the kind
/// become objects of it (`device_object`).
template <core::frame::DeviceKind Kind>
py::class_<DeviceClassHandle<Kind>> bind_device_class(py::module_& scope, const ClassEntry& entry,
                                                      std::span<const MemberDoc> members) {
  using D = DeviceClassHandle<Kind>;
  const MemberDocs docs(members);
  py::class_<D> cls(scope, entry.name, entry.doc, py::is_final());
  // Any `KivoDevice` (its handle is copied); nothing else is checked.
  cls.def(py::init([](py::object device) {
            return D{instance_arg<KivoDeviceHandle>(device, "device", "KivoDevice")};
          }),
          py::arg("device"), "__init__(self, device)\n--\n\n");
  bind_shared_members(cls, docs);
  if (const char* doc = docs.doc("reboot", "reboot($self)\n--\n\n")) {
    cls.def(
        "reboot", [](const D& d) { shared_members::reboot(d.handle); }, doc);
  }
  if (const char* doc = docs.doc("device", "")) {
    cls.def_property_readonly(
        "device", [](const D& d) { return py::cast(KivoDeviceHandle(d.handle)); }, doc);
  }
  cls.def("__repr__", [name = cls.attr("__name__").template cast<std::string>()](const D& d) {
    return fmt::format("{}(serial_number='{}', device_name='{}')", name,
                       shared_members::serial_number(d.handle), device_name_of(d.handle));
  });
  set_device_object_maker(
      Kind, [](KivoDeviceHandle handle) -> py::object { return py::cast(D{std::move(handle)}); });
  // Each accessor copies the handle into a new object.
  for (const AccessorRow& row : accessor_table()) {
    if (row.kind != Kind || row.make == nullptr) continue;
    cls.def(
        row.accessor, [make = row.make](const D& d) { return make(d.handle); }, accessor_doc(row));
  }
  return cls;
}

}  // namespace kivo::python
