#include "python/bind_device_classes.hpp"

#include <array>
#include <deque>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "python/convert.hpp"
#include "python/front_ends.hpp"

namespace kivo::python {
namespace {

// A member the class does not offer; "" is a member without docstring.
constexpr const char* kNo = nullptr;

struct MemberRow {
  const char* member;
  const char* glove;
  const char* hand2;
  const char* hand;
};

constexpr const char* kHand2PublishDoc =
    "Create a typed publisher for a named topic (e.g. \"joint_command\").\n"
    "Prefer the resource-style `joint_command().publish()` for the typed\n"
    "positional-args API.";

// Which of the shared members each device class offers, and its docstring.
constexpr MemberRow kMembers[] = {
    {"device_name", "", "", ""},
    {"serial_number", "Device serial number", "", "Device serial number."},
    {"info", "Device info", "", "Device info."},
    {"is_connected", "Whether the device is connected", "", "Whether the device is connected."},
    {"device", kNo, "Access the underlying KivoDevice.",
     "The underlying `KivoDevice` for direct get/set/subscribe access."},
    {"disconnect", "", "", ""},
    {"reboot", "Reboot device", "Reboot device", kNo},
    {"get", "Get parameter value", "", kNo},
    {"set", "Set parameter value", "", kNo},
    {"execute", "Execute an action", "", kNo},
    {"publish", "Create a publish stream", kHand2PublishDoc, kNo},
    {"subscribe", "Subscribe to a topic stream", "", kNo},
    {"nodes", "Get all nodes", "", kNo},
    {"params", "Get all parameters", "", kNo},
    {"topics", "Get device-level topics (excludes global topics like tf_static)", "", kNo},
    {"resources", "Get all resources", "", kNo},
    {"save_params", "Save all parameters to disk", "", kNo},
    {"get_device_log_dir", "Get device log binary file storage directory", kNo, kNo},
    {"set_device_log_elf",
     "Set the firmware ELF file used to decode the device's deferred-format log frames", kNo, kNo},
};

const MemberRow* find_member(std::string_view member) {
  for (const auto& row : kMembers) {
    if (member == row.member) return &row;
  }
  return nullptr;
}

const char* cell(const MemberRow& row, sdk::DeviceKind kind) {
  switch (kind) {
    case sdk::DeviceKind::Glove:
      return row.glove;
    case sdk::DeviceKind::Hand2:
      return row.hand2;
    case sdk::DeviceKind::Hand:
    case sdk::DeviceKind::Unknown:
    case sdk::DeviceKind::Example:
      break;
  }
  return row.hand;
}

// Kept for the process: pybind11 keeps the pointer.
const char* keep(std::string text) {
  static auto* texts = new std::deque<std::string>();
  texts->push_back(std::move(text));
  return texts->back().c_str();
}

// "name($self, ...)\n--\n\n" of a method, "" of a getter.
std::string_view signature_of(std::string_view doc) {
  constexpr std::string_view kMark = "\n--\n\n";
  auto at = doc.find(kMark);
  return at == std::string_view::npos ? std::string_view() : doc.substr(0, at + kMark.size());
}

// `name` with its text signature and the class's docstring.
const char* member_doc(sdk::DeviceKind kind, std::string_view member, std::string_view signature) {
  const MemberRow* row = find_member(member);
  if (row == nullptr) return nullptr;
  const char* doc = cell(*row, kind);
  if (doc == nullptr) return nullptr;
  return keep(std::string(signature) + doc);
}

// The class bound for each kind code; set while the module is made, read
// under the interpreter lock.
using DeviceObjectMaker = py::object (*)(KivoDeviceHandle);
std::array<DeviceObjectMaker, 256> g_classes{};

}  // namespace

py::object device_object(KivoDeviceHandle handle) {
  const DeviceObjectMaker make = g_classes[sdk::Device::device_kind_code(*handle.device.client())];
  return make ? make(std::move(handle)) : py::cast(std::move(handle));
}

const char* device_class_member_doc(sdk::DeviceKind kind, std::string_view member,
                                    const char* device_doc) {
  return member_doc(kind, member, signature_of(device_doc));
}

template <sdk::DeviceKind Kind>
void bind_device_class_members(py::class_<DeviceClassHandle<Kind>>& cls) {
  using D = DeviceClassHandle<Kind>;
  // Any `KivoDevice` (its handle is copied); nothing else is checked.
  cls.def(py::init([](py::object device) {
            return D{instance_arg<KivoDeviceHandle>(device, "device", "KivoDevice")};
          }),
          py::arg("device"));
  bind_shared_members(cls);
  if (const char* doc = member_doc(Kind, "reboot", "reboot($self)\n--\n\n")) {
    cls.def(
        "reboot", [](const D& d) { execute_path(d.handle.device, "reboot"); }, doc);
  }
  if (const char* doc = member_doc(Kind, "device", "")) {
    cls.def_property_readonly(
        "device", [](const D& d) { return py::cast(KivoDeviceHandle(d.handle)); }, doc);
  }
  cls.def("__repr__", [name = cls.attr("__name__").template cast<std::string>()](const D& d) {
    return fmt::format("{}(serial_number='{}', device_name='{}')", name,
                       d.handle.device.client()->serial_number(), device_name_of(d.handle));
  });
  g_classes[sdk::kind_code(Kind)] = [](KivoDeviceHandle handle) -> py::object {
    return py::cast(D{std::move(handle)});
  };
}

template void bind_device_class_members(py::class_<KivoGloveHandle>& cls);
template void bind_device_class_members(py::class_<KivoHand2Handle>& cls);
template void bind_device_class_members(py::class_<KivoHandHandle>& cls);

}  // namespace kivo::python
