#include "sdk/families/glove/family.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/device/capability.hpp"
#include "sdk/families/glove/handlers/emf_poses.hpp"
#include "sdk/families/glove/handlers/hand_joint_angles.hpp"
#include "sdk/families/glove/handlers/imu_fusion.hpp"
#include "sdk/families/glove/handlers/skeleton_tip_poses.hpp"
#include "sdk/families/glove/handlers/tactile_binary.hpp"
#include "sdk/families/glove/handlers/tactile_point_cloud.hpp"
#include "sdk/families/glove/handlers/tactile_residual.hpp"
#include "sdk/families/glove/handlers/tactile_zones_cache.hpp"
#include "sdk/families/glove/handlers/tf.hpp"
#include "sdk/families/glove/handlers/tf_static.hpp"
#include "sdk/families/glove/params.hpp"
#include "sdk/families/rows.hpp"

namespace kivo::sdk::families::glove {
namespace {

namespace s = core::schema;
using Deps = std::string_view;
namespace access = client::access;
using hub::HandlerRun;
using hub::HandlerSlot;

template <class T>
constexpr std::uint16_t type_id() {
  return s::PayloadTraits<T>::id;
}

// Handler slots of the stream rows, filled by register_glove_handlers.
HandlerSlot emf_poses, tf_static, imu[6], tip_poses, hand_joint_angles, hand_skeleton,
    tactile_zones_cache, tactile_point_cloud, tactile_residual, tactile_binary, tf;

constexpr std::array<Deps, 3> kEmfPosesDeps{"emf_raw_data", "emf_calib_data", "hand_side"};
constexpr std::array<Deps, 3> kUpgradeDeps{"upgrade_data", "upgrade_status", "upgrade_control"};
constexpr std::array<Deps, 1> kHandSide{"hand_side"};
constexpr std::array<Deps, 1> kImuPalm{"imu_raw/palm"};
constexpr std::array<Deps, 1> kImuThumb{"imu_raw/thumb"};
constexpr std::array<Deps, 1> kImuIndex{"imu_raw/index"};
constexpr std::array<Deps, 1> kImuMiddle{"imu_raw/middle"};
constexpr std::array<Deps, 1> kImuRing{"imu_raw/ring"};
constexpr std::array<Deps, 1> kImuPinky{"imu_raw/pinky"};
constexpr std::array<Deps, 2> kFromAngles{"hand_joint_angles", "hand_side"};
constexpr std::array<Deps, 2> kFromPoses{"emf_poses", "hand_side"};
constexpr std::array<Deps, 1> kTactileZones{"tactile_zones"};
constexpr std::array<Deps, 3> kPointCloudDeps{"hand_skeleton", "tactile_zones_cache", "hand_side"};
constexpr std::array<Deps, 2> kResidualDeps{"tactile", "hand_joint_angles"};
constexpr std::array<Deps, 1> kResidual{"tactile_residual"};
constexpr std::array<Deps, 2> kTfDeps{"imu_data/palm", "hand_side"};

/// A stream the SDK uses itself and does not list.
constexpr hub::VirtualResourceDescriptor internal(hub::VirtualResourceDescriptor row) {
  row.internal = true;
  return row;
}

// The parameters the glove accepts: its parameter rows and what its store
// accepts are this one list.
constexpr std::array<params::KnownParam, 7> kParams{
    rows::known_param<std::vector<double>>(
        "visualization.waist_to_wrist_offset.position",
        "user-defined waist-to-wrist position offset [x, y, z] in metres, in the waist frame"),
    rows::known_param<std::vector<double>>(
        "visualization.waist_to_wrist_offset.rpy",
        "user-defined waist-to-wrist rotation offset [roll, pitch, yaw] in degrees, in the waist "
        "frame"),
    rows::known_param<std::string>(
        kHandModelPathKey,
        "path of an external user hand URDF file; when set, realtime IK uses it first; when "
        "unset, the left or right hand model produced by the current SDK user's calibration is "
        "used, and without a calibration the built-in default model",
        &admit_hand_model_path),
    rows::retired(rows::known_param<std::vector<double>>(
                      "calibration.tip_offsets",
                      "deprecated: EMF-sensor-to-fingertip offsets [dx, dy, dz] for 5 fingers, 15 "
                      "floats; no longer consumed, since the fingertip offsets are part of the "
                      "URDF produced by calibration; calibration.hand_model_path gives the hand "
                      "model in effect"),
                  kHandModelPathKey),
    rows::known_param<std::string>(
        "hand_model_content",
        "the text of the hand URDF currently loaded, filled in automatically by the IK handler "
        "for client applications to read"),
    rows::known_param<double>(
        "algorithms.tactile_binary.sensitivity",
        "tactile_binary contact-detection sensitivity multiplier. Default 1.0; values above 1 are "
        "more sensitive (more contact), below 1 are less sensitive. The SDK clamps to [0.5, 3.0] "
        "and applies z_threshold / sensitivity."),
    rows::known_param<std::int64_t>(
        "algorithms.emf_poses.rate_divider",
        "emf_poses output rate divider N (integer >= 1). Output rate = input rate / N; with the "
        "120Hz EMF source, N=2 -> 60Hz, N=4 -> 30Hz. Downstream hand_joint_angles / "
        "hand_skeleton / tip_poses follow automatically, reducing IK/FK CPU load. Default 1 (no "
        "decimation). Values < 1 are treated as 1. Takes effect at runtime within ~10 input "
        "frames. Forced to 1 internally during fingertip calibration."),
};

// The text of the hand model in use: filled in by the IK handler, never saved.
constexpr std::array<std::string_view, 1> kRuntimeOnly{"hand_model_content"};

constexpr std::array<params::NamedUserParam, 1> kNamedUserOnly{kHandModelPathNeedsNamedUser};

constexpr params::ParamRules kParamRules{kParams, kRuntimeOnly, kNamedUserOnly, &normalize_params};

// Every stream is offered by its bare name too; the suggested ones are what a
// user most likely meant by a name that is none of them.
constexpr hub::VirtualResourceDescriptor named(hub::VirtualResourceDescriptor row) {
  return rows::by_name(row);
}
constexpr hub::VirtualResourceDescriptor suggested(hub::VirtualResourceDescriptor row) {
  return rows::by_name(row, true);
}

// Where each stage runs is said by its row: `Inline` on the thread that
// delivers its input (for a device stream, the device's receiving thread),
// `OwnTask` on a task of its own. The costly stages never run on the
// receiving thread (sdk/families/registry/graph.hpp checks it).
constexpr auto kRows = rows::params_then(kParams, std::array{
    suggested(rows::stream<s::EmfPoseArray>("emf_poses", kEmfPosesDeps, &emf_poses,
                                            HandlerRun::Inline)),
    rows::action("upgrade", kUpgradeDeps, true),
    suggested(rows::stream<s::FrameTransforms>("tf_static", kHandSide, &tf_static,
                                               HandlerRun::Inline, true)),
    named(rows::stream<s::ImuData>("imu_data/palm", kImuPalm, &imu[0], HandlerRun::Inline)),
    named(rows::stream<s::ImuData>("imu_data/thumb", kImuThumb, &imu[1], HandlerRun::Inline)),
    named(rows::stream<s::ImuData>("imu_data/index", kImuIndex, &imu[2], HandlerRun::Inline)),
    named(rows::stream<s::ImuData>("imu_data/middle", kImuMiddle, &imu[3], HandlerRun::Inline)),
    named(rows::stream<s::ImuData>("imu_data/ring", kImuRing, &imu[4], HandlerRun::Inline)),
    named(rows::stream<s::ImuData>("imu_data/pinky", kImuPinky, &imu[5], HandlerRun::Inline)),
    suggested(rows::stream<s::FingertipPoses>("tip_poses", kFromAngles, &tip_poses,
                                              HandlerRun::Inline)),
    // The IK solve: its own task, so the glove's other streams never wait for it.
    suggested(rows::costly(rows::stream<s::HandJointAngles>(
        "hand_joint_angles", kFromPoses, &hand_joint_angles, HandlerRun::OwnTask))),
    suggested(rows::stream<s::HandSkeleton>("hand_skeleton", kFromAngles, &hand_skeleton,
                                            HandlerRun::Inline)),
    named(internal(rows::stream<s::TactileZones>("tactile_zones_cache", kTactileZones,
                                                 &tactile_zones_cache, HandlerRun::Inline))),
    suggested(rows::stream<s::PointCloud>("tactile_point_cloud", kPointCloudDeps,
                                          &tactile_point_cloud, HandlerRun::Inline)),
    // The contact model's network: its own task, as the IK solve.
    suggested(rows::costly(rows::stream<s::TactileResidual>(
        "tactile_residual", kResidualDeps, &tactile_residual, HandlerRun::OwnTask))),
    suggested(rows::stream<s::TactileBinary>("tactile_binary", kResidual, &tactile_binary,
                                             HandlerRun::Inline)),
    named(rows::stream<s::FrameTransforms>("tf", kTfDeps, &tf, HandlerRun::Inline, true)),
});

// What the rows read of the device itself; a glove gives its own catalogue.
constexpr std::array<DeviceResourceRow, 14> kRowInputs{{
    {"emf_raw_data", type_id<s::EmfRawData>(), access::kSubscribe},
    {"emf_calib_data", type_id<s::EmfCalibrationData>(), access::kGet},
    {"hand_side", type_id<std::string>(), access::kGet},
    {"imu_raw/palm", type_id<s::ImuData>(), access::kGet | access::kSubscribe},
    {"imu_raw/thumb", type_id<s::ImuData>(), access::kGet | access::kSubscribe},
    {"imu_raw/index", type_id<s::ImuData>(), access::kGet | access::kSubscribe},
    {"imu_raw/middle", type_id<s::ImuData>(), access::kGet | access::kSubscribe},
    {"imu_raw/ring", type_id<s::ImuData>(), access::kGet | access::kSubscribe},
    {"imu_raw/pinky", type_id<s::ImuData>(), access::kGet | access::kSubscribe},
    {"tactile", type_id<s::TactileFrame>(), access::kSubscribe},
    {"tactile_zones", type_id<s::TactileZones>(), access::kSubscribe},
    {"upgrade_control", type_id<s::UpgradeControlRequest>(), access::kSet},
    {"upgrade_data", type_id<s::UpgradeDataRequest>(), access::kSet},
    {"upgrade_status", type_id<s::UpgradeStatusResponse>(), access::kGet | access::kSubscribe},
}};

void fill(HandlerSlot& slot, hub::HandlerFactory factory) {
  slot.factory.store(factory, std::memory_order_release);
}

}  // namespace

const Family kFamily{core::frame::DeviceKind::Glove, "glove", kRows, &register_glove_handlers,
                     &kParamRules, {}, kRowInputs};

void register_glove_handlers() {
  // Each part of the pipeline installs its rows' factories here.
  fill(emf_poses, &handlers::emf_poses::spawn);
  fill(hand_joint_angles, &handlers::hand_joint_angles::spawn);
  fill(hand_skeleton, &handlers::hand_skeleton::spawn);
  fill(tip_poses, &handlers::tip_poses::spawn);
  for (auto& slot : imu) fill(slot, &handlers::imu_fusion::spawn);
  fill(tf_static, &handlers::tf_static::spawn);
  fill(tf, &handlers::tf::spawn);
  fill(tactile_zones_cache, &handlers::tactile_zones_cache::spawn);
  fill(tactile_point_cloud, &handlers::tactile_point_cloud::spawn);
  fill(tactile_residual, &handlers::tactile_residual::spawn);
  fill(tactile_binary, &handlers::tactile_binary::spawn);
}

}  // namespace kivo::sdk::families::glove

namespace kivo::sdk::families {

// The registry takes the family from here (its generated list calls
// family_<folder>() of each family listed in sdk/families/CMakeLists.txt).
const Family& family_glove() { return glove::kFamily; }

}  // namespace kivo::sdk::families
