#include "python/hand/bind_hand.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/num_text.hpp"
#include "core/schema/records.hpp"
#include "native/controller.hpp"
#include "native/session.hpp"
#include "python/device/device_class.hpp"
#include "python/device/device_resource.hpp"
#include "python/device/resources.hpp"
#include "python/device/value_resource.hpp"
#include "python/hand/joint_command.hpp"
#include "python/hand/tactile_view.hpp"
#include "python/manager/manager_methods.hpp"
#include "python/seams/manager_ops.hpp"
#include "python/util/convert.hpp"
#include "python/util/errors.hpp"
#include "python/util/thread_bound.hpp"
#include "python/values/typed_values.hpp"
#include "sdk/device/device.hpp"
#include "sdk/families/hand/composite.hpp"

namespace kivo::python {
namespace {

namespace schema = core::schema;
using sdk::families::hand::KivoHandComposite;

constexpr std::size_t kJoints = 20;
constexpr const char* kFingerNames[] = {"thumb", "index", "middle", "ring", "pinky"};

[[noreturn]] void raise(PyObject* type, const std::string& text) {
  PyErr_SetString(type, text.c_str());
  throw py::error_already_set();
}

/// A bridge error as RuntimeError with its text.
template <class T>
T native_value(native::Result<T> r) {
  if (!r) raise(PyExc_RuntimeError, r.error().message());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

std::shared_ptr<KivoHandComposite> composite_of(const KivoHandHandle& h) {
  return sdk::Device::handler_as<KivoHandComposite>(*h.handle.device.client());
}

/// Runs `op` on the open hand session under its lock; `method` names the
/// member in the refusal of a device of another backend.
template <class F>
auto with_session(const KivoHandHandle& h, const char* method, F&& op) {
  auto composite = composite_of(h);
  if (!composite) {
    raise(PyExc_RuntimeError, fmt::format("{}() requires a CppNative-backed device", method));
  }
  auto result = [&] {
    auto session = composite->hand_session()->lock();
    return op(*session);
  }();
  return native_value(std::move(result));
}

std::vector<double> flat(const native::JointGrid& grid) {
  std::vector<double> out;
  out.reserve(kJoints);
  for (const auto& finger : grid) out.insert(out.end(), finger.begin(), finger.end());
  return out;
}

template <class A>
py::list list_of(const A& values) {
  py::list out;
  for (const auto& v : values) out.append(v);
  return out;
}

std::uint64_t now_us() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

// --- Value classes --------------------------------------------------------------------------

struct HandJointHandle {
  std::size_t index = 0;
  std::string label() const {
    return fmt::format("{}_joint{}", kFingerNames[index / 4], index % 4 + 1);
  }
};

struct HandFingerHandle {
  std::size_t finger = 0;
};

struct HandJointDiagnostics {
  float bus_voltage = 0;
  float temperature = 0;
  std::uint32_t error_code = 0;
};

struct LowPassValue {
  double cutoff_hz = 0;
};

// --- Realtime controller ---------------------------------------------------------------------

/// What a `RealtimeController` holds: the composite and, until released, its
/// reference to the hand's controller. Releasing takes backend locks only,
/// never the interpreter lock, so it is safe on any thread.
struct ControllerHold {
  std::shared_ptr<KivoHandComposite> composite;
  std::shared_ptr<native::RealtimeController> controller;

  ControllerHold(std::shared_ptr<KivoHandComposite> c,
                 std::shared_ptr<native::RealtimeController> r)
      : composite(std::move(c)), controller(std::move(r)) {}
  ControllerHold(const ControllerHold&) = delete;
  ControllerHold& operator=(const ControllerHold&) = delete;
  ~ControllerHold() { release(); }

  /// Gives the reference back; the backend detaches the controller when no
  /// other holder (handle or `joint/states` stream) is left, counting and
  /// releasing in one step.
  void release() {
    if (controller) composite->release_realtime_controller(std::move(controller));
    controller.reset();
  }
};

struct RealtimeControllerHandle {
  ThreadBound<ControllerHold> bound;
};

constexpr const char* kUnsendable =
    "kivo_sdk::kivo_hand_ext::PyRealtimeController is unsendable, but sent to another thread";

ControllerHold& hold_of(RealtimeControllerHandle& h) {
  if (!h.bound.on_owner_thread()) raise(PyExc_RuntimeError, kUnsendable);
  return h.bound.get();
}

native::RealtimeController& attached(ControllerHold& hold) {
  if (!hold.controller) raise(PyExc_RuntimeError, "controller already detached");
  return *hold.controller;
}

py::object open_realtime_controller(const KivoHandHandle& h, py::handle filter) {
  const double cutoff = instance_arg<LowPassValue>(filter, "filter", "LowPass").cutoff_hz;
  auto composite = composite_of(h);
  if (!composite) {
    raise(PyExc_RuntimeError,
          "realtime_controller requires a CppNative-backed device (this device's backend is not "
          "KivoHand CppNative)");
  }
  auto controller = native_value(composite->create_realtime_controller(true, cutoff));
  // Held from here on: a failure below releases it again.
  auto hold = std::make_unique<ControllerHold>(std::move(composite), std::move(controller));
  return py::cast(
      RealtimeControllerHandle{ThreadBound<ControllerHold>("RealtimeController", std::move(hold))});
}

// --- Composite methods -----------------------------------------------------------------------

bool tactile_attached(const sdk::Device& device) {
  auto sub = value_or_raise(device.subscribe<schema::TactileGloveStatus>("tactile/status"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      raise(kivo_exception().ptr(), "tactile/status did not produce a status frame");
    }
    auto status = sub.try_recv();
    if (status) return status->state == 1;
    if (!std::holds_alternative<sdk::SdkError::NoData>(status.error().value())) {
      throw_kivo_exception(status.error());
    }
    // The backend publishes every 50 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// --- Info resources --------------------------------------------------------------------------

struct InputVoltageTag : ValueTag<float, false> {
  static constexpr const char* kPath = "input_voltage";
};
struct TemperatureTag : ValueTag<float, false> {
  static constexpr const char* kPath = "temperature";
};
struct HandHandednessTag : ValueTag<std::uint8_t, false> {
  static constexpr const char* kPath = "handedness";
};
struct FirmwareVersionTag : ValueTag<std::uint32_t, false> {
  static constexpr const char* kPath = "firmware_version";
};
struct ProductSnTag : ValueTag<std::string, false> {
  static constexpr const char* kPath = "product_sn";
};
struct JointTargetPositionTag : ValueTag<schema::HandJointCommand, true, false> {
  static constexpr const char* kPath = "joint/target_position";
};
struct TactileDeviceInfoTag : ValueTag<schema::TactileGloveDeviceInfo, false> {
  static constexpr const char* kPath = "tactile.device_info";
};
struct TactileHandednessTag : ValueTag<std::uint8_t, false> {
  static constexpr const char* kPath = "tactile.handedness";
};

}  // namespace

namespace {

// The motors' switches, limits, diagnostics and joint state, through the
// hand's native session.
void bind_motor_members(py::class_<KivoHandHandle>& cls) {
  using H = KivoHandHandle;
  cls.def(
      "enable",
      [](const H& h) {
        with_session(h, "enable", [](native::HandSession& s) { return s.set_enabled(true); });
      },
      "enable($self)\n--\n\nEnable all 20 joint motors.");
  cls.def(
      "disable",
      [](const H& h) {
        auto composite = composite_of(h);
        if (!composite) raise(PyExc_RuntimeError, "disable() requires a CppNative-backed device");
        native_value(composite->disable());
      },
      "disable($self)\n--\n\nDisable all 20 joint motors.");
  cls.def(
      "clear_all_faults",
      [](const H& h) {
        with_session(h, "clear_all_faults",
                     [](native::HandSession& s) { return s.clear_faults(); });
      },
      "clear_all_faults($self)\n--\n\nClear fault flags on all 20 joints.");
  cls.def(
      "set_all_effort_limit",
      [](const H& h, py::handle amps_arg) {
        // Converted first: a bad argument is reported for any device.
        const double amps = float_arg(amps_arg, "amps");
        with_session(h, "set_all_effort_limit",
                     [amps](native::HandSession& s) { return s.set_effort_limits(amps); });
      },
      py::arg("amps"),
      "set_all_effort_limit($self, amps)\n--\n\nSet effort limit (amps) for all 20 joints.");
  cls.def(
      "get_all_effort_limit",
      [](const H& h) {
        return list_of(with_session(h, "get_all_effort_limit",
                                    [](native::HandSession& s) { return s.read_effort_limits(); }));
      },
      "get_all_effort_limit($self)\n--\n\n"
      "Read effort limit (amps) for all 20 joints as a length-20 Python list.");
  cls.def(
      "get_soft_limits",
      [](const H& h) {
        auto limits = with_session(h, "get_soft_limits",
                                   [](native::HandSession& s) { return s.read_soft_limits(); });
        return py::make_tuple(list_of(limits.upper), list_of(limits.lower));
      },
      "get_soft_limits($self)\n--\n\n"
      "Read firmware-supplied soft limits (radians) for all 20 joints.\n\n"
      "Returns `(upper, lower)`, each a list of 20 floats.");
  cls.def(
      "get_all_diagnostics",
      [](const H& h) {
        auto d = with_session(h, "get_all_diagnostics",
                              [](native::HandSession& s) { return s.read_diagnostics(); });
        py::list out;
        for (std::size_t i = 0; i < kJoints; ++i) {
          out.append(HandJointDiagnostics{d.bus_voltage[i], d.temperature[i], d.error_code[i]});
        }
        return out;
      },
      "get_all_diagnostics($self)\n--\n\n"
      "Read per-joint diagnostics (bus_voltage, temperature, error_code) for all 20 joints.");
  cls.def(
      "read_joint_state",
      [](const H& h) {
        auto grid = with_session(h, "read_joint_state",
                                 [](native::HandSession& s) { return s.read_joint_state(); });
        schema::HandJointStates states;
        states.header.timestamp_us = now_us();
        states.position = flat(grid);
        // Velocity and effort stay empty: not provided.
        return value_to_py(std::move(states));
      },
      "read_joint_state($self)\n--\n\nForeground synchronous read of all 20 joint actual "
      "positions.");
}

// The joint and finger handles, the realtime controller, handedness, the
// tactile glove and connecting by serial number.
void bind_handle_members(py::class_<KivoHandHandle>& cls) {
  using H = KivoHandHandle;
  cls.def(
      "joints",
      [](const H&) {
        py::list out;
        for (std::size_t i = 0; i < kJoints; ++i) out.append(HandJointHandle{i});
        return out;
      },
      "joints($self)\n--\n\nAll 20 joints as `KivoHandJointHandle`, finger-major.");
  cls.def(
      "fingers",
      [](const H&) {
        py::list out;
        for (std::size_t f = 0; f < 5; ++f) out.append(HandFingerHandle{f});
        return out;
      },
      "fingers($self)\n--\n\nAll 5 fingers as `KivoHandFingerHandle`, thumb to pinky.");
  cls.def(
      "realtime_controller",
      [](const H& h, py::handle filter) { return open_realtime_controller(h, filter); },
      py::arg("filter"),
      "realtime_controller($self, filter)\n--\n\n"
      "Open a realtime controller session, RAII'd through Python's `with`.\n\n"
      "The hand runs one native controller. A `joint/states` subscription opens an\n"
      "implicit one at 1000 Hz; asking for another cutoff while it is attached fails\n"
      "rather than filter at the wrong frequency. Open the realtime controller before\n"
      "subscribing to `joint/states` and the stream reuses it.\n\n"
      "    with hand.realtime_controller(LowPass(cutoff_hz=5.0)) as ctrl:\n"
      "        ctrl.set_target_position([0.0] * 20)\n"
      "        print(ctrl.get_actual_position())\n\n"
      "The controller is detached on exit, also when an exception leaves the block.");
  cls.def(
      "handedness_name",
      [](const H& h) {
        switch (value_or_raise(h.handle.device.get<std::uint8_t>("handedness"))) {
          case 0:
            return "Right";
          case 1:
            return "Left";
          default:
            return "Unknown";
        }
      },
      "handedness_name($self)\n--\n\nSemantic decode of the hand handedness SDO.");
  cls.def(
      "is_tactile_attached", [](const H& h) { return tactile_attached(h.handle.device); },
      "is_tactile_attached($self)\n--\n\nWhether a tactile glove was auto-paired during connect.");
  cls.def_static(
      "connect_sn",
      [](py::handle sn, py::handle device_name) {
        auto request = connect_request(sn, py::none(), py::none(), device_name, py::none());
        auto device = manager_ops().connect(request);
        if (!device) throw_kivo_exception(device.error());
        return KivoHandHandle{KivoDeviceHandle{request.device_name, std::move(*device)}};
      },
      py::arg("sn"), py::arg("device_name") = "kivo_hand",
      "connect_sn(sn, device_name=\"kivo_hand\")\n--\n\n"
      "Convenience: scan + connect by USB iSerial in one call.");
}

}  // namespace

void bind_hand_members(py::class_<KivoHandHandle>& cls) {
  bind_motor_members(cls);
  bind_handle_members(cls);
}

py::object register_low_pass(py::module_& scope, const ClassEntry& entry) {
  using T = LowPassValue;
  py::class_<T> cls(scope, entry.name, entry.doc, py::is_final());
  cls.def(py::init([](py::handle cutoff) { return T{float_arg(cutoff, "cutoff_hz")}; }),
          py::arg("cutoff_hz"), "__init__(self, cutoff_hz)\n--\n\n");
  cls.def_property_readonly(
      "cutoff_hz", [](const T& t) { return t.cutoff_hz; },
      "float: the filter's cutoff frequency, Hz");
  cls.def("__repr__", [](const T& t) {
    return fmt::format("LowPass(cutoff_hz={})", base::num::plain(t.cutoff_hz));
  });
  return cls;
}

py::object register_hand_joint_handle(py::module_& scope, const ClassEntry& entry) {
  using T = HandJointHandle;
  py::class_<T> cls(scope, entry.name, entry.doc, py::is_final());
  cls.def_property_readonly(
      "index", [](const T& t) { return t.index; },
      "Flat joint index in finger-major order, 0..19.");
  cls.def_property_readonly(
      "label", [](const T& t) { return t.label(); }, "Joint label, e.g. `index_joint2`.");
  cls.def("__repr__",
          [](const T& t) { return fmt::format("KivoHandJointHandle('{}')", t.label()); });
  return cls;
}

py::object register_hand_finger_handle(py::module_& scope, const ClassEntry& entry) {
  using T = HandFingerHandle;
  py::class_<T> cls(scope, entry.name, entry.doc, py::is_final());
  cls.def_property_readonly(
      "name", [](const T& t) { return kFingerNames[t.finger]; }, "Finger name.");
  cls.def(
      "joints",
      [](const T& t) {
        py::list out;
        for (std::size_t j = 0; j < 4; ++j) out.append(HandJointHandle{4 * t.finger + j});
        return out;
      },
      "joints($self)\n--\n\nAll 4 joints of this finger as `KivoHandJointHandle` list.");
  cls.def("__repr__", [](const T& t) {
    return fmt::format("KivoHandFingerHandle('{}')", kFingerNames[t.finger]);
  });
  return cls;
}

py::object register_hand_joint_diagnostics(py::module_& scope, const ClassEntry& entry) {
  using T = HandJointDiagnostics;
  py::class_<T> cls(scope, entry.name, entry.doc, py::is_final());
  cls.def_readonly("bus_voltage", &T::bus_voltage, "CAN bus voltage at this joint (volts).");
  cls.def_readonly("temperature", &T::temperature, "Joint controller temperature (°C).");
  cls.def_readonly("error_code", &T::error_code, "Firmware error code bitfield. 0 = no fault.");
  cls.def("__repr__", [](const T& t) {
    return fmt::format(
        "KivoHandJointDiagnostics(bus_voltage={}V, temperature={}°C, error_code=0x{:08X})",
        base::num::fixed(t.bus_voltage, 2), base::num::fixed(t.temperature, 1), t.error_code);
  });
  return cls;
}

py::object register_realtime_controller(py::module_& scope, const ClassEntry& entry) {
  using T = RealtimeControllerHandle;
  py::class_<T> cls(scope, entry.name, entry.doc, py::is_final());
  cls.def(
      "__enter__",
      [](py::object self) {
        hold_of(self.cast<T&>());
        return self;
      },
      "__enter__($self)\n--\n\n");
  cls.def(
      "__exit__",
      [](T& h, py::handle, py::handle, py::handle) {
        hold_of(h).release();
        return false;
      },
      py::arg("_exc_type"), py::arg("_exc_val"), py::arg("_exc_tb"),
      "__exit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\n");
  cls.def(
      "set_target_position",
      [](T& h, py::handle position) {
        auto& hold = hold_of(h);
        const auto values = float_seq_arg(position, "position");
        if (values.size() != kJoints) {
          raise(PyExc_ValueError,
                fmt::format("position must have 20 elements (got {})", values.size()));
        }
        native::JointGrid grid{};
        for (std::size_t i = 0; i < kJoints; ++i) grid[i / 4][i % 4] = values[i];
        native_value(attached(hold).set_target_position(grid));
      },
      py::arg("position"),
      "set_target_position($self, position)\n--\n\n"
      "Direct filtered target write (bypasses the dispatcher).");
  cls.def(
      "get_actual_position",
      [](T& h) { return list_of(flat(native_value(attached(hold_of(h)).get_actual_position()))); },
      "get_actual_position($self)\n--\n\n"
      "Read the controller's cached actual positions (atomic upstream readback).");
  cls.def(
      "get_actual_effort",
      [](T& h) { return list_of(flat(native_value(attached(hold_of(h)).get_actual_effort()))); },
      "get_actual_effort($self)\n--\n\n"
      "Read the controller's cached actual efforts (amps, atomic upstream readback).");
  return cls;
}

py::object register_input_voltage_resource(py::module_& s, const ClassEntry& e) {
  return register_value_resource<InputVoltageTag>(s, e);
}
py::object register_temperature_resource(py::module_& s, const ClassEntry& e) {
  return register_value_resource<TemperatureTag>(s, e);
}
py::object register_hand_handedness_resource(py::module_& s, const ClassEntry& e) {
  return register_value_resource<HandHandednessTag>(s, e);
}
py::object register_firmware_version_resource(py::module_& s, const ClassEntry& e) {
  return register_value_resource<FirmwareVersionTag>(s, e);
}
py::object register_product_sn_resource(py::module_& s, const ClassEntry& e) {
  return register_value_resource<ProductSnTag>(s, e);
}
py::object register_joint_target_position_resource(py::module_& s, const ClassEntry& e) {
  return register_value_resource<JointTargetPositionTag>(s, e);
}
py::object register_tactile_device_info_resource(py::module_& s, const ClassEntry& e) {
  return register_value_resource<TactileDeviceInfoTag>(s, e);
}
py::object register_tactile_handedness_resource(py::module_& s, const ClassEntry& e) {
  return register_value_resource<TactileHandednessTag>(s, e);
}

py::object make_input_voltage_resource(const KivoDeviceHandle& d) {
  return make_value_resource<InputVoltageTag>(d);
}
py::object make_temperature_resource(const KivoDeviceHandle& d) {
  return make_value_resource<TemperatureTag>(d);
}
py::object make_hand_handedness_resource(const KivoDeviceHandle& d) {
  return make_value_resource<HandHandednessTag>(d);
}
py::object make_firmware_version_resource(const KivoDeviceHandle& d) {
  return make_value_resource<FirmwareVersionTag>(d);
}
py::object make_product_sn_resource(const KivoDeviceHandle& d) {
  return make_value_resource<ProductSnTag>(d);
}
py::object make_joint_target_position_resource(const KivoDeviceHandle& d) {
  return make_value_resource<JointTargetPositionTag>(d);
}
py::object make_tactile_device_info_resource(const KivoDeviceHandle& d) {
  return make_value_resource<TactileDeviceInfoTag>(d);
}
py::object make_tactile_handedness_resource(const KivoDeviceHandle& d) {
  return make_value_resource<TactileHandednessTag>(d);
}

namespace {

// The class and its companions, as the module's class table lists them.
constexpr const char* kKivoHandDoc =
    "KivoHand(device)\n--\n\n"
    "Canonical Kivo dexterous hand (5 fingers x 4 joints, USB CANopen) with optional tactile "
    "glove sub-module (USB CDC, 24x32 pressure)";
constexpr const char* kKivoTactileGloveDoc =
    "Tactile sub-module view — returned by `KivoHand.tactile` getter.\n\n"
    "Holds a clone of the parent's `PyKivoDevice`; all paths are routed via\n"
    "the KivoHandComposite dispatcher under the `tactile/` namespace.\n\n"
    "Thin semantic wrappers over KivoHand tactile GET/SUB helpers. Use\n"
    "`KivoHand.tactile_status().subscribe()` for the status topic.\n"
    "The other methods require an attached tactile glove.";
constexpr const char* kRealtimeControllerDoc =
    "Realtime controller handle, RAII'd through `with hand.realtime_controller(...) as ctrl:`.\n\n"
    "`__enter__` returns this handle for the `as ctrl` binding. `__exit__`, and as a\n"
    "fallback the release of a handle dropped without a `with` block, give up this\n"
    "handle's reference and detach the shared controller only when it is the last\n"
    "external owner; an active `hand.joint_states().subscribe()` stream shares the\n"
    "same controller and keeps it attached.\n\n"
    "Bound to the creating thread: the shared controller wraps a mutex-guarded\n"
    "handle into the device library that is not shared across threads, and the\n"
    "interpreter lock serialises access on the Python side.";
constexpr const char* kHand1PublisherDoc =
    "Convenience wrapper around the `joint_command` PUB stream.\n\n"
    "`send` takes an array-of-structs (a list of 20 `JointCommand`), identical in\n"
    "shape to KivoHand2's `JointCommandPublisher.send`, so command-sending code is\n"
    "portable between the two devices. `seq` auto-increments per call; the AoS is\n"
    "converted to the `HandJointCommand` (parallel-list) wire envelope internally.\n\n"
    "Each send goes through the device's publisher to the native backend's raw\n"
    "publish and the hand's target-position write: one call into the device library\n"
    "per send, routed through the realtime controller when one is attached.";

py::object make_tactile_diagnostics(const KivoDeviceHandle& d) {
  return make_tactile_diagnostics_resource(d.device);
}

// Its streams.
using HandJointStatesTag = StreamTag<schema::HandJointStates, "joint/states">;
using TactileStatusTag = StreamTag<schema::TactileGloveStatus, "tactile/status">;
using TactilePressureFrameTag = StreamTag<schema::TactileGloveFrame, "tactile/pressure_frame">;

// Its accessors, in the class's order; `make` is null while the resource
// class is not built yet.
constexpr auto kHand = core::frame::DeviceKind::Hand;
constexpr AccessorRow kAccessors[] = {
    {kHand, "handedness", "HandednessResource", "handedness", "handedness",
     &make_hand_handedness_resource},
    {kHand, "product_sn", "ProductSnResource", "product_sn", "product_sn",
     &make_product_sn_resource},
    {kHand, "firmware_version", "FirmwareVersionResource", "firmware_version", "firmware_version",
     &make_firmware_version_resource},
    {kHand, "temperature", "TemperatureResource", "temperature", "temperature",
     &make_temperature_resource},
    {kHand, "input_voltage", "InputVoltageResource", "input_voltage", "input_voltage",
     &make_input_voltage_resource},
    {kHand, "joint_target_position", "JointTargetPositionResource", "joint/target_position",
     "joint_target_position", &make_joint_target_position_resource},
    {kHand, "tactile_handedness", "TactileHandednessResource", "tactile.handedness",
     "tactile_handedness", &make_tactile_handedness_resource},
    {kHand, "tactile_device_info", "TactileDeviceInfoResource", "tactile.device_info",
     "tactile_device_info", &make_tactile_device_info_resource},
    {kHand, "tactile_diagnostics", "TactileDiagnosticsResource", "tactile.diagnostics",
     "tactile_diagnostics", &make_tactile_diagnostics},
    {kHand, "joint_states", "KivoHandJointStatesResource", "joint/states", "joint_states",
     &make_device_resource<HandJointStatesTag>},
    {kHand, "tactile_status", "TactileStatusResource", "tactile/status", "tactile_status",
     &make_device_resource<TactileStatusTag>},
    {kHand, "tactile_pressure_frame", "TactilePressureFrameResource", "tactile/pressure_frame",
     "tactile_pressure_frame", &make_device_resource<TactilePressureFrameTag>},
    {kHand, "joint_command", "JointCommandResource", "joint_command", "joint_command",
     &make_hand_joint_command_resource},
};

// The shared members `KivoHand` offers, with its docstrings.
constexpr MemberDoc kMembers[] = {
    {"device_name", "The name this device was connected under (connect's device_name)"},
    {"serial_number", "Device serial number."},
    {"info", "Device info."},
    {"is_connected", "Whether the device is connected."},
    {"device", "The underlying `KivoDevice` for direct get/set/subscribe access."},
    {"disconnect", ""},
};

py::object register_kivo_hand(py::module_& scope, const ClassEntry& entry) {
  auto cls = bind_device_class<core::frame::DeviceKind::Hand>(scope, entry, kMembers);
  bind_hand_members(cls);
  cls.def_property_readonly(
      "tactile", [](const KivoHandHandle& d) { return make_kivo_tactile_glove(d.handle.device); },
      "Tactile sub-module accessor.");
  return cls;
}

// Its resources, then the hand.
constexpr ClassEntry kClasses[] = {
    {"InputVoltageResource", false, KIVO_RES("input_voltage", "input_voltage"),
     &register_input_voltage_resource},
    {"TemperatureResource", false, KIVO_RES("temperature", "temperature"),
     &register_temperature_resource},
    {"HandednessResource", false, KIVO_RES("handedness", "handedness"),
     &register_hand_handedness_resource},
    {"FirmwareVersionResource", false, KIVO_RES("firmware_version", "firmware_version"),
     &register_firmware_version_resource},
    {"ProductSnResource", false, KIVO_RES("product_sn", "product_sn"),
     &register_product_sn_resource},
    {"KivoHandJointStatesResource", false, KIVO_SUB("joint_states", "joint/states"),
     &register_device_resource<HandJointStatesTag>},
    {"JointTargetPositionResource", false,
     KIVO_RES("joint_target_position", "joint/target_position"),
     &register_joint_target_position_resource},
    {"JointCommandResource", false, KIVO_RES("joint_command", "joint_command"),
     &register_hand_joint_command_resource},
    {"TactileStatusResource", false, KIVO_SUB("tactile_status", "tactile/status"),
     &register_device_resource<TactileStatusTag>},
    {"TactileDeviceInfoResource", false, KIVO_RES("tactile_device_info", "tactile.device_info"),
     &register_tactile_device_info_resource},
    {"TactileHandednessResource", false, KIVO_RES("tactile_handedness", "tactile.handedness"),
     &register_tactile_handedness_resource},
    {"TactilePressureFrameResource", false,
     KIVO_SUB("tactile_pressure_frame", "tactile/pressure_frame"),
     &register_device_resource<TactilePressureFrameTag>},
    {"TactileDiagnosticsResource", false, KIVO_RES("tactile_diagnostics", "tactile.diagnostics"),
     &register_tactile_diagnostics_resource},
    {"KivoHand", false, kKivoHandDoc, &register_kivo_hand},
};

// Its companions.
constexpr ClassEntry kCompanions[] = {
    {"KivoTactileGlove", true, kKivoTactileGloveDoc, &register_kivo_tactile_glove},
    {"JointCommandPublisher", true, kHand1PublisherDoc, &register_hand_joint_command_publisher},
    {"LowPass", true,
     "LowPass(cutoff_hz)\n--\n\n"
     "Low-pass filter configuration for the realtime controller.\n\n"
     "Currently only `cutoff_hz` is exposed; more filter families may be\n"
     "added later.",
     &register_low_pass},
    {"KivoHandJointHandle", true,
     "Single joint identifier (label + index). Hand-rolled, no IDL involvement.\n\n"
     "Mirrors `KivoHand2.JointHandle` from the kivo_hand_2 binding so user code can\n"
     "treat both device families uniformly when iterating joints.",
     &register_hand_joint_handle},
    {"KivoHandFingerHandle", true,
     "Finger identifier with accessors for its 4 joints. Hand-rolled.",
     &register_hand_finger_handle},
    {"KivoHandJointDiagnostics", true,
     "Per-joint diagnostics snapshot for KivoHand (cpp-native glove device).\n"
     "Hand-rolled, no IDL involvement.",
     &register_hand_joint_diagnostics},
    {"RealtimeController", true, kRealtimeControllerDoc, &register_realtime_controller},
};

}  // namespace

// Called by the generated family list (add_families) before the module is
// made. The ranks keep the module's order: glove, first hand, second hand
// among the device classes; glove, second hand, first hand among the
// companions.
void add_family_hand() {
  add_family_accessors(kAccessors);
  add_family_classes({ClassGroup::Devices, 1, kClasses});
  add_family_classes({ClassGroup::Companions, 2, kCompanions});
}

}  // namespace kivo::python
