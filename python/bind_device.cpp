#include "python/bind_device.hpp"

#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <pybind11/stl.h>

#include "python/convert.hpp"
#include "python/errors.hpp"
#include "python/front_ends.hpp"
#include "python/manager_ops.hpp"
#include "python/released_wait.hpp"
#include "python/values.hpp"
#include "sdk/error/internal_errors.hpp"
#include "sdk/hub/hub.hpp"

namespace kivo::python {

namespace {

using T = KivoDeviceHandle;

constexpr const char* kGetDoc =
    "get($self, path)\n--\n\n"
    "Read a resource or SDK parameter.\n\n"
    "Device resources are preferred; a path the device does not offer falls back to the\n"
    "SDK parameter store, and an unset parameter returns None.";
constexpr const char* kSetDoc =
    "set($self, path, value)\n--\n\n"
    "Write a resource or SDK parameter.\n\n"
    "Device resources are preferred; a path the device does not offer is stored in the\n"
    "SDK parameter store.";
constexpr const char* kExecuteDoc =
    "execute($self, path)\n--\n\n"
    "Execute an ACTION resource such as reboot or factory_reset.";
constexpr const char* kSubscribeDoc =
    "subscribe($self, path)\n--\n\n"
    "Subscribe to a topic path with '/' (e.g. \"sensor/tactile_matrix\").\n\n"
    "The data type is picked from the resource's schema id.";
constexpr const char* kPublishDoc =
    "publish($self, path)\n--\n\n"
    "Create a publisher for a topic path with '/' (e.g. \"test_pub\").\n\n"
    "The data type is picked from the resource's schema id.";
constexpr const char* kNodesDoc = "nodes($self)\n--\n\nList the device's nodes.";
constexpr const char* kParamsDoc =
    "params($self)\n--\n\n"
    "List the get- and settable parameters, with '.' separating node levels.";
constexpr const char* kTopicsDoc =
    "topics($self)\n--\n\n"
    "List the device-level topics. Global topics such as tf_static are listed by\n"
    "`SdkManager.global_topics()`.";
constexpr const char* kResourcesDoc =
    "resources($self)\n--\n\nList the device's resources, admin-only ones left out.";
constexpr const char* kSaveParamsDoc =
    "save_params($self)\n--\n\n"
    "Persist the SDK parameter store to the parameter file of the device's serial number.";
constexpr const char* kDisconnectDoc =
    "disconnect($self)\n--\n\nDisconnect the device; this handle is unusable afterwards.";
constexpr const char* kLogDirDoc =
    "get_device_log_dir($self)\n--\n\n"
    "The directory of the device logs (by default `logs` under `~/.kivo`); one file\n"
    "`device_YYYY-MM-DD.bin` per day.";
constexpr const char* kLogElfDoc =
    "set_device_log_elf($self, elf_path)\n--\n\n"
    "Set the firmware ELF file used to decode the device's log frames, which the SDK\n"
    "otherwise downloads for the firmware version.";

const KivoDeviceHandle& handle_of(const KivoDeviceHandle& h) { return h; }
template <sdk::DeviceKind Kind>
const KivoDeviceHandle& handle_of(const DeviceClassHandle<Kind>& h) {
  return h.handle;
}

// The device-log record; every connected device has one.
sdk::log::DeviceLogManager& log_context(const KivoDeviceHandle& d) {
  if (!d.device.log_context()) throw_kivo_exception(sdk::internal_error::device_log_unavailable());
  return *d.device.log_context();
}


template <class R>
R or_raise(sdk::SdkResult<R> r) {
  if (!r) throw_kivo_exception(r.error());
  if constexpr (!std::is_void_v<R>) return std::move(*r);
}

// `KivoDevice` offers every shared member with its own docstrings; a device
// class offers those its member table lists, with the table's docstrings.
template <class H>
const char* doc_of(std::string_view member, const char* device_doc) {
  if constexpr (std::is_same_v<H, KivoDeviceHandle>) {
    return device_doc;
  } else {
    return device_class_member_doc(H::kKind, member, device_doc);
  }
}

/// The device's name, serial number, reported information and connection state.
template <class H>
void bind_identity(py::class_<H>& cls) {
  if (const char* doc = doc_of<H>("device_name", "Get the device name (alias)")) {
    cls.def_property_readonly(
        "device_name", [](const H& d) { return device_name_of(handle_of(d)); }, doc);
  }
  if (const char* doc = doc_of<H>("serial_number", "Get the serial number")) {
    cls.def_property_readonly(
        "serial_number", [](const H& d) { return handle_of(d).device.client()->serial_number(); },
        doc);
  }
  if (const char* doc = doc_of<H>("info", "Get device information")) {
    cls.def_property_readonly(
        "info",
        [](const H& d) -> py::object {
          auto info = handle_of(d).device.client()->reported_info();
          if (!info) return py::none();
          return py::cast(
              DeviceInfoValue{std::move(info->serial_number), std::move(info->firmware_version)});
        },
        doc);
  }
  if (const char* doc = doc_of<H>("is_connected", "Check whether the device is connected")) {
    cls.def_property_readonly(
        "is_connected", [](const H& d) { return handle_of(d).device.client()->is_connected(); },
        doc);
  }
}

/// Reading, writing, running, subscribing and publishing by path.
template <class H>
void bind_path_members(py::class_<H>& cls) {
  if (const char* doc = doc_of<H>("get", kGetDoc)) {
    cls.def(
        "get",
        [](const H& d, py::object path) {
          return get_path(handle_of(d).device, text_arg(path, "path"));
        },
        py::arg("path"), doc);
  }
  if (const char* doc = doc_of<H>("set", kSetDoc)) {
    cls.def(
        "set",
        [](const H& d, py::object path, py::object value) {
          set_path(handle_of(d).device, text_arg(path, "path"), value);
        },
        py::arg("path"), py::arg("value"), doc);
  }
  if (const char* doc = doc_of<H>("execute", kExecuteDoc)) {
    cls.def(
        "execute",
        [](const H& d, py::object path) {
          execute_path(handle_of(d).device, text_arg(path, "path"));
        },
        py::arg("path"), doc);
  }
  if (const char* doc = doc_of<H>("subscribe", kSubscribeDoc)) {
    cls.def(
        "subscribe",
        [](const H& d, py::object path) {
          return subscribe_path(handle_of(d).device, text_arg(path, "path"));
        },
        py::arg("path"), doc);
  }
  if (const char* doc = doc_of<H>("publish", kPublishDoc)) {
    cls.def(
        "publish",
        [](const H& d, py::object path) {
          return publish_path(handle_of(d).device, text_arg(path, "path"));
        },
        py::arg("path"), doc);
  }
}

/// What the device offers: its nodes, parameters, topics and resources.
template <class H>
void bind_catalogue(py::class_<H>& cls) {
  if (const char* doc = doc_of<H>("nodes", kNodesDoc)) {
    cls.def(
        "nodes",
        [](const H& d) {
          std::vector<NodeInfoValue> out;
          for (auto& n : sdk::Device::nodes(*handle_of(d).device.client()))
            out.push_back({std::move(n)});
          return py::cast(std::move(out));
        },
        doc);
  }
  if (const char* doc = doc_of<H>("params", kParamsDoc)) {
    cls.def(
        "params",
        [](const H& d) {
          std::vector<ParamValue> out;
          for (auto& p : sdk::Device::params(*handle_of(d).device.client())) {
            out.push_back({std::move(p.path), p.can_get, p.can_set});
          }
          return py::cast(std::move(out));
        },
        doc);
  }
  if (const char* doc = doc_of<H>("topics", kTopicsDoc)) {
    cls.def(
        "topics",
        [](const H& d) {
          std::vector<TopicValue> out;
          for (auto& t : sdk::hub::SubscriptionHub::global()->available_virtual_topics(
                   handle_of(d).device.sn(), *handle_of(d).device.client())) {
            if (!t.is_global) out.push_back({std::move(t.path), t.can_sub, t.can_pub});
          }
          return py::cast(std::move(out));
        },
        doc);
  }
  if (const char* doc = doc_of<H>("resources", kResourcesDoc)) {
    cls.def(
        "resources",
        [](const H& d) {
          std::vector<ResourceValue> out;
          for (auto& r : handle_of(d).device.resources()) {
            out.push_back(
                {std::move(r.path), r.can_get, r.can_set, r.can_sub, r.can_pub, r.can_exec});
          }
          return py::cast(std::move(out));
        },
        doc);
  }
}

/// Saving parameters, the device log and disconnecting.
template <class H>
void bind_upkeep(py::class_<H>& cls) {
  if (const char* doc = doc_of<H>("save_params", kSaveParamsDoc)) {
    cls.def(
        "save_params",
        [](const H& d) {
          or_raise(run_released([device = handle_of(d).device] { return device.save_params(); }));
        },
        doc);
  }
  if (const char* doc = doc_of<H>("get_device_log_dir", kLogDirDoc)) {
    cls.def(
        "get_device_log_dir",
        [](const H& d) {
          // Bytes that are not UTF-8 become U+FFFD.
          const std::string raw = log_context(handle_of(d)).log_dir().string();
          return py::reinterpret_steal<py::str>(
              PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "replace"));
        },
        doc);
  }
  if (const char* doc = doc_of<H>("set_device_log_elf", kLogElfDoc)) {
    cls.def(
        "set_device_log_elf",
        [](const H& d, py::object elf_path) {
          auto done =
              log_context(handle_of(d)).set_decoder_from_file(text_arg(elf_path, "elf_path"));
          if (!done) {
            throw_kivo_exception(sdk::internal_error::set_elf_failed(done.error().message()));
          }
        },
        py::arg("elf_path"), doc);
  }
  if (const char* doc = doc_of<H>("disconnect", kDisconnectDoc)) {
    cls.def(
        "disconnect",
        [](const H& d) {
          or_raise(run_released(
              [device = handle_of(d).device] { return manager_ops().disconnect_device(device); }));
        },
        doc);
  }
}

/// The members every device class shares, each where the class has a doc
/// for it.
template <class H>
void bind_members(py::class_<H>& cls) {
  bind_identity(cls);
  bind_path_members(cls);
  bind_catalogue(cls);
  bind_upkeep(cls);
}

}  // namespace

// The client's name; a handle outside the client's registry keeps the name
// it was made under.
std::string device_name_of(const KivoDeviceHandle& d) {
  std::string name = d.device.client()->name();
  return name.empty() ? d.name : name;
}

py::object register_kivo_device(py::module_& scope, const ClassEntry& entry) {
  py::class_<T> cls(scope, entry.name, entry.doc, py::is_final());
  bind_members(cls);
  cls.def("__repr__", [](const T& d) {
    return fmt::format("KivoDevice(name='{}', sn='{}', connected={})", device_name_of(d),
                       d.device.client()->serial_number(), d.device.client()->is_connected());
  });
  return cls;
}

// The members each device class adds of its own come with the device classes.
void bind_shared_members(py::class_<KivoGloveHandle>& cls) { bind_members(cls); }
void bind_shared_members(py::class_<KivoHand2Handle>& cls) { bind_members(cls); }
void bind_shared_members(py::class_<KivoHandHandle>& cls) { bind_members(cls); }

}  // namespace kivo::python
