#include "python/resources.hpp"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "core/schema/records.hpp"
#include "python/bind_device.hpp"
#include "python/bind_glove.hpp"
#include "python/bind_hand.hpp"
#include "python/bind_hand2.hpp"
#include "python/bind_tactile.hpp"
#include "python/callback_subscription.hpp"
#include "python/errors.hpp"
#include "python/front_ends.hpp"
#include "python/manager_methods.hpp"
#include "python/manager_seam.hpp"
#include "python/released_wait.hpp"
#include "python/subscription.hpp"
#include "sdk/hub/typed_subscription.hpp"

namespace kivo::python {
namespace {

namespace schema = core::schema;

constexpr const char* kSubscribeDoc = "subscribe($self)\n--\n\n";
constexpr const char* kSubscribeWithCallbackDoc =
    "subscribe_with_callback($self, callback, on_error=None)\n--\n\n";

/// A resource path as a template argument.
template <std::size_t N>
struct PathText {
  char text[N];
  constexpr PathText(const char (&s)[N]) { std::copy_n(s, N, text); }  // NOLINT: implicit
};

/// A streaming resource of the device classes: its payload record and path.
template <class P, PathText Path>
struct StreamTag {
  using Payload = P;
  static constexpr const char* kPath = Path.text;
};

using ImuPalmTag = StreamTag<schema::ImuData, "imu_raw/palm">;
using ImuThumbTag = StreamTag<schema::ImuData, "imu_raw/thumb">;
using ImuIndexTag = StreamTag<schema::ImuData, "imu_raw/index">;
using ImuMiddleTag = StreamTag<schema::ImuData, "imu_raw/middle">;
using ImuRingTag = StreamTag<schema::ImuData, "imu_raw/ring">;
using ImuPinkyTag = StreamTag<schema::ImuData, "imu_raw/pinky">;
using ImuDataPalmTag = StreamTag<schema::ImuData, "imu_data/palm">;
using ImuDataThumbTag = StreamTag<schema::ImuData, "imu_data/thumb">;
using ImuDataIndexTag = StreamTag<schema::ImuData, "imu_data/index">;
using ImuDataMiddleTag = StreamTag<schema::ImuData, "imu_data/middle">;
using ImuDataRingTag = StreamTag<schema::ImuData, "imu_data/ring">;
using ImuDataPinkyTag = StreamTag<schema::ImuData, "imu_data/pinky">;
using EmfPosesTag = StreamTag<schema::EmfPoseArray, "emf_poses">;
using TipPosesTag = StreamTag<schema::FingertipPoses, "tip_poses">;
using HandJointAnglesTag = StreamTag<schema::HandJointAngles, "hand_joint_angles">;
using HandSkeletonTag = StreamTag<schema::HandSkeleton, "hand_skeleton">;
using TactilePointCloudTag = StreamTag<schema::PointCloud, "tactile_point_cloud">;
using TactileTag = StreamTag<schema::TactileFrame, "tactile">;
using TactileZonesTag = StreamTag<schema::TactileZones, "tactile_zones">;
using ImuTag = StreamTag<schema::ImuData, "imu">;
using FingertipThumbTag = StreamTag<schema::FingertipSensorData, "fingertip/thumb/data">;
using FingertipIndexTag = StreamTag<schema::FingertipSensorData, "fingertip/index/data">;
using FingertipMiddleTag = StreamTag<schema::FingertipSensorData, "fingertip/middle/data">;
using FingertipRingTag = StreamTag<schema::FingertipSensorData, "fingertip/ring/data">;
using FingertipPinkyTag = StreamTag<schema::FingertipSensorData, "fingertip/pinky/data">;
using HandJointStatesTag = StreamTag<schema::HandJointStates, "joint/states">;
using TactileStatusTag = StreamTag<schema::TactileGloveStatus, "tactile/status">;
using TactileBinaryTag = StreamTag<schema::TactileBinary, "tactile_binary">;
using TactileResidualTag = StreamTag<schema::TactileResidual, "tactile_residual">;
using JointStatesTag = StreamTag<schema::JointStateFrame, "joint_states">;
using JointDiagnosticsTag = StreamTag<schema::JointDiagnosticsFrame, "joint_diagnostics">;
using TactilePressureFrameTag = StreamTag<schema::TactileGloveFrame, "tactile/pressure_frame">;

/// A resource object: its own copy of the device's handle.
template <class Tag>
struct DeviceResource {
  sdk::Device device;
};

template <class Tag>
py::object register_device_resource(py::module_& scope, const ClassEntry& entry) {
  using R = DeviceResource<Tag>;
  using P = typename Tag::Payload;
  py::class_<R> cls(scope, entry.name, entry.doc, py::is_final());
  cls.def(
      "subscribe", [](const R& r) { return py::cast(subscribe_path(r.device, Tag::kPath)); },
      kSubscribeDoc);
  cls.def(
      "subscribe_with_callback",
      [](const R& r, py::object callback, py::object on_error) {
        auto sub = value_or_raise(
            run_released([device = r.device] { return device.template subscribe<P>(Tag::kPath); }));
        return py::cast(
            spawn_callback_thread<P>(std::move(sub), std::move(callback), std::move(on_error)));
      },
      py::arg("callback"), py::arg("on_error") = py::none(), kSubscribeWithCallbackDoc);
  return cls;
}

/// The streaming resource classes registered by name.
struct StreamClass {
  const char* name;
  py::object (*reg)(py::module_& scope, const ClassEntry& entry);
};

constexpr StreamClass kStreamClasses[] = {
    {"ImuPalmResource", &register_device_resource<ImuPalmTag>},
    {"ImuThumbResource", &register_device_resource<ImuThumbTag>},
    {"ImuIndexResource", &register_device_resource<ImuIndexTag>},
    {"ImuMiddleResource", &register_device_resource<ImuMiddleTag>},
    {"ImuRingResource", &register_device_resource<ImuRingTag>},
    {"ImuPinkyResource", &register_device_resource<ImuPinkyTag>},
    {"ImuDataPalmResource", &register_device_resource<ImuDataPalmTag>},
    {"ImuDataThumbResource", &register_device_resource<ImuDataThumbTag>},
    {"ImuDataIndexResource", &register_device_resource<ImuDataIndexTag>},
    {"ImuDataMiddleResource", &register_device_resource<ImuDataMiddleTag>},
    {"ImuDataRingResource", &register_device_resource<ImuDataRingTag>},
    {"ImuDataPinkyResource", &register_device_resource<ImuDataPinkyTag>},
    {"EmfPosesResource", &register_device_resource<EmfPosesTag>},
    {"TipPosesResource", &register_device_resource<TipPosesTag>},
    {"HandJointAnglesResource", &register_device_resource<HandJointAnglesTag>},
    {"HandSkeletonResource", &register_device_resource<HandSkeletonTag>},
    {"TactilePointCloudResource", &register_device_resource<TactilePointCloudTag>},
    {"TactileResource", &register_device_resource<TactileTag>},
    {"TactileZonesResource", &register_device_resource<TactileZonesTag>},
    {"ImuResource", &register_device_resource<ImuTag>},
    {"FingertipThumbDataResource", &register_device_resource<FingertipThumbTag>},
    {"FingertipIndexDataResource", &register_device_resource<FingertipIndexTag>},
    {"FingertipMiddleDataResource", &register_device_resource<FingertipMiddleTag>},
    {"FingertipRingDataResource", &register_device_resource<FingertipRingTag>},
    {"FingertipPinkyDataResource", &register_device_resource<FingertipPinkyTag>},
    {"KivoHandJointStatesResource", &register_device_resource<HandJointStatesTag>},
    {"TactileStatusResource", &register_device_resource<TactileStatusTag>},
};

// A global stream: the device manager first, which registers the devices
// that provide it.
sdk::hub::TypedSubscription<schema::FrameTransforms> subscribe_transforms(std::string_view name) {
  (void)sdk_manager_global();
  return value_or_raise(run_released([name = std::string(name)] {
    return sdk::hub::subscribe_virtual_global_typed<schema::FrameTransforms>(name);
  }));
}

/// "tf_static" or "tf": the global transform streams.
template <class R, PathText Name>
py::object register_transforms_resource(py::module_& scope, const ClassEntry& entry) {
  using P = schema::FrameTransforms;
  py::class_<R> cls(scope, entry.name, entry.doc, py::is_final());
  cls.def(
      "subscribe",
      [](const R&) {
        return py::cast(Subscription::new_typed<P>(subscribe_transforms(Name.text),
                                                   std::string(Name.text), std::string()));
      },
      kSubscribeDoc);
  cls.def(
      "subscribe_with_callback",
      [](const R&, py::object callback, py::object on_error) {
        return py::cast(spawn_callback_thread<P>(subscribe_transforms(Name.text),
                                                 std::move(callback), std::move(on_error)));
      },
      py::arg("callback"), py::arg("on_error") = py::none(), kSubscribeWithCallbackDoc);
  return cls;
}

template <class Tag>
py::object make_device_resource(const KivoDeviceHandle& d) {
  return py::cast(DeviceResource<Tag>{d.device});
}

py::object make_tactile_diagnostics(const KivoDeviceHandle& d) {
  return make_tactile_diagnostics_resource(d.device);
}
py::object make_hand_model_path(const KivoDeviceHandle& d) {
  return make_hand_model_path_resource(d.device);
}

constexpr const char* kRateDividerDoc =
    "emf_poses output rate divider (N>=1, default 1). Output rate = input/N;\n"
    "downstream hand_joint_angles / hand_skeleton / tip_poses follow, reducing IK/FK CPU.";

// Every accessor of the device classes, in each class's order; `make` is
// null while the resource class is not built yet.
constexpr auto kGlove = sdk::DeviceKind::Glove;
constexpr auto kHand2 = sdk::DeviceKind::Hand2;
constexpr auto kHand = sdk::DeviceKind::Hand;

constexpr AccessorRow kAccessors[] = {
    {kGlove, "ip", "IpResource", "ip_address", "IP address", &make_glove_ip_resource},
    {kGlove, "sn", "SnResource", "serial_number", "Device serial number", &make_sn_resource},
    {kGlove, "port", "PortResource", "data_port", "Data port", &make_port_resource},
    {kGlove, "version", "VersionResource", "firmware_version", "Firmware version",
     &make_version_resource},
    {kGlove, "hand_side", "HandSideResource", "hand_side", "Hand side (\"left\"/\"right\")",
     &make_hand_side_resource},
    {kGlove, "emf_poses_rate_divider", "EmfPosesRateDividerResource",
     "algorithms.emf_poses.rate_divider", kRateDividerDoc, &make_emf_poses_rate_divider_resource},
    {kGlove, "hand_model_path", "HandModelPathResource", "calibration.hand_model_path",
     "Custom hand URDF path used by online IK.", &make_hand_model_path},
    {kGlove, "tactile", "TactileResource", "tactile", "Calibrated tactile data",
     &make_device_resource<TactileTag>},
    {kGlove, "tactile_zones", "TactileZonesResource", "tactile_zones", "Zone-grouped tactile data",
     &make_device_resource<TactileZonesTag>},
    {kGlove, "imu_palm", "ImuPalmResource", "imu_raw/palm", "Palm IMU data",
     &make_device_resource<ImuPalmTag>},
    {kGlove, "imu_thumb", "ImuThumbResource", "imu_raw/thumb", "Thumb IMU data",
     &make_device_resource<ImuThumbTag>},
    {kGlove, "imu_index", "ImuIndexResource", "imu_raw/index", "Index finger IMU data",
     &make_device_resource<ImuIndexTag>},
    {kGlove, "imu_middle", "ImuMiddleResource", "imu_raw/middle", "Middle finger IMU data",
     &make_device_resource<ImuMiddleTag>},
    {kGlove, "imu_ring", "ImuRingResource", "imu_raw/ring", "Ring finger IMU data",
     &make_device_resource<ImuRingTag>},
    {kGlove, "imu_pinky", "ImuPinkyResource", "imu_raw/pinky", "Pinky finger IMU data",
     &make_device_resource<ImuPinkyTag>},
    {kGlove, "emf_poses", "EmfPosesResource", "emf_poses",
     "EMF pose estimation output (virtual resource)", &make_device_resource<EmfPosesTag>},
    {kGlove, "imu_data_palm", "ImuDataPalmResource", "imu_data/palm",
     "Palm fused IMU data (virtual resource)", &make_device_resource<ImuDataPalmTag>},
    {kGlove, "imu_data_thumb", "ImuDataThumbResource", "imu_data/thumb",
     "Thumb fused IMU data (virtual resource)", &make_device_resource<ImuDataThumbTag>},
    {kGlove, "imu_data_index", "ImuDataIndexResource", "imu_data/index",
     "Index finger fused IMU data (virtual resource)", &make_device_resource<ImuDataIndexTag>},
    {kGlove, "imu_data_middle", "ImuDataMiddleResource", "imu_data/middle",
     "Middle finger fused IMU data (virtual resource)", &make_device_resource<ImuDataMiddleTag>},
    {kGlove, "imu_data_ring", "ImuDataRingResource", "imu_data/ring",
     "Ring finger fused IMU data (virtual resource)", &make_device_resource<ImuDataRingTag>},
    {kGlove, "imu_data_pinky", "ImuDataPinkyResource", "imu_data/pinky",
     "Pinky finger fused IMU data (virtual resource)", &make_device_resource<ImuDataPinkyTag>},
    {kGlove, "tip_poses", "TipPosesResource", "tip_poses",
     "Fingertip poses in wrist frame (from IK→FK) (virtual resource)",
     &make_device_resource<TipPosesTag>},
    {kGlove, "hand_joint_angles", "HandJointAnglesResource", "hand_joint_angles",
     "Hand joint angles from IK solver (21 DoF) (virtual resource)",
     &make_device_resource<HandJointAnglesTag>},
    {kGlove, "hand_skeleton", "HandSkeletonResource", "hand_skeleton",
     "Hand skeleton (21 MediaPipe landmarks) (virtual resource)",
     &make_device_resource<HandSkeletonTag>},
    {kGlove, "tactile_point_cloud", "TactilePointCloudResource", "tactile_point_cloud",
     "3D tactile point cloud in wrist frame (virtual resource)",
     &make_device_resource<TactilePointCloudTag>},
    {kGlove, "tactile_residual", "TactileResidualResource", "tactile_residual",
     "Continuous contact signal from NC baseline (24x31 row-major signed residual actual-μ-bias) "
     "(virtual resource)",
     &make_device_resource<TactileResidualTag>},
    {kGlove, "tactile_binary", "TactileBinaryResource", "tactile_binary",
     "Binary contact detection from NC baseline (24x31 row-major) (virtual resource)",
     &make_device_resource<TactileBinaryTag>},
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

}  // namespace

py::object register_tf_static_resource(py::module_& scope, const ClassEntry& entry) {
  return register_transforms_resource<TfStaticResource, "tf_static">(scope, entry);
}

py::object register_tf_resource(py::module_& scope, const ClassEntry& entry) {
  return register_transforms_resource<TfResourceHandle, "tf">(scope, entry);
}

py::object register_stream_resource(py::module_& scope, const ClassEntry& entry) {
  for (const auto& c : kStreamClasses) {
    if (std::string_view(c.name) == entry.name) return c.reg(scope, entry);
  }
  throw std::logic_error(std::string("no streaming resource class ") + entry.name);
}

py::object register_tactile_binary_resource(py::module_& scope, const ClassEntry& entry) {
  return register_device_resource<TactileBinaryTag>(scope, entry);
}
py::object register_tactile_residual_resource(py::module_& scope, const ClassEntry& entry) {
  return register_device_resource<TactileResidualTag>(scope, entry);
}
py::object register_joint_states_resource(py::module_& scope, const ClassEntry& entry) {
  return register_device_resource<JointStatesTag>(scope, entry);
}
py::object register_joint_diagnostics_resource(py::module_& scope, const ClassEntry& entry) {
  return register_device_resource<JointDiagnosticsTag>(scope, entry);
}
py::object register_tactile_pressure_frame_resource(py::module_& scope, const ClassEntry& entry) {
  return register_device_resource<TactilePressureFrameTag>(scope, entry);
}

std::span<const AccessorRow> accessor_table() { return kAccessors; }

const char* accessor_doc(const AccessorRow& row) {
  static auto* docs = new std::deque<std::string>();  // pybind11 keeps the pointers
  docs->push_back(std::string(row.accessor) + "($self)\n--\n\n" + row.doc);
  return docs->back().c_str();
}

}  // namespace kivo::python
