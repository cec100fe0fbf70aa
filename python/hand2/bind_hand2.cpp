#include "python/hand2/bind_hand2.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/num_text.hpp"
#include "core/payload/codec.hpp"
#include "core/schema/records.hpp"
#include "python/device/device_class.hpp"
#include "python/device/device_resource.hpp"
#include "python/device/ext_args.hpp"
#include "python/device/resources.hpp"
#include "python/hand2/bind_hand2_shared.hpp"
#include "python/hand2/hand2_error.hpp"
#include "python/util/convert.hpp"
#include "python/values/bind_values.hpp"
#include "python/values/typed_values.hpp"
#include "python/values/values.hpp"
#include "sdk/families/hand2/joints.hpp"
#include "sdk/families/hand2/queries.hpp"

namespace kivo::python {
namespace {

namespace schema = core::schema;
namespace hand2 = sdk::families::hand2;

using hand2_binding::Hand2Wrapper;
using hand2_binding::check;
using hand2_binding::describe_error;
using hand2_binding::effort_ok;
using hand2_binding::finger_name;
using hand2_binding::fingertip_info;
using hand2_binding::get_device_effort;
using hand2_binding::get_device_mit;
using hand2_binding::hand2_handedness;
using hand2_binding::joint_record;
using hand2_binding::kFingers;
using hand2_binding::kJoints;
using hand2_binding::online_joints;
using hand2_binding::raise_entry_count;
using hand2_binding::raise_invalid;
using hand2_binding::raise_value_error;
using hand2_binding::set_device_effort;
using hand2_binding::set_device_mit;
using hand2_binding::tactile_status;
using hand2_binding::value_of;

// --- Joint actions --------------------------------------------------------------

using JointWrite = sdk::SdkResult<void> (*)(const sdk::device::TypedTarget&,
                                            const hand2::Hand2Joint&);

/// One joint action: its whole-hand root resource and its per-joint write.
struct JointAction {
  const char* member;
  const char* root;
  JointWrite write;
  const char* hand_doc;
  const char* joint_doc;
};

constexpr JointAction kJointActions[] = {
    {"enable", "motor_enable", &hand2::joint_enable,
     "enable($self, joints=None)\n--\n\n"
     "Enable joint motors: all of them (`joints=None`), or those whose entry in\n"
     "a flat-20 mask is nonzero.",
     "enable($self)\n--\n\n使能本关节电机。"},
    {"disable", "motor_disable", &hand2::joint_disable,
     "disable($self, joints=None)\n--\n\n"
     "Disable joint motors: all of them (`joints=None`), or those whose entry in\n"
     "a flat-20 mask is nonzero.",
     "disable($self)\n--\n\n失能本关节电机。"},
    {"set_origin", "set_origin", &hand2::joint_set_origin,
     "set_origin($self, joints=None)\n--\n\n"
     "Set the user origin (zero) at the current physical position, for all joints\n"
     "or those selected by a flat-20 mask.",
     "set_origin($self)\n--\n\n"
     "设本关节用户零点(当前物理位置设为零点,运行 offset3,不写 Flash)。"},
    {"clear_origin", "clear_origin", &hand2::joint_clear_origin,
     "clear_origin($self, joints=None)\n--\n\n"
     "Clear the user origin, for all joints or those selected by a flat-20 mask.",
     "clear_origin($self)\n--\n\n清本关节用户零点(offset3 → 0)。"},
    {"clear_fault", "clear_fault", &hand2::joint_clear_fault,
     "clear_fault($self, joints=None)\n--\n\n"
     "Clear fault flags, for all joints or those selected by a flat-20 mask.",
     "clear_fault($self)\n--\n\n清除本关节故障。"},
};

/// A masked action: the root resource without a mask, else each selected
/// joint in flat order, stopping at the first failing write.
void run_masked(const sdk::Device& device, const JointAction& action, py::handle joints) {
  auto list = extract_joints_arg(joints);
  if (!list) {
    Hand2Wrapper w(device);
    check(hand2::action(w.target(), action.root));
    return;
  }
  const auto mask = joint_mask_bytes(*list);
  Hand2Wrapper w(device);
  if (mask.size() != kJoints) {
    raise_invalid(
        fmt::format("action mask expects {} joints (flat-20), got {}", kJoints, mask.size()));
  }
  for (std::size_t i = 0; i < kJoints; ++i) {
    if (mask[i] != 0) check(action.write(w.target(), joint_record(w, i)));
  }
}

// --- Joint and finger handles -----------------------------------------------------

struct JointHandle {
  std::shared_ptr<const Hand2Wrapper> wrapper;
  std::size_t index = 0;

  std::string label() const {
    if (index >= kJoints) return fmt::format("joint{}", index);
    return fmt::format("{}_S{}", finger_name(index / 4), index % 4 + 1);
  }
};

struct FingerHandle {
  std::shared_ptr<const Hand2Wrapper> wrapper;
  std::size_t finger = 0;
};

std::shared_ptr<const Hand2Wrapper> fresh_wrapper(const sdk::Device& device) {
  return std::make_shared<const Hand2Wrapper>(device);
}

// --- Joint command publishing ------------------------------------------------------------

/// The second hand's joint command publisher: the typed publisher (none once
/// closed) and the sequence counter, behind one lock that is held across the
/// send so frames leave in sequence order.
struct Hand2JointCommandPublisher {
  explicit Hand2JointCommandPublisher(sdk::TypedPublisher<schema::JointCommandFrame> p)
      : publisher(std::move(p)) {}
  std::mutex mutex;
  std::optional<sdk::TypedPublisher<schema::JointCommandFrame>> publisher;  ///< under `mutex`
  std::atomic<std::uint32_t> seq{0};
};

struct Hand2JointCommandView {
  sdk::Device device;
};

constexpr const char* kFields[] = {"position", "velocity", "effort"};

void send_joint_command(Hand2JointCommandPublisher& p, py::handle joints) {
  auto commands = joint_command_from_py(joints);
  if (commands.size() != kJoints) {
    raise_value_error(fmt::format("joints must be 20 elements, got {}", commands.size()));
  }
  std::lock_guard lock(p.mutex);
  if (!p.publisher) {
    PyErr_SetString(PyExc_RuntimeError, "publisher already closed");
    throw py::error_already_set();
  }
  schema::JointCommandFrame frame;
  for (std::size_t i = 0; i < kJoints; ++i) {
    const auto& c = commands[i];
    const float values[] = {c.position, c.velocity, c.effort};
    for (std::size_t f = 0; f < 3; ++f) {
      if (!std::isfinite(values[f])) {
        raise_invalid(
            fmt::format("joint_command joints[{}].{} must be finite (no NaN/Infinity), got {}", i,
                        kFields[f], base::num::plain(values[f])));
      }
    }
    frame.joints[i] = c;
  }
  // Only a frame that passed every check takes a number.
  frame.seq = p.seq.fetch_add(1);
  check(p.publisher->send_blocking(frame));
}

// --- Resource classes of the hand and of one joint -------------------------------------

/// A hand-level or per-joint resource class: the accessor that makes it, its
/// `get` and, when settable, its `set`.
struct ResourceRow {
  const char* name;  ///< the class, as the class table names it
  bool per_joint;    ///< made by a `JointHandle`, else by `KivoHand2`
  const char* accessor;
  const char* accessor_doc;
  py::object (*get)(const Hand2Wrapper& w, std::size_t joint);
  const char* get_doc;
  void (*set)(const Hand2Wrapper& w, std::size_t joint, py::handle value) = nullptr;
  const char* set_arg = nullptr;
  const char* set_doc = nullptr;
};

/// One joint's value at `leaf` of its resource path.
template <class V>
V joint_value(const Hand2Wrapper& w, std::size_t index, std::string_view leaf) {
  const auto& joint = joint_record(w, index);
  return value_of(w.device.get<V>(hand2::joint_resource_path(joint, leaf)));
}

void set_joint_effort(const Hand2Wrapper& w, std::size_t index, py::handle limit) {
  const float v = typed_detail::round_to_f32(float_arg(limit, "limit"));
  const auto& joint = joint_record(w, index);
  if (!effort_ok(v)) {
    raise_invalid(fmt::format("effort_limit must be a non-negative finite value, got {}",
                              base::num::plain(v)));
  }
  check(w.device.set<float>(hand2::joint_resource_path(joint, "effort_limit"), v));
}

// In the order the accessors are defined on their owner.
const ResourceRow kResources[] = {
    {"HandednessResource", false, "handedness",
     "handedness($self)\n--\n\nHandedness resource. Use `.get()` to query left/right.",
     [](const Hand2Wrapper& w, std::size_t) { return py::cast(hand2_handedness(w)); },
     "get($self)\n--\n\n"
     "Returns the lowercase side label, \"left\" or \"right\"; a device that reports\n"
     "no side (generic) raises RuntimeError."},
    {"DeviceMitParamsResource", false, "mit_params",
     "mit_params($self)\n--\n\nHand-level MIT parameter resource (flat-20).",
     [](const Hand2Wrapper& w, std::size_t) { return get_device_mit(w); },
     "get($self)\n--\n\n"
     "Batch GET per-joint MIT params. Returns a length-20 `list[Optional[MitParam]]`;\n"
     "offline joints are `None`.",
     [](const Hand2Wrapper& w, std::size_t, py::handle value) { set_device_mit(w, value); },
     "value",
     "set($self, value)\n--\n\n"
     "Set MIT params: one `MitParam` or (kp, kd) tuple for all 20 joints, or a\n"
     "list of 20 (per joint). Each kp and kd must be finite and not negative."},
    {"DeviceEffortLimitResource", false, "effort_limit",
     "effort_limit($self)\n--\n\nHand-level effort limit resource (flat-20, amperes).",
     [](const Hand2Wrapper& w, std::size_t) { return get_device_effort(w); },
     "get($self)\n--\n\nBatch GET all 20 joints' effort limits (A). Offline joints are `None`.",
     [](const Hand2Wrapper& w, std::size_t, py::handle value) { set_device_effort(w, value); },
     "value",
     "set($self, value)\n--\n\n"
     "Set the effort limit (A): one float for all 20 joints, or a list of 20\n"
     "(per joint). Each must be finite and not negative; nothing is sent otherwise."},
    {"OnlineJointsCountResource", false, "online_joints_count",
     "online_joints_count($self)\n--\n\n"
     "Hand-level resource for querying the count of currently online joints.",
     [](const Hand2Wrapper& w, std::size_t) { return py::cast(online_joints(w)); },
     "get($self)\n--\n\nCount of joints currently online (from communication diagnostics)."},
    {"JointEffortLimitResource", true, "effort_limit",
     "effort_limit($self)\n--\n\n力矩限制(暴露为 effort_limit;当前电流 A,Kt=1.0 占位)。",
     [](const Hand2Wrapper& w, std::size_t i) {
       return py::cast(joint_value<float>(w, i, "effort_limit"));
     },
     "get($self)\n--\n\nThis joint's current limit (A).", &set_joint_effort, "limit",
     "set($self, limit)\n--\n\nSet this joint's current limit (A)."},
    {"JointErrorCodeResource", true, "error_code",
     "error_code($self)\n--\n\n当前错误码(0x5000,u16,含 warning)。",
     [](const Hand2Wrapper& w, std::size_t i) {
       return py::cast(joint_value<std::uint16_t>(w, i, "error_code"));
     },
     "get($self)\n--\n\nThis joint's current error code (warnings included)."},
    {"JointStatusWordResource", true, "status_word",
     "status_word($self)\n--\n\n状态字(0x6001,u32)。",
     [](const Hand2Wrapper& w, std::size_t i) {
       return py::cast(StatusWordValue::from_raw(joint_value<std::uint32_t>(w, i, "status_word")));
     },
     "get($self)\n--\n\n状态字解码后的公开视图 (ext_state + 限幅标志; 内部高位不暴露)。"},
};

/// Row `I`'s objects: the wrapper (the hand's own, or its joint handle's) and
/// the joint's index. A type per row, as pybind11 binds one class per type.
template <std::size_t I>
struct RowResource {
  std::shared_ptr<const Hand2Wrapper> wrapper;
  std::size_t index = 0;
};

template <std::size_t I>
py::object register_row(py::module_& scope, const ClassEntry& entry) {
  using R = RowResource<I>;
  const ResourceRow& row = kResources[I];
  py::class_<R> cls(scope, entry.name, entry.doc, py::is_final());
  // They print their class name alone.
  cls.def("__repr__", [name = std::string(entry.name)](const R&) { return name; });
  if (row.set != nullptr) {
    cls.def(
        "set", [](const R& r, py::handle value) { kResources[I].set(*r.wrapper, r.index, value); },
        py::arg(row.set_arg), row.set_doc);
  }
  cls.def(
      "get", [](const R& r) { return kResources[I].get(*r.wrapper, r.index); }, row.get_doc);
  return cls;
}

template <std::size_t... I>
constexpr std::array<RegisterFn, sizeof...(I)> row_fns(std::index_sequence<I...>) {
  return {&register_row<I>...};
}

constexpr std::size_t kRows = std::size(kResources);
constexpr auto kRowFns = row_fns(std::make_index_sequence<kRows>());

/// The accessors of the rows `owner` makes: the hand gives each a fresh
/// wrapper, a joint shares its own.
template <class Owner, std::size_t... I>
void def_accessors(py::class_<Owner>& cls, std::index_sequence<I...>) {
  constexpr bool kPerJoint = std::is_same_v<Owner, JointHandle>;
  auto def = [&cls]<std::size_t J>(std::integral_constant<std::size_t, J>) {
    const ResourceRow& row = kResources[J];
    if (row.per_joint != kPerJoint) return;
    cls.def(
        row.accessor,
        [](const Owner& o) {
          if constexpr (kPerJoint) {
            return RowResource<J>{o.wrapper, o.index};
          } else {
            return RowResource<J>{fresh_wrapper(o.handle.device)};
          }
        },
        row.accessor_doc);
  };
  (def(std::integral_constant<std::size_t, I>()), ...);
}

template <class Owner>
void def_accessors(py::class_<Owner>& cls) {
  def_accessors(cls, std::make_index_sequence<kRows>());
}

}  // namespace

void bind_hand2_members(py::class_<KivoHand2Handle>& cls) {
  using H = KivoHand2Handle;
  cls.def(
      "joint",
      [](const H& h, py::handle index) {
        return JointHandle{fresh_wrapper(h.handle.device),
                           static_cast<std::size_t>(uint_arg(index, "joint_index", UINT64_MAX))};
      },
      py::arg("joint_index"),
      "joint($self, joint_index)\n--\n\nThe handle of one joint by its flat index (0..19).");
  cls.def(
      "joints",
      [](const H& h) {
        py::list out;
        for (std::size_t i = 0; i < kJoints; ++i) {
          out.append(JointHandle{fresh_wrapper(h.handle.device), i});
        }
        return out;
      },
      "joints($self)\n--\n\nAll 20 joints as a flat list.");
  cls.def(
      "fingers",
      [](const H& h) {
        py::list out;
        for (std::size_t f = 0; f < kFingers; ++f) {
          out.append(FingerHandle{fresh_wrapper(h.handle.device), f});
        }
        return out;
      },
      "fingers($self)\n--\n\nAll 5 fingers.");
  for (const auto& action : kJointActions) {
    cls.def(
        action.member,
        [&action](const H& h, py::object joints) { run_masked(h.handle.device, action, joints); },
        py::arg("joints") = py::none(), action.hand_doc);
  }
  cls.def(
      "emergency_stop",
      [](const H& h) {
        Hand2Wrapper w(h.handle.device);
        check(hand2::action(w.target(), "emergency_stop"));
      },
      "emergency_stop($self)\n--\n\nEmergency stop all joints (whole hand, no mask).");
  cls.def(
      "tactile_calibrate",
      [](const H& h) {
        Hand2Wrapper w(h.handle.device);
        for (std::size_t f = 0; f < kFingers; ++f) {
          check(
              w.device.execute_action(fmt::format("{}/tactile/tactile_calibrate", finger_name(f))));
        }
      },
      "tactile_calibrate($self)\n--\n\n"
      "Start the runtime zero calibration of all five fingertip tactile sensors.\n\n"
      "Returns once every finger accepted the command, not when calibration has\n"
      "finished: poll `tactile_status(finger)` until its state is Ready. Keep every\n"
      "sensor surface unloaded while it calibrates.");
  cls.def(
      "tactile_status",
      [](const H& h, py::handle finger) { return tactile_status(h.handle.device, finger); },
      py::arg("finger"),
      "tactile_status($self, finger)\n--\n\n"
      "One fingertip's tactile model and runtime state (`finger`: thumb, index,\n"
      "middle, ring or pinky, any letter case).");
  cls.def(
      "get_fingertip_info",
      [](const H& h, py::handle finger) { return fingertip_info(h.handle.device, finger); },
      py::arg("finger"),
      "get_fingertip_info($self, finger)\n--\n\n"
      "One fingertip's self-describing sensor info (`finger` 0..4, thumb to pinky).");
  cls.def_static(
      "describe_error", [](py::handle code) { return describe_error(code); }, py::arg("code"),
      "describe_error(code)\n--\n\n"
      "The firmware error catalogue's entry of `code` as a dict, or None.");
  cls.def_static(
      "joint_id_from_bus_node",
      [](py::handle bus, py::handle node) {
        const auto bus_id = static_cast<std::uint8_t>(uint_arg(bus, "bus_id", 255));
        const auto node_id = static_cast<std::uint8_t>(uint_arg(node, "node_id", 255));
        if (node_id == 0) raise_value_error("node_id is 1-based; 0 is not a valid node");
        auto id = hand2::joint_id_from_bus_node(bus_id, node_id);
        if (!id) {
          raise_value_error(
              fmt::format("joint id out of range: bus_id={} node_id={}", bus_id, node_id));
        }
        return *id;
      },
      py::arg("bus_id"), py::arg("node_id"),
      "joint_id_from_bus_node(bus_id, node_id)\n--\n\n"
      "The joint id byte of a bus index and a 1-based node id (bus_id * 5 + node_id - 1).");
  def_accessors(cls);
}

py::object register_joint_handle(py::module_& scope, const ClassEntry& entry) {
  py::class_<JointHandle> cls(scope, entry.name, entry.doc, py::is_final());
  cls.def_property_readonly(
      "index", [](const JointHandle& j) { return j.index; }, "Flat joint index (0..19).");
  cls.def_property_readonly(
      "label", [](const JointHandle& j) { return j.label(); },
      "Human-readable label, e.g. `thumb_S1`.");
  def_accessors(cls);
  for (const auto& action : kJointActions) {
    cls.def(
        action.member,
        [&action](const JointHandle& j) {
          check(action.write(j.wrapper->target(), joint_record(*j.wrapper, j.index)));
        },
        action.joint_doc);
  }
  cls.def("__repr__",
          [](const JointHandle& j) { return fmt::format("JointHandle('{}')", j.label()); });
  return cls;
}

py::object register_finger_handle(py::module_& scope, const ClassEntry& entry) {
  py::class_<FingerHandle> cls(scope, entry.name, entry.doc, py::is_final());
  static constexpr const char* kNames[] = {"j0", "j1", "j2", "j3"};
  static constexpr const char* kDocs[] = {
      "j0($self)\n--\n\nThe finger's first joint (from the base).",
      "j1($self)\n--\n\nThe finger's second joint.", "j2($self)\n--\n\nThe finger's third joint.",
      "j3($self)\n--\n\nThe finger's fourth joint (the tip)."};
  for (std::size_t j = 0; j < 4; ++j) {
    cls.def(
        kNames[j],
        [j](const FingerHandle& f) {
          return JointHandle{fresh_wrapper(f.wrapper->device), f.finger * 4 + j};
        },
        kDocs[j]);
  }
  cls.def(
      "joints",
      [](const FingerHandle& f) {
        py::list out;
        for (std::size_t j = 0; j < 4; ++j) {
          out.append(JointHandle{fresh_wrapper(f.wrapper->device), f.finger * 4 + j});
        }
        return out;
      },
      "joints($self)\n--\n\nAll 4 joints of this finger.");
  cls.def("__repr__", [](const FingerHandle& f) {
    return fmt::format("FingerHandle('{}')", finger_name(f.finger));
  });
  return cls;
}

py::object register_hand2_resource(py::module_& scope, const ClassEntry& entry) {
  const std::string_view name = entry.name;
  for (std::size_t i = 0; i < kRows; ++i) {
    if (name == kResources[i].name) return kRowFns[i](scope, entry);
  }
  if (py::object cls = register_hand2_value_resource(scope, entry)) return cls;
  throw std::logic_error(std::string("no second hand resource class ") + entry.name);
}

py::object register_hand2_joint_command_resource(py::module_& scope, const ClassEntry& entry) {
  using V = Hand2JointCommandView;
  py::class_<V> cls(scope, entry.name, entry.doc, py::is_final());
  cls.def(
      "publish",
      [](const V& v) {
        auto opened = v.device.open_publisher<schema::JointCommandFrame>("joint_command");
        if (!opened) throw_hand_error(HandError(std::move(opened.error())));
        return std::make_unique<Hand2JointCommandPublisher>(std::move(*opened));
      },
      "publish($self)\n--\n\n"
      "Create a typed publisher for the joint_command topic.\n"
      "Returns a JointCommandPublisher with semantic send(joints) API\n"
      "(AOS — list of `JointCommand`).");
  return cls;
}

py::object register_hand2_joint_command_publisher(py::module_& scope, const ClassEntry& entry) {
  using P = Hand2JointCommandPublisher;
  py::class_<P> cls(scope, entry.name, entry.doc, py::is_final());
  cls.def(
      "send", [](P& p, py::handle joints) { send_joint_command(p, joints); }, py::arg("joints"),
      "send($self, joints)\n--\n\n"
      "Send a command (position + velocity + effort per joint) for all 20 joints.\n\n"
      "Pass `JointCommand(0.0, 0.0, 0.0)` for joints you do not want to command.");
  cls.def(
      "close",
      [](P& p) {
        std::optional<sdk::TypedPublisher<schema::JointCommandFrame>> dropped;
        {
          std::lock_guard lock(p.mutex);
          if (p.publisher) dropped.emplace(std::move(*p.publisher));
          p.publisher.reset();
        }
        // Dropping it cancels the stream once.
      },
      "close($self)\n--\n\nClose the publisher and release the PUB stream.");
  return cls;
}

py::object make_hand2_joint_command_resource(const KivoDeviceHandle& d) {
  return py::cast(Hand2JointCommandView{d.device});
}

namespace {

// The class and its companions, as the module's class table lists them.
constexpr const char* kKivoHand2Doc =
    "KivoHand2(device)\n--\n\nKivo Hand 2 dexterous hand (5 fingers x 4 joints)";
constexpr const char* kControlModeDoc =
    "Joint control mode, mirroring `kivo_hand_2::ControlMode`.\n\n"
    "Exposed so Python callers get autocompletion and edit-time typo detection\n"
    "instead of relying on bare strings. Compares equal to the underlying\n"
    "firmware integer (`ControlMode.Mit == 1`). The legacy string spelling\n"
    "(e.g. `\"mit\"`) is still accepted everywhere a `ControlMode` is.";
constexpr const char* kTactileTypeDoc =
    "Tactile sensor model reported by `KivoHand2.tactile_status`.\n\n"
    "Integer-valued to mirror the firmware / C `out_model` byte\n"
    "(`TactileType.Thumb == 1`), so callers get autocompletion and typo\n"
    "detection instead of bare strings.";
constexpr const char* kTactileStateDoc =
    "Tactile runtime state reported by `KivoHand2.tactile_status`.\n\n"
    "Integer-valued to mirror the firmware / C `out_state` byte\n"
    "(`TactileState.Calibrating == 1`). `Calibrating` while a runtime\n"
    "calibration is in progress, `Ready` once complete.";

constexpr const char* kPublishDoc =
    "Create a typed publisher for a named topic (e.g. \"joint_command\").\n"
    "Prefer the resource-style `joint_command().publish()` for the typed\n"
    "positional-args API.";

// Its streams.
using ImuTag = StreamTag<schema::ImuData, "imu">;
using FingertipThumbTag = StreamTag<schema::FingertipSensorData, "fingertip/thumb/data">;
using FingertipIndexTag = StreamTag<schema::FingertipSensorData, "fingertip/index/data">;
using FingertipMiddleTag = StreamTag<schema::FingertipSensorData, "fingertip/middle/data">;
using FingertipRingTag = StreamTag<schema::FingertipSensorData, "fingertip/ring/data">;
using FingertipPinkyTag = StreamTag<schema::FingertipSensorData, "fingertip/pinky/data">;
using JointStatesTag = StreamTag<schema::JointStateFrame, "joint_states">;
using JointDiagnosticsTag = StreamTag<schema::JointDiagnosticsFrame, "joint_diagnostics">;

// Its accessors, in the class's order; `make` is null while the resource
// class is not built yet.
constexpr auto kHand2 = core::frame::DeviceKind::Hand2;
constexpr AccessorRow kAccessors[] = {
    {kHand2, "ip", "IpResource", "ip_address", "IP address", &make_hand2_ip_resource},
    {kHand2, "hw_version", "HwVersionResource", "hw_version",
     "Hardware version (Major.Minor.Patch). 0.0.0 = not provisioned at factory.",
     &make_hw_version_resource},
    {kHand2, "comm_diag", "CommDiagResource", "comm_diag/hand",
     "1Hz aggregated communication diagnostics across 5 fingers (L2/L3/per-node)",
     &make_comm_diag_resource},
    {kHand2, "imu", "ImuResource", "imu", "IMU stream (accel/gyro as ImuData), ~100Hz.",
     &make_device_resource<ImuTag>},
    {kHand2, "fingertip_thumb_data", "FingertipThumbDataResource", "fingertip/thumb/data",
     "Thumb fingertip sensor data stream (pure value payload; decode per info.format)",
     &make_device_resource<FingertipThumbTag>},
    {kHand2, "fingertip_index_data", "FingertipIndexDataResource", "fingertip/index/data",
     "Index fingertip sensor data stream (pure value payload; decode per info.format)",
     &make_device_resource<FingertipIndexTag>},
    {kHand2, "fingertip_middle_data", "FingertipMiddleDataResource", "fingertip/middle/data",
     "Middle fingertip sensor data stream (pure value payload; decode per info.format)",
     &make_device_resource<FingertipMiddleTag>},
    {kHand2, "fingertip_ring_data", "FingertipRingDataResource", "fingertip/ring/data",
     "Ring fingertip sensor data stream (pure value payload; decode per info.format)",
     &make_device_resource<FingertipRingTag>},
    {kHand2, "fingertip_pinky_data", "FingertipPinkyDataResource", "fingertip/pinky/data",
     "Pinky fingertip sensor data stream (pure value payload; decode per info.format)",
     &make_device_resource<FingertipPinkyTag>},
    {kHand2, "joint_states", "JointStatesResource", "joint_states",
     "Whole-hand joint state (position / velocity / effort per joint). (virtual resource)",
     &make_device_resource<JointStatesTag>},
    {kHand2, "joint_diagnostics", "JointDiagnosticsResource", "joint_diagnostics",
     "Whole-hand joint diagnostics (status word / current / bus voltage / temperature / error "
     "code per joint). (virtual resource)",
     &make_device_resource<JointDiagnosticsTag>},
    {kHand2, "joint_command", "JointCommandResource", "joint_command",
     "Whole-hand joint command stream — per-joint position / velocity / effort; ≤1kHz broadcast.",
     &make_hand2_joint_command_resource},
};

// The shared members `KivoHand2` offers, with its docstrings.
constexpr MemberDoc kMembers[] = {
    {"device_name", "The name this device was connected under (connect's device_name)"},
    {"serial_number", "Device serial number"},
    {"info", "Device info: serial number and firmware version (DeviceInfo)"},
    {"is_connected", "Whether the device is connected"},
    {"device", "Access the underlying KivoDevice."},
    {"disconnect", ""},
    {"reboot", "Reboot device"},
    {"get", ""},
    {"set", ""},
    {"execute", ""},
    {"publish", kPublishDoc},
    {"subscribe", ""},
    {"nodes", ""},
    {"params", ""},
    {"topics", ""},
    {"resources", ""},
    {"save_params", ""},
};

py::object register_kivo_hand2(py::module_& scope, const ClassEntry& entry) {
  auto cls = bind_device_class<core::frame::DeviceKind::Hand2>(scope, entry, kMembers);
  bind_hand2_members(cls);
  return cls;
}

// Its resources around the hand.
constexpr ClassEntry kClasses[] = {
    {"IpResource", false, KIVO_RES("IP address", "ip_address"), &register_hand2_resource},
    {"HwVersionResource", false,
     KIVO_RES("Hardware version (Major.Minor.Patch). 0.0.0 = not provisioned at factory.",
              "hw_version"),
     &register_hand2_resource},
    {"MitParamsResource", false, KIVO_RES("MIT impedance parameters (kp, kd).", "mit_params"),
     &register_hand2_resource},
    {"EffortLimitResource", false,
     KIVO_RES("Per-joint current limit flat-20 (A). Exposed as 'effort_limit'; Kt=1.0 placeholder "
              "so effort(N·m)==current(A) until real Kt lands.",
              "effort_limit"),
     &register_hand2_resource},
    {"CommDiagResource", false,
     KIVO_RES("1Hz aggregated communication diagnostics across 5 fingers (L2/L3/per-node)",
              "comm_diag/hand"),
     &register_hand2_resource},
    {"ImuResource", false, KIVO_SUB("IMU stream (accel/gyro as ImuData), ~100Hz.", "imu"),
     &register_device_resource<ImuTag>},
    {"FingertipThumbDataResource", false,
     KIVO_SUB("Thumb fingertip sensor data stream (pure value payload; decode per info.format)",
              "fingertip/thumb/data"),
     &register_device_resource<FingertipThumbTag>},
    {"FingertipIndexDataResource", false,
     KIVO_SUB("Index fingertip sensor data stream (pure value payload; decode per info.format)",
              "fingertip/index/data"),
     &register_device_resource<FingertipIndexTag>},
    {"FingertipMiddleDataResource", false,
     KIVO_SUB("Middle fingertip sensor data stream (pure value payload; decode per info.format)",
              "fingertip/middle/data"),
     &register_device_resource<FingertipMiddleTag>},
    {"FingertipRingDataResource", false,
     KIVO_SUB("Ring fingertip sensor data stream (pure value payload; decode per info.format)",
              "fingertip/ring/data"),
     &register_device_resource<FingertipRingTag>},
    {"FingertipPinkyDataResource", false,
     KIVO_SUB("Pinky fingertip sensor data stream (pure value payload; decode per info.format)",
              "fingertip/pinky/data"),
     &register_device_resource<FingertipPinkyTag>},
    {"JointCommandResource", false,
     KIVO_RES("Whole-hand joint command stream — per-joint position / velocity / effort; ≤1kHz "
              "broadcast.",
              "joint_command"),
     &register_hand2_joint_command_resource},
    {"KivoHand2", false, kKivoHand2Doc, &register_kivo_hand2},
    {"JointStatesResource", false,
     KIVO_SUB("Whole-hand joint state (position / velocity / effort per joint). (virtual resource)",
              "joint_states"),
     &register_device_resource<JointStatesTag>},
    {"JointDiagnosticsResource", false,
     KIVO_SUB("Whole-hand joint diagnostics (status word / current / bus voltage / temperature / "
              "error code per joint). (virtual resource)",
              "joint_diagnostics"),
     &register_device_resource<JointDiagnosticsTag>},
};

// Its companions.
constexpr ClassEntry kCompanions[] = {
    {"ControlMode", false, kControlModeDoc, &register_control_mode},
    {"TactileType", false, kTactileTypeDoc, &register_tactile_type},
    {"TactileState", false, kTactileStateDoc, &register_tactile_state},
    {"TactileStatus", false,
     "A finger's tactile model + runtime state, returned by\n`KivoHand2.tactile_status`.",
     &register_tactile_status},
    {"FingerHandle", false, "A finger handle providing access to its 4 joints.",
     &register_finger_handle},
    {"JointHandle", false,
     "A single joint handle — resource-style entry `joint.X().set()/.get()`\n"
     "Follows the whole-hand `hand.X()` style and the glove's resource style.",
     &register_joint_handle},
    {"HandednessResource", false, "Handedness resource (device-level, GET only).",
     &register_hand2_resource},
    {"DeviceEffortLimitResource", false,
     "Device-level effort limit resource. `.set(value)` is polymorphic.", &register_hand2_resource},
    {"DeviceMitParamsResource", false, nullptr, &register_hand2_resource},
    {"OnlineJointsCountResource", false,
     "Device-level online joints count resource. `.get()` returns the number of\n"
     "joints currently online.\n\n"
     "m-6994979023 (delete-0040): the data source switched from the removed 0x0040\n"
     "diagnostics batch to `comm_diag()` (per-node online flag).",
     &register_hand2_resource},
    {"JointCommandPublisher", false,
     "Typed publisher for the joint_command topic.\n\n"
     "Accepts a list of 20 `JointCommand` (AOS) instead of raw bytes.\n"
     "Sequence number is auto-incremented.",
     &register_hand2_joint_command_publisher},
    {"JointEffortLimitResource", false, nullptr, &register_hand2_resource},
    {"JointErrorCodeResource", false, nullptr, &register_hand2_resource},
    {"JointStatusWordResource", false, nullptr, &register_hand2_resource},
};

}  // namespace

// Called by the generated family list (add_families) before the module is
// made. The ranks keep the module's order: glove, first hand, second hand
// among the device classes; glove, second hand, first hand among the
// companions.
void add_family_hand2() {
  add_family_accessors(kAccessors);
  add_family_classes({ClassGroup::Devices, 2, kClasses});
  add_family_classes({ClassGroup::Companions, 1, kCompanions});
}

}  // namespace kivo::python
