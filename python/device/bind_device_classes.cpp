#include "python/device/bind_device_classes.hpp"

#include <array>
#include <deque>
#include <string>
#include <string_view>

namespace kivo::python {
namespace {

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

// The class bound for each kind code; set while the module is made, read
// under the interpreter lock.
std::array<DeviceObjectMaker, 256> g_classes{};

}  // namespace

const char* MemberDocs::doc(std::string_view member, const char* device_doc) const {
  if (!device_class_) return device_doc;
  for (const auto& row : table_) {
    if (member == row.member) return keep(std::string(signature_of(device_doc)) + row.doc);
  }
  return nullptr;
}

void set_device_object_maker(core::frame::DeviceKind kind, DeviceObjectMaker make) {
  g_classes[core::frame::kind_code(kind)] = make;
}

py::object device_object(KivoDeviceHandle handle) {
  const DeviceObjectMaker make = g_classes[sdk::Device::device_kind_code(*handle.device.client())];
  return make ? make(std::move(handle)) : py::cast(std::move(handle));
}

}  // namespace kivo::python
