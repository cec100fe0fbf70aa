#include "python/glove/bind_glove.hpp"

#include <cstdint>
#include <string>

#include "core/schema/records.hpp"
#include "python/device/device_class.hpp"
#include "python/device/device_resource.hpp"
#include "python/device/resources.hpp"
#include "python/device/value_resource.hpp"
#include "python/glove/glove_offline.hpp"
#include "python/glove/glove_streams.hpp"
#include "python/glove/hand_model_path.hpp"
#include "python/util/convert.hpp"
#include "python/util/errors.hpp"
#include "python/util/released_wait.hpp"
#include "python/values/typed_values.hpp"
#include "python/values/values.hpp"
#include "sdk/families/glove/params.hpp"

namespace kivo::python {

// Its stream resources' classes are instantiated in bind_glove_streams.cpp.
#define KIVO_GLOVE_STREAM(Tag)                                                               \
  extern template py::object register_device_resource<Tag>(py::module_&, const ClassEntry&); \
  extern template py::object make_device_resource<Tag>(const KivoDeviceHandle&);
KIVO_GLOVE_STREAMS(KIVO_GLOVE_STREAM)
#undef KIVO_GLOVE_STREAM

namespace {

struct IpTag : ValueTag<std::string, true> {
  static constexpr const char* kPath = "ip_address";
};
struct PortTag : ValueTag<std::uint16_t, true> {
  static constexpr const char* kPath = "data_port";
};
struct SnTag : ValueTag<std::string, false> {
  static constexpr const char* kPath = "serial_number";
};
struct VersionTag : ValueTag<std::string, false> {
  static constexpr const char* kPath = "firmware_version";
};
struct HandSideTag : ValueTag<std::string, false> {
  static constexpr const char* kPath = "hand_side";
};
struct RateDividerTag : ValueTag<std::int64_t, true> {
  static constexpr const char* kPath = "algorithms.emf_poses.rate_divider";
};

constexpr const char* kSyncTimeDoc =
    "sync_time($self)\n--\n\n"
    "Trigger one NTP-style time-sync exchange and apply the offset to the device.\n\n"
    "Blocking call. Each invocation overwrites the offset stored on the device.\n"
    "The SDK already runs a built-in 30 s auto-sync once connected, so most\n"
    "callers never need this; use it to force an immediate sync before a\n"
    "time-sensitive operation, or to inspect the latest sync quality through\n"
    "the returned `round_trip_us`: the offset is off by at most half of it.\n"
    "Neither message is resent, so over a lossy link a call may time out.\n\n"
    "Raises:\n"
    "    KivoException: the device is disconnected, the network timed out, the\n"
    "        device answered with a non-zero status, or the host wall clock\n"
    "        jumped during the sync window (for example an NTP step). The\n"
    "        auto-sync retries on its own; manual callers may simply retry.";

}  // namespace

py::object register_glove_ip_resource(py::module_& s, const ClassEntry& e) {
  return register_value_resource<IpTag>(s, e);
}
py::object register_port_resource(py::module_& s, const ClassEntry& e) {
  return register_value_resource<PortTag>(s, e);
}
py::object register_sn_resource(py::module_& s, const ClassEntry& e) {
  return register_value_resource<SnTag>(s, e);
}
py::object register_version_resource(py::module_& s, const ClassEntry& e) {
  return register_value_resource<VersionTag>(s, e);
}
py::object register_hand_side_resource(py::module_& s, const ClassEntry& e) {
  return register_value_resource<HandSideTag>(s, e);
}
py::object register_emf_poses_rate_divider_resource(py::module_& s, const ClassEntry& e) {
  return register_value_resource<RateDividerTag>(s, e);
}

void bind_glove_members(py::class_<KivoGloveHandle>& cls) {
  cls.def(
      "sync_time", [](const KivoGloveHandle& g) { return glove_sync_time(g); }, kSyncTimeDoc);
  bind_calibrate(cls);
  bind_offline_pipeline_factory(cls);
}

py::object make_glove_ip_resource(const KivoDeviceHandle& d) {
  return make_value_resource<IpTag>(d);
}
py::object make_port_resource(const KivoDeviceHandle& d) { return make_value_resource<PortTag>(d); }
py::object make_sn_resource(const KivoDeviceHandle& d) { return make_value_resource<SnTag>(d); }
py::object make_version_resource(const KivoDeviceHandle& d) {
  return make_value_resource<VersionTag>(d);
}
py::object make_hand_side_resource(const KivoDeviceHandle& d) {
  return make_value_resource<HandSideTag>(d);
}
py::object make_emf_poses_rate_divider_resource(const KivoDeviceHandle& d) {
  return make_value_resource<RateDividerTag>(d);
}

namespace {

// The class and its companions, as the module's class table lists them.
constexpr const char* kKivoGloveDoc =
    "KivoGlove(device)\n--\n\n"
    "Intelligent data glove for robot teleoperation and human-computer interaction research, "
    "capturing real-time tactile and hand posture data.";
constexpr const char* kHandModelPathDoc =
    "Custom hand URDF path used by online IK (SDK param).\n\n"
    "Not supported for the default SDK user: its online IK always uses the\n"
    "built-in default URDF, so `set()` raises a `KivoException` explaining how\n"
    "to switch to a named SDK user first. `set()` also validates that the path\n"
    "points to a readable file and raises instead of storing an unusable path.";

py::object make_hand_model_path(const KivoDeviceHandle& d) {
  return make_hand_model_path_resource(d.device);
}

constexpr const char* kRateDividerDoc =
    "emf_poses output rate divider (N>=1, default 1). Output rate = input/N;\n"
    "downstream hand_joint_angles / hand_skeleton / tip_poses follow, reducing IK/FK CPU.";

using namespace glove;  // NOLINT: its stream tags, for the tables below

// Its accessors, in the class's order; `make` is null while the resource
// class is not built yet.
constexpr auto kGlove = core::frame::DeviceKind::Glove;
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
    {kGlove, "hand_model_path", "HandModelPathResource",
     sdk::families::glove::kHandModelPathKey.data(), "Custom hand URDF path used by online IK.",
     &make_hand_model_path},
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
};

// The shared members `KivoGlove` offers, with its docstrings.
constexpr MemberDoc kMembers[] = {
    {"device_name", "The name this device was connected under (connect's device_name)"},
    {"serial_number", "Device serial number"},
    {"info", "Device info"},
    {"is_connected", "Whether the device is connected"},
    {"disconnect", ""},
    {"reboot", "Reboot device"},
    {"get", "Get parameter value"},
    {"set", "Set parameter value"},
    {"execute", "Execute an action"},
    {"publish", "Create a publish stream"},
    {"subscribe", "Subscribe to a topic stream"},
    {"nodes", "Get all nodes"},
    {"params", "Get all parameters"},
    {"topics", "Get device-level topics (excludes global topics like tf_static)"},
    {"resources", "Get all resources"},
    {"save_params", "Save all parameters to disk"},
    {"get_device_log_dir", "Get device log binary file storage directory"},
    {"set_device_log_elf",
     "Set the firmware ELF file used to decode the device's deferred-format log frames"},
};

py::object register_kivo_glove(py::module_& scope, const ClassEntry& entry) {
  auto cls = bind_device_class<core::frame::DeviceKind::Glove>(scope, entry, kMembers);
  bind_glove_members(cls);
  return cls;
}

// Its resources, the glove, its virtual resources.
constexpr ClassEntry kClasses[] = {
    {"SnResource", false, KIVO_RES("Device serial number", "serial_number"), &register_sn_resource},
    {"VersionResource", false, KIVO_RES("Firmware version", "firmware_version"),
     &register_version_resource},
    {"IpResource", false, KIVO_RES("IP address", "ip_address"), &register_glove_ip_resource},
    {"PortResource", false, KIVO_RES("Data port", "data_port"), &register_port_resource},
    {"HandSideResource", false, KIVO_RES("Hand side (\"left\"/\"right\")", "hand_side"),
     &register_hand_side_resource},
    {"TactileResource", false, KIVO_SUB("Calibrated tactile data", "tactile"),
     &register_device_resource<TactileTag>},
    {"TactileZonesResource", false, KIVO_SUB("Zone-grouped tactile data", "tactile_zones"),
     &register_device_resource<TactileZonesTag>},
    {"ImuPalmResource", false, KIVO_SUB("Palm IMU data", "imu_raw/palm"),
     &register_device_resource<ImuPalmTag>},
    {"ImuThumbResource", false, KIVO_SUB("Thumb IMU data", "imu_raw/thumb"),
     &register_device_resource<ImuThumbTag>},
    {"ImuIndexResource", false, KIVO_SUB("Index finger IMU data", "imu_raw/index"),
     &register_device_resource<ImuIndexTag>},
    {"ImuMiddleResource", false, KIVO_SUB("Middle finger IMU data", "imu_raw/middle"),
     &register_device_resource<ImuMiddleTag>},
    {"ImuRingResource", false, KIVO_SUB("Ring finger IMU data", "imu_raw/ring"),
     &register_device_resource<ImuRingTag>},
    {"ImuPinkyResource", false, KIVO_SUB("Pinky finger IMU data", "imu_raw/pinky"),
     &register_device_resource<ImuPinkyTag>},
    {"KivoGlove", false, kKivoGloveDoc, &register_kivo_glove},
    {"EmfPosesResource", false,
     KIVO_SUB("EMF pose estimation output (virtual resource)", "emf_poses"),
     &register_device_resource<EmfPosesTag>},
    {"ImuDataPalmResource", false,
     KIVO_SUB("Palm fused IMU data (virtual resource)", "imu_data/palm"),
     &register_device_resource<ImuDataPalmTag>},
    {"ImuDataThumbResource", false,
     KIVO_SUB("Thumb fused IMU data (virtual resource)", "imu_data/thumb"),
     &register_device_resource<ImuDataThumbTag>},
    {"ImuDataIndexResource", false,
     KIVO_SUB("Index finger fused IMU data (virtual resource)", "imu_data/index"),
     &register_device_resource<ImuDataIndexTag>},
    {"ImuDataMiddleResource", false,
     KIVO_SUB("Middle finger fused IMU data (virtual resource)", "imu_data/middle"),
     &register_device_resource<ImuDataMiddleTag>},
    {"ImuDataRingResource", false,
     KIVO_SUB("Ring finger fused IMU data (virtual resource)", "imu_data/ring"),
     &register_device_resource<ImuDataRingTag>},
    {"ImuDataPinkyResource", false,
     KIVO_SUB("Pinky finger fused IMU data (virtual resource)", "imu_data/pinky"),
     &register_device_resource<ImuDataPinkyTag>},
    {"TipPosesResource", false,
     KIVO_SUB("Fingertip poses in wrist frame (from IK→FK) (virtual resource)", "tip_poses"),
     &register_device_resource<TipPosesTag>},
    {"HandJointAnglesResource", false,
     KIVO_SUB("Hand joint angles from IK solver (21 DoF) (virtual resource)", "hand_joint_angles"),
     &register_device_resource<HandJointAnglesTag>},
    {"HandSkeletonResource", false,
     KIVO_SUB("Hand skeleton (21 MediaPipe landmarks) (virtual resource)", "hand_skeleton"),
     &register_device_resource<HandSkeletonTag>},
    {"TactilePointCloudResource", false,
     KIVO_SUB("3D tactile point cloud in wrist frame (virtual resource)", "tactile_point_cloud"),
     &register_device_resource<TactilePointCloudTag>},
    {"TactileResidualResource", false,
     KIVO_SUB("Continuous contact signal from NC baseline (24x31 row-major signed residual "
              "actual-μ-bias) (virtual resource)",
              "tactile_residual"),
     &register_device_resource<TactileResidualTag>},
    {"TactileBinaryResource", false,
     KIVO_SUB("Binary contact detection from NC baseline (24x31 row-major) (virtual resource)",
              "tactile_binary"),
     &register_device_resource<TactileBinaryTag>},
};

// Its companions.
constexpr ClassEntry kCompanions[] = {
    // The glove's offline pipeline.
    {"KivoGloveOfflinePipeline", false, nullptr, &register_offline_pipeline},
    {"OfflineHandJointAnglesResource", false, nullptr, &register_offline_hand_joint_angles},
    {"OfflineTipPosesResource", false, nullptr, &register_offline_tip_poses},
    {"OfflineHandSkeletonResource", false, nullptr, &register_offline_hand_skeleton},
    {"OfflineImuDataResource", false, nullptr, &register_offline_imu_data},
    // The glove's SDK-parameter resources.
    {"EmfPosesRateDividerResource", false, "emf_poses 降频因数访问器（GET/SET，SDK param）。",
     &register_emf_poses_rate_divider_resource},
    {"HandModelPathResource", false, kHandModelPathDoc, &register_hand_model_path_resource},
};

}  // namespace

// Called by the generated family list (add_families) before the module is
// made. The ranks keep the module's order: glove, first hand, second hand
// among the device classes; glove, second hand, first hand among the
// companions.
void add_family_glove() {
  add_family_accessors(kAccessors);
  add_family_classes({ClassGroup::Devices, 0, kClasses});
  add_family_classes({ClassGroup::Companions, 0, kCompanions});
}

}  // namespace kivo::python
