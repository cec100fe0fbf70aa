// The test family's Python class (only in a tree built with KIVO_TEST_FAMILY):
// bound the way a new family's class is, from its binding file alone, which
// the family list python/CMakeLists.txt generates finds by its name.
#include "core/schema/records.hpp"
#include "python/device/device_class.hpp"
#include "python/device/device_resource.hpp"
#include "python/device/resources.hpp"
#include "python/util/class_entry.hpp"

namespace kivo::python {
namespace {

constexpr auto kKind = core::frame::DeviceKind::TestFamily;

using FramesTag = StreamTag<core::schema::FingertipSensorData, "frames">;

constexpr AccessorRow kAccessors[] = {
    {kKind, "frames", "TestFamilyFramesResource", "frames", "The device's test_sub frames",
     &make_device_resource<FramesTag>},
};

constexpr MemberDoc kMembers[] = {
    {"device_name", "The name this device was connected under"},
    {"serial_number", "Device serial number"},
    {"is_connected", "Whether the device is connected"},
    {"disconnect", ""},
    {"get", ""},
    {"set", ""},
    {"subscribe", ""},
};

py::object register_test_family(py::module_& scope, const ClassEntry& entry) {
  return bind_device_class<kKind>(scope, entry, kMembers);
}

constexpr ClassEntry kClasses[] = {
    {"TestFamilyFramesResource", false, KIVO_SUB("The device's test_sub frames", "frames"),
     &register_device_resource<FramesTag>},
    {"KivoTestFamily", false, "KivoTestFamily(device)\n--\n\nA device of the test family",
     &register_test_family},
};

}  // namespace

// After every product family's device classes.
void add_family_test_family() {
  add_family_accessors(kAccessors);
  add_family_classes({ClassGroup::Devices, 100, kClasses});
}

}  // namespace kivo::python
