#include "python/class_table.hpp"

#include <array>
#include <string>
#include <utility>

#include "python/bind_device.hpp"
#include "python/bind_glove.hpp"
#include "python/bind_hand.hpp"
#include "python/bind_hand2.hpp"
#include "python/glove_offline.hpp"
#include "python/bind_manager.hpp"
#include "python/bind_recording.hpp"
#include "python/bind_retarget.hpp"
#include "python/bind_tactile.hpp"
#include "python/bind_values.hpp"
#include "python/callback_subscription.hpp"
#include "python/connect_options.hpp"
#include "python/module_init.hpp"
#include "python/publisher.hpp"
#include "python/py_records.hpp"
#include "python/resources.hpp"
#include "python/subscription.hpp"

namespace kivo::python {
namespace {

// Resource classes end their docstring with a "Path:" paragraph.
#define KIVO_RES(doc, path) doc "\n\nPath: " path
#define KIVO_SUB(doc, path) KIVO_RES(doc, path)

constexpr const char* kSdkManagerDoc =
    "SDK Manager Python binding\n\n"
    "Singleton pattern, obtain via `SdkManager.instance()`.\n"
    "Provides device discovery, connection management, and path routing.";
constexpr const char* kKivoDeviceDoc =
    "Device handle Python binding\n\n"
    "Lightweight handle, safe to clone. Provides resource read/write and subscription.";
constexpr const char* kParamDoc =
    "Parameter descriptor\n\n"
    "A Param represents a configuration parameter accessible via the get/set methods.\n"
    "The path uses `.` to separate node levels (e.g. `sensor.gain`).";
constexpr const char* kTopicDoc =
    "Topic descriptor\n\n"
    "A Topic represents a data stream accessible via the subscribe/publish methods.\n"
    "The path uses `/` to separate node levels (e.g. `sensor/tactile_matrix`).";
constexpr const char* kHandednessDoc =
    "Handedness (left / right) for bimanual devices.\n\n"
    "Used with `SdkManager.connect(handedness=...)` to discover and connect a\n"
    "device by side. Currently relies on the Kivo Hand 2 firmware convention that\n"
    "the 4th character of the SN encodes the side ('J' = left / 'K' = right).";
constexpr const char* kSubscriptionDoc =
    "Generic subscription handle Python binding\n\n"
    "Used to receive data streams from the device.";
constexpr const char* kPublisherDoc =
    "Publisher handle\n\nUsed to send data streams to the device.";
constexpr const char* kKivoGloveDoc =
    "KivoGlove(device)\n--\n\n"
    "Intelligent data glove for robot teleoperation and human-computer interaction research, "
    "capturing real-time tactile and hand posture data.";
constexpr const char* kKivoHandDoc =
    "KivoHand(device)\n--\n\n"
    "Canonical Kivo dexterous hand (5 fingers x 4 joints, USB CANopen) with optional tactile "
    "glove sub-module (USB CDC, 24x32 pressure)";
constexpr const char* kKivoHand2Doc =
    "KivoHand2(device)\n--\n\nKivo Hand 2 dexterous hand (5 fingers x 4 joints)";
constexpr const char* kQuaternionDoc =
    "Quaternion(x, y, z, w)\n--\n\n"
    "Quaternion (f64)\n\n"
    "The Python side always uses f64 precision. f32 quaternions received from a\n"
    "device are automatically promoted to f64.\n"
    "Follows the ROS convention with (x, y, z, w) ordering.";
constexpr const char* kStatusWordDoc =
    "Joint status word (public view).\n\n"
    "The on-wire `status_word` is a `u32` whose **low 16 bits are public** and high\n"
    "16 bits are internal/RAS diagnostics (design doc 51-19 §3). Python only ever\n"
    "sees this decoded public view — the internal bits are not present here, so they\n"
    "cannot leak through any resource that carries `status_word` (GET or SUB frames).\n\n"
    "The SDK core keeps the raw 32-bit word and can decode all of it for internal tools.";
constexpr const char* kHandModelPathDoc =
    "Custom hand URDF path used by online IK (SDK param).\n\n"
    "Not supported for the default SDK user: its online IK always uses the\n"
    "built-in default URDF, so `set()` raises a `KivoException` explaining how\n"
    "to switch to a named SDK user first. `set()` also validates that the path\n"
    "points to a readable file and raises instead of storing an unusable path.";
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
constexpr const char* kHandModelDoc =
    "Which Kivo hand model the qpos targets.\n\n"
    "Mirrors [`kivo_sdk::retargeting::HandModel`]. `hand_model` selects the builtin\n"
    "IK config (config + URDF). Exposed to Python as\n"
    "`kivo_sdk.HandModel`; compares equal to its discriminant\n"
    "(`HandModel.KivoHand2 == 1`).";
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
constexpr const char* kTopicRecorderDoc =
    "TopicRecorder(compression=\"lz4\", chunk_size=None)\n--\n\n"
    "MCAP recording session configurator\n\n"
    "Register channels via record() and start recording with start().\n"
    "Supports episode quick-switch: reuse session config, change output path.\n\n"
    "Example:\n"
    "    session = TopicRecorder(compression=\"lz4\")\n"
    "    session.record(glove.tactile().subscribe())\n"
    "    handle = await session.start(\"./data/episode.mcap\")";

const ClassEntry kTable[] = {
    // Group 1: core classes.
    {"SdkManager", false, kSdkManagerDoc, &register_sdk_manager},
    {"KivoDevice", false, kKivoDeviceDoc, &register_kivo_device},
    {"ConnectOptions", false,
     "ConnectOptions(timeout_ms=1000, retry_count=3, enable_bridge=True, "
     "auto_time_sync_interval_ms=...)\n--\n\nConnection options",
     &register_connect_options},
    {"Resource", false, "Resource descriptor", &register_resource},
    {"Param", false, kParamDoc, &register_param},
    {"Topic", false, kTopicDoc, &register_topic},
    {"NodeInfo", false, "Node information", &register_node_info},
    {"DiscoveredDevice", false, "Discovered device information", &register_discovered_device},
    {"DeviceInfo", false, "Device information", &register_device_info},
    {"TimeSyncResult", true, nullptr, &register_time_sync_result},
    {"TransportType", false, "Transport type enumeration", &register_transport_type},
    {"DeviceType", false, "Device type, known at scan time.", &register_device_type},
    {"Handedness", false, kHandednessDoc, &register_handedness},
    {"Subscription", false, kSubscriptionDoc, &register_subscription},
    {"Publisher", false, kPublisherDoc, &register_publisher},
    {"KivoError", false, "Python binding for an SDK error", &register_kivo_error},
    {"TfStaticResource", false, "Static coordinate transforms", &register_tf_static_resource},
    {"TfResource", false, "Dynamic coordinate transforms", &register_tf_resource},

    // Group 2: schema record classes, in byte order of their names.
    {"ControlModeVec", false,
     "Per-joint control mode (0=off 1=mit 2=pos 3=vel 4=current) for all 20 joints.",
     &register_record_ControlModeVec},
    {"EffortLimitVec", false, "Per-joint current limit (A) for all 20 joints.",
     &register_record_EffortLimitVec},
    {"EmfPose", false, "EmfPose(pose, confidence)\n--\n\nEMF-derived pose with confidence score",
     &register_record_EmfPose},
    {"EmfPoseArray", false, "EmfPoseArray(header, poses)\n--\n\nArray of EMF poses",
     &register_record_EmfPoseArray},
    {"Enc1CalibResult", false,
     "Encoder1 (motor-side) calibration result + module/system error codes.",
     &register_record_Enc1CalibResult},
    {"Enc1CalibResultVec", false, "Encoder 1 calibration results for all 20 joints.",
     &register_record_Enc1CalibResultVec},
    {"Enc2CalibResult", false,
     "Encoder2 (output-shaft limit) calibration result + module/system error codes.",
     &register_record_Enc2CalibResult},
    {"Enc2CalibResultVec", false, "Encoder 2 calibration results for all 20 joints.",
     &register_record_Enc2CalibResultVec},
    {"ErrorLog", false, "Per-joint error history (variable length).", &register_record_ErrorLog},
    {"ErrorLogEntry", false,
     "ErrorLogEntry(error_code, flags, timestamp_us, uptime_us)\n--\n\n"
     "One error history record. flags packs is_first_fault(bit0) + ts_unit(bit1, 0=boot/1=wall µs)",
     &register_record_ErrorLogEntry},
    {"ErrorStatus", false,
     "ErrorStatus(warning, deferred_stop, immediate_stop, fatal)\n--\n\n"
     "Per-joint active error codes by severity.",
     &register_record_ErrorStatus},
    {"FingerCommunicationDiagnostics", false, "Per-finger L2/L3/per-node diagnostics",
     &register_record_FingerCommunicationDiagnostics},
    {"FingerJointAngles", false, "Joint angles for a single finger",
     &register_record_FingerJointAngles},
    {"FingertipPose", false, "Fingertip pose with confidence", &register_record_FingertipPose},
    {"FingertipPoses", false, "Array of fingertip poses", &register_record_FingertipPoses},
    {"FingertipSensorData", false,
     "Fingertip sensor data stream (pure value payload, interpreted per info.format)",
     &register_record_FingertipSensorData},
    {"FingertipSensorInfo", false,
     "Fingertip sensor metadata (one per link; format JSON describes data payload layout)",
     &register_record_FingertipSensorInfo},
    {"FrameHeader", false,
     "FrameHeader(seq, timestamp_us, frame_id=...)\n--\n\nCommon frame header for timestamped data",
     &register_record_FrameHeader},
    {"FrameTransform", false, "A single coordinate frame transform",
     &register_record_FrameTransform},
    {"FrameTransforms", false, "Collection of coordinate frame transforms",
     &register_record_FrameTransforms},
    {"HandCommunicationDiagnostics", false,
     "Whole-hand 1Hz aggregated diagnostics across 5 fingers",
     &register_record_HandCommunicationDiagnostics},
    {"HandJointAngles", false, "Joint angles for all fingers", &register_record_HandJointAngles},
    {"HandJointCommand", false,
     "ROS trajectory_msgs/JointTrajectoryPoint-inspired command; shared by SET "
     "joint/target_position (seq may be 0) and PUB joint_command (seq client-incrementing for "
     "drop detection)",
     &register_record_HandJointCommand},
    {"HandJointStates", false,
     "ROS sensor_msgs/JointState-style joint state; position always present, velocity / effort "
     "optional (length 0 = channel not provided). Joint order is finger-major "
     "({left,right}_finger{1..5}_joint{1..4}).",
     &register_record_HandJointStates},
    {"HandSkeleton", false, "Hand skeleton with MediaPipe landmark joints",
     &register_record_HandSkeleton},
    {"HwVersion", false,
     "HwVersion(major, minor, patch)\n--\n\n"
     "Hardware version (Major.Minor.Patch). All-zero = unprovisioned at factory.",
     &register_record_HwVersion},
    {"ImuData", false,
     "IMU sensor data with orientation, angular velocity, and linear acceleration",
     &register_record_ImuData},
    {"JointCommand", false,
     "JointCommand(position, velocity, effort)\n--\n\n"
     "Single joint command — position + velocity + effort.",
     &register_record_JointCommand},
    {"JointCommandFrame", false, "Whole-hand joint command — seq + 20 per-joint commands.",
     &register_record_JointCommandFrame},
    {"JointDiagnosticsEntry", false,
     "Single joint diagnostics (status word / current / bus voltage / temperature / error code).",
     &register_record_JointDiagnosticsEntry},
    {"JointDiagnosticsFrame", false,
     "Whole-hand joint diagnostics frame; variable-length, online joints only (look up by `nid`).",
     &register_record_JointDiagnosticsFrame},
    {"JointEntry", false, "Single joint state snapshot (one element of JointState).",
     &register_record_JointEntry},
    {"JointState", false,
     "Aggregated joint state frame; variable-length up to 20 joints. `num_joints` is a redundant "
     "header field to match `joints_len` (sanity check / readability).",
     &register_record_JointState},
    {"JointStateEntry", false, "Single joint state (position / velocity / effort).",
     &register_record_JointStateEntry},
    {"JointStateFrame", false,
     "Whole-hand joint state frame (position/velocity/effort per joint); variable-length, online "
     "joints only (look up by `nid`).",
     &register_record_JointStateFrame},
    {"MitParam", false,
     "MitParam(kp, kd)\n--\n\nMIT control parameters for a single joint (kp, kd)",
     &register_record_MitParam},
    {"MitParams", false, "Vectorized MIT params — variable-length list of MitParam",
     &register_record_MitParams},
    {"NodeDiagnostics", false, "Per-node diagnostics", &register_record_NodeDiagnostics},
    {"PointCloud", false, "Point cloud data", &register_record_PointCloud},
    {"PointField", false, "Description of a single field in a point cloud",
     &register_record_PointField},
    {"Pose", false, "Pose(position, orientation)\n--\n\nPosition and orientation in 3D space",
     &register_record_Pose},
    {"SkeletonJoint", false, "A single skeleton joint with pose and confidence",
     &register_record_SkeletonJoint},
    {"TactileBinary", false,
     "NC baseline binary contact detection output (24x31 row-major; 1.0=contact, 0.0=no contact, "
     "-1.0=invalid/masked taxel)",
     &register_record_TactileBinary},
    {"TactileFrame", false, "Processed tactile sensor frame", &register_record_TactileFrame},
    {"TactileGloveDeviceInfo", false, "Tactile glove identity (TBIM SN, hw/fw revs)",
     &register_record_TactileGloveDeviceInfo},
    {"TactileGloveDiagnostics", false, "Tactile glove diagnostics snapshot",
     &register_record_TactileGloveDiagnostics},
    {"TactileGloveFrame", false, "Single tactile pressure frame (24x32 f32, flat ~3 KB)",
     &register_record_TactileGloveFrame},
    {"TactileGloveStatus", false, "Health/availability of the paired tactile glove sub-module",
     &register_record_TactileGloveStatus},
    {"TactileRawFrame", false, "Raw tactile sensor frame", &register_record_TactileRawFrame},
    {"TactileResidual", false,
     "NC baseline continuous contact signal (24x31 row-major signed residual actual-μ-bias; "
     "-1.0=invalid/masked taxel)",
     &register_record_TactileResidual},
    {"TactileZones", false, "Tactile data grouped by finger zones", &register_record_TactileZones},
    {"TransferStats", false, "Per transfer-type stats", &register_record_TransferStats},
    {"Vector3", false, "3D vector with f32 components", &register_record_Vector3},
    {"Vector3F64", false, "Vector3F64(x, y, z)\n--\n\n3D vector with f64 components",
     &register_record_Vector3F64},

    // Group 2: the glove's resources, the glove, its virtual resources.
    {"SnResource", false, KIVO_RES("Device serial number", "serial_number"), &register_sn_resource},
    {"VersionResource", false, KIVO_RES("Firmware version", "firmware_version"),
     &register_version_resource},
    {"IpResource", false, KIVO_RES("IP address", "ip_address"), &register_glove_ip_resource},
    {"PortResource", false, KIVO_RES("Data port", "data_port"), &register_port_resource},
    {"HandSideResource", false, KIVO_RES("Hand side (\"left\"/\"right\")", "hand_side"),
     &register_hand_side_resource},
    {"TactileResource", false, KIVO_SUB("Calibrated tactile data", "tactile"),
     &register_stream_resource},
    {"TactileZonesResource", false, KIVO_SUB("Zone-grouped tactile data", "tactile_zones"),
     &register_stream_resource},
    {"ImuPalmResource", false, KIVO_SUB("Palm IMU data", "imu_raw/palm"),
     &register_stream_resource},
    {"ImuThumbResource", false, KIVO_SUB("Thumb IMU data", "imu_raw/thumb"),
     &register_stream_resource},
    {"ImuIndexResource", false, KIVO_SUB("Index finger IMU data", "imu_raw/index"),
     &register_stream_resource},
    {"ImuMiddleResource", false, KIVO_SUB("Middle finger IMU data", "imu_raw/middle"),
     &register_stream_resource},
    {"ImuRingResource", false, KIVO_SUB("Ring finger IMU data", "imu_raw/ring"),
     &register_stream_resource},
    {"ImuPinkyResource", false, KIVO_SUB("Pinky finger IMU data", "imu_raw/pinky"),
     &register_stream_resource},
    {"KivoGlove", false, kKivoGloveDoc, &register_kivo_glove},
    {"EmfPosesResource", false,
     KIVO_SUB("EMF pose estimation output (virtual resource)", "emf_poses"),
     &register_stream_resource},
    {"ImuDataPalmResource", false,
     KIVO_SUB("Palm fused IMU data (virtual resource)", "imu_data/palm"),
     &register_stream_resource},
    {"ImuDataThumbResource", false,
     KIVO_SUB("Thumb fused IMU data (virtual resource)", "imu_data/thumb"),
     &register_stream_resource},
    {"ImuDataIndexResource", false,
     KIVO_SUB("Index finger fused IMU data (virtual resource)", "imu_data/index"),
     &register_stream_resource},
    {"ImuDataMiddleResource", false,
     KIVO_SUB("Middle finger fused IMU data (virtual resource)", "imu_data/middle"),
     &register_stream_resource},
    {"ImuDataRingResource", false,
     KIVO_SUB("Ring finger fused IMU data (virtual resource)", "imu_data/ring"),
     &register_stream_resource},
    {"ImuDataPinkyResource", false,
     KIVO_SUB("Pinky finger fused IMU data (virtual resource)", "imu_data/pinky"),
     &register_stream_resource},
    {"TipPosesResource", false,
     KIVO_SUB("Fingertip poses in wrist frame (from IK→FK) (virtual resource)", "tip_poses"),
     &register_stream_resource},
    {"HandJointAnglesResource", false,
     KIVO_SUB("Hand joint angles from IK solver (21 DoF) (virtual resource)", "hand_joint_angles"),
     &register_stream_resource},
    {"HandSkeletonResource", false,
     KIVO_SUB("Hand skeleton (21 MediaPipe landmarks) (virtual resource)", "hand_skeleton"),
     &register_stream_resource},
    {"TactilePointCloudResource", false,
     KIVO_SUB("3D tactile point cloud in wrist frame (virtual resource)", "tactile_point_cloud"),
     &register_stream_resource},
    {"TactileResidualResource", false,
     KIVO_SUB("Continuous contact signal from NC baseline (24x31 row-major signed residual "
              "actual-μ-bias) (virtual resource)",
              "tactile_residual"),
     &register_tactile_residual_resource},
    {"TactileBinaryResource", false,
     KIVO_SUB("Binary contact detection from NC baseline (24x31 row-major) (virtual resource)",
              "tactile_binary"),
     &register_tactile_binary_resource},

    // Group 2: the first hand's resources, then the first hand.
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
     &register_stream_resource},
    {"JointTargetPositionResource", false,
     KIVO_RES("joint_target_position", "joint/target_position"),
     &register_joint_target_position_resource},
    {"JointCommandResource", false, KIVO_RES("joint_command", "joint_command"),
     &register_hand_joint_command_resource},
    {"TactileStatusResource", false, KIVO_SUB("tactile_status", "tactile/status"),
     &register_stream_resource},
    {"TactileDeviceInfoResource", false, KIVO_RES("tactile_device_info", "tactile.device_info"),
     &register_tactile_device_info_resource},
    {"TactileHandednessResource", false, KIVO_RES("tactile_handedness", "tactile.handedness"),
     &register_tactile_handedness_resource},
    {"TactilePressureFrameResource", false,
     KIVO_SUB("tactile_pressure_frame", "tactile/pressure_frame"),
     &register_tactile_pressure_frame_resource},
    {"TactileDiagnosticsResource", false, KIVO_RES("tactile_diagnostics", "tactile.diagnostics"),
     &register_tactile_diagnostics_resource},
    {"KivoHand", false, kKivoHandDoc, &register_kivo_hand},

    // Group 2: the second hand's resources around the second hand.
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
     &register_stream_resource},
    {"FingertipThumbDataResource", false,
     KIVO_SUB("Thumb fingertip sensor data stream (pure value payload; decode per info.format)",
              "fingertip/thumb/data"),
     &register_stream_resource},
    {"FingertipIndexDataResource", false,
     KIVO_SUB("Index fingertip sensor data stream (pure value payload; decode per info.format)",
              "fingertip/index/data"),
     &register_stream_resource},
    {"FingertipMiddleDataResource", false,
     KIVO_SUB("Middle fingertip sensor data stream (pure value payload; decode per info.format)",
              "fingertip/middle/data"),
     &register_stream_resource},
    {"FingertipRingDataResource", false,
     KIVO_SUB("Ring fingertip sensor data stream (pure value payload; decode per info.format)",
              "fingertip/ring/data"),
     &register_stream_resource},
    {"FingertipPinkyDataResource", false,
     KIVO_SUB("Pinky fingertip sensor data stream (pure value payload; decode per info.format)",
              "fingertip/pinky/data"),
     &register_stream_resource},
    {"JointCommandResource", false,
     KIVO_RES("Whole-hand joint command stream — per-joint position / velocity / effort; ≤1kHz "
              "broadcast.",
              "joint_command"),
     &register_hand2_joint_command_resource},
    {"KivoHand2", false, kKivoHand2Doc, &register_kivo_hand2},
    {"JointStatesResource", false,
     KIVO_SUB("Whole-hand joint state (position / velocity / effort per joint). (virtual resource)",
              "joint_states"),
     &register_joint_states_resource},
    {"JointDiagnosticsResource", false,
     KIVO_SUB("Whole-hand joint diagnostics (status word / current / bus voltage / temperature / "
              "error code per joint). (virtual resource)",
              "joint_diagnostics"),
     &register_joint_diagnostics_resource},

    // Group 3: value classes.
    {"Quaternion", false, kQuaternionDoc, &register_record_Quaternion},
    {"StatusWord", false, kStatusWordDoc, &register_status_word},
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
    // The second hand's companions.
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
     "Device-level effort limit resource. `.set(value)` is polymorphic.",
     &register_hand2_resource},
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
    // The first hand's companions.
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
    {"KivoException", true, nullptr, &register_kivo_exception},
    {"CallbackSubscription", false,
     "Callback subscription handle\n\n"
     "Created via `subscribe_with_callback()`, automatically receives data in a\n"
     "background thread and triggers callbacks. Call `close()` to stop callbacks\n"
     "and release resources.",
     &register_callback_subscription},
    // Retargeting.
    {"RetargetSession", true,
     "Stateful retargeting session: maps `(21, 3)` MediaPipe keypoints to a\n"
     "`(20,)` joint-angle vector for a Kivo Hand.",
     &register_retarget_session},
    {"HandModel", true, kHandModelDoc, &register_hand_model},
    // Recording.
    {"TopicRecorder", false, kTopicRecorderDoc, &register_topic_recorder},
    {"RecordingHandle", false,
     "Recording control handle\n\n"
     "Provides pause/resume/stop control and real-time quality monitoring subscriptions.",
     &register_recording_handle},
    {"RecordingSummary", false, "Recording session summary returned by RecordingHandle.stop()",
     &register_recording_summary},
    {"QualitySummary", false, "Recording quality summary", &register_quality_summary},
    {"QualityMetrics", false, "Real-time recording quality metrics", &register_quality_metrics},
    {"ChannelHealth", false, "Per-channel health details", &register_channel_health},
    {"ChannelStatus", false, "Channel data flow status"},
    {"RecordingAlert", false, "Recording quality alert", &register_recording_alert},
    {"RecordingStatus", false, "Recording runtime status", &register_recording_status},
    {"MetricsStream", false, "Async iterator yielding QualityMetrics updates",
     &register_metrics_stream},
    {"StatusStream", false, "Async iterator yielding RecordingStatus updates",
     &register_status_stream},
    {"AlertStream", false, "Async iterator yielding RecordingAlert notifications",
     &register_alert_stream},
};

#undef KIVO_RES
#undef KIVO_SUB

constexpr std::size_t kEntries = std::size(kTable);
static_assert(kEntries == 174, "173 class registrations plus KivoException");

// One distinct C++ type per table row, so a shell never collides with another
// in pybind11's type registry.
template <std::size_t I>
struct Shell {};

template <std::size_t I>
py::object register_shell(py::module_& scope, const ClassEntry& entry) {
  return py::class_<Shell<I>>(scope, entry.name, entry.doc, py::is_final());
}

template <std::size_t... I>
constexpr std::array<RegisterFn, sizeof...(I)> shell_fns(std::index_sequence<I...>) {
  return {&register_shell<I>...};
}

constexpr auto kShells = shell_fns(std::make_index_sequence<kEntries>());

}  // namespace

std::span<const ClassEntry> class_table() { return kTable; }

py::object register_kivo_exception(py::module_&, const ClassEntry&) {
  return py::reinterpret_borrow<py::object>(kivo_exception());
}

void register_classes(py::module_& m) {
  // Private scopes outside sys.modules: they name the types ("builtins.X",
  // "kivo_sdk.X") and set `__module__`; each name is removed again after its
  // class, since two classes share some names.
  auto builtins_scope = py::reinterpret_steal<py::module_>(PyModule_New("builtins"));
  auto module_scope = py::reinterpret_steal<py::module_>(PyModule_New("kivo_sdk"));
  if (!builtins_scope || !module_scope) throw py::error_already_set();
  for (std::size_t i = 0; i < kEntries; ++i) {
    const auto& entry = kTable[i];
    auto& scope = entry.in_module ? module_scope : builtins_scope;
    auto fn = entry.reg != nullptr ? entry.reg : kShells[i];
    py::object cls = fn(scope, entry);
    if (py::hasattr(scope, entry.name)) py::delattr(scope, entry.name);
    // A later class of the same name takes the module attribute; the earlier
    // one still makes objects (the first hand's joint command resource), so
    // it must outlive its name.
    if (py::hasattr(m, entry.name)) py::getattr(m, entry.name).inc_ref();
    add_name(m, entry.name, cls);
  }
}

}  // namespace kivo::python
