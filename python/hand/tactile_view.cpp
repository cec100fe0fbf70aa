#include "python/hand/tactile_view.hpp"

#include <cstdint>

#include "core/schema/records.hpp"
#include "python/device/front_ends.hpp"
#include "python/util/errors.hpp"
#include "python/util/released_wait.hpp"
#include "python/values/typed_values.hpp"
#include "sdk/device/device.hpp"

namespace kivo::python {
namespace {

namespace schema = core::schema;

/// What each of the two classes holds: its own copy of the device handle.
template <class Tag>
struct DeviceView {
  sdk::Device device;
};
struct TactileGloveTag;
struct TactileDiagnosticsTag;
using TactileGloveView = DeviceView<TactileGloveTag>;
using TactileDiagnosticsView = DeviceView<TactileDiagnosticsTag>;

// A typed read of the device, waited for off the interpreter lock.
template <class T>
T read_released(const sdk::Device& device, const char* path) {
  return value_or_raise(run_released([device, path] { return device.get<T>(path); }));
}

std::uint8_t read_tactile_handedness(const sdk::Device& device) {
  return read_released<std::uint8_t>(device, "tactile/handedness");
}

constexpr const char* kHandednessDoc =
    "handedness($self)\n--\n\nRead tactile handedness encoding (`0 = Left`, `1 = Right`).";
constexpr const char* kHandednessNameDoc =
    "handedness_name($self)\n--\n\nSemantic decode of the tactile handedness enum.";
constexpr const char* kDeviceInfoDoc =
    "device_info($self)\n--\n\nRead tactile device identity and firmware metadata.";
constexpr const char* kDiagnosticsDoc =
    "diagnostics($self)\n--\n\nRead tactile transport diagnostics.";
constexpr const char* kSubscribePressureDoc =
    "subscribe_pressure_frame($self)\n--\n\nSubscribe to `tactile/pressure_frame`.";
constexpr const char* kGetDoc = "get($self)\n--\n\n";

}  // namespace

py::object register_kivo_tactile_glove(py::module_& scope, const ClassEntry& entry) {
  using V = TactileGloveView;
  py::class_<V> cls(scope, entry.name, entry.doc, py::is_final());
  cls.def(
      "device_info",
      [](const V& v) {
        return value_to_py(
            read_released<schema::TactileGloveDeviceInfo>(v.device, "tactile/device_info"));
      },
      kDeviceInfoDoc);
  cls.def(
      "handedness", [](const V& v) { return read_tactile_handedness(v.device); }, kHandednessDoc);
  cls.def(
      "handedness_name",
      [](const V& v) {
        switch (read_tactile_handedness(v.device)) {
          case 0:
            return "Left";
          case 1:
            return "Right";
          default:
            return "Unknown";
        }
      },
      kHandednessNameDoc);
  cls.def(
      "diagnostics",
      [](const V& v) {
        return value_to_py(
            read_released<schema::TactileGloveDiagnostics>(v.device, "tactile/diagnostics"));
      },
      kDiagnosticsDoc);
  cls.def(
      "subscribe_pressure_frame",
      [](const V& v) { return py::cast(subscribe_path(v.device, "tactile/pressure_frame")); },
      kSubscribePressureDoc);
  return cls;
}

py::object register_tactile_diagnostics_resource(py::module_& scope, const ClassEntry& entry) {
  using V = TactileDiagnosticsView;
  py::class_<V> cls(scope, entry.name, entry.doc, py::is_final());
  cls.def(
      "get",
      [](const V& v) {
        return value_to_py(
            read_released<schema::TactileGloveDiagnostics>(v.device, "tactile.diagnostics"));
      },
      kGetDoc);
  return cls;
}

py::object make_kivo_tactile_glove(const sdk::Device& device) {
  return py::cast(TactileGloveView{device});
}
py::object make_tactile_diagnostics_resource(const sdk::Device& device) {
  return py::cast(TactileDiagnosticsView{device});
}

}  // namespace kivo::python
