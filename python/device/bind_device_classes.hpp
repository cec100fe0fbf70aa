#pragma once

#include <span>
#include <string_view>

#include <pybind11/pybind11.h>

#include "python/device/bind_device.hpp"

/// What the device classes (`KivoGlove`, `KivoHand2`, `KivoHand`, each bound
/// in its family's binding file through python/device/device_class.hpp) share
/// beside their templates: their member docstrings and the class a connected
/// device becomes.
namespace kivo::python {

namespace py = pybind11;

/// A member a device class shares with `KivoDevice`, and the class's
/// docstring for it ("": none). A class's table lists the members it offers.
struct MemberDoc {
  const char* member;
  const char* doc;
};

/// Which shared members a class offers and with what docstrings: every
/// member with `KivoDevice`'s own, or those of a device class's table.
class MemberDocs {
 public:
  /// `KivoDevice`'s.
  MemberDocs() = default;
  /// A device class's; `table` is kept.
  explicit MemberDocs(std::span<const MemberDoc> table) : table_(table), device_class_(true) {}

  /// The docstring of `member`, whose `KivoDevice` docstring is `device_doc`
  /// (a device class keeps its text signature); null when not offered.
  const char* doc(std::string_view member, const char* device_doc) const;

 private:
  std::span<const MemberDoc> table_;
  bool device_class_ = false;
};

/// Makes the objects a connected device of `kind` becomes; set while the
/// module is made.
using DeviceObjectMaker = py::object (*)(KivoDeviceHandle);
void set_device_object_maker(core::frame::DeviceKind kind, DeviceObjectMaker make);

/// A connected device as Python sees it: an instance of the class bound for
/// its kind, or a `KivoDevice` when no class is.
py::object device_object(KivoDeviceHandle handle);

}  // namespace kivo::python
