#include "sdk/hub/descriptors.hpp"

#include <algorithm>
#include <array>

#include "sdk/devices/example/example.hpp"

namespace kivo::sdk::hub {
namespace {

using M = ResourceMethod;
using Deps = std::string_view;

constexpr std::array<M, 2> kParam{M::Get, M::Set};
constexpr std::array<M, 1> kStream{M::Sub};
constexpr std::array<M, 1> kAction{M::Action};

// Glove handler slots, in row order of the stream rows; the glove pipeline
// installs its factories into them.
HandlerSlot glove_emf_poses, glove_tf_static, glove_imu[6], glove_tip_poses,
    glove_hand_joint_angles, glove_hand_skeleton, glove_tactile_zones_cache,
    glove_tactile_point_cloud, glove_tactile_residual, glove_tactile_binary, glove_tf;
HandlerSlot hand2_joint_states, hand2_joint_diagnostics;
HandlerSlot example_slot{&devices::example::spawn};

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
constexpr std::array<Deps, 1> kRealtime{"realtime_stream"};
constexpr std::array<Deps, 1> kTestSub{"test_sub"};

VirtualResourceDescriptor param_row(std::string_view name, std::uint16_t id) {
  return {name, {}, kParam, nullptr, id, false, false, std::nullopt};
}

/// A computed stream. Its handler runs on the thread that delivers its first
/// input unless `run` gives it a task of its own: one thread hand-off, for
/// work that would hold a device's receiving thread too long.
VirtualResourceDescriptor stream_row(std::string_view name, std::span<const Deps> deps,
                                     HandlerSlot* slot, std::uint16_t id, bool global = false,
                                     HandlerRun run = HandlerRun::Inline) {
  return {name, deps, kStream, slot, id, false, global, std::nullopt, run};
}

const std::array<VirtualResourceDescriptor, 24> kGlove = [] {
  std::array<VirtualResourceDescriptor, 24> t{
      param_row("visualization.waist_to_wrist_offset.position", 0x0015),
      param_row("visualization.waist_to_wrist_offset.rpy", 0x0015),
      param_row("calibration.hand_model_path", 0x000C),
      param_row("calibration.tip_offsets", 0x0015),
      param_row("hand_model_content", 0x000C),
      param_row("algorithms.tactile_binary.sensitivity", 0x000A),
      param_row("algorithms.emf_poses.rate_divider", 0x0008),
      stream_row("emf_poses", kEmfPosesDeps, &glove_emf_poses, 0x8001),
      VirtualResourceDescriptor{"upgrade", kUpgradeDeps, kAction, nullptr, 0x0000, true, false,
                                std::nullopt},
      stream_row("tf_static", kHandSide, &glove_tf_static, 0x8004, true),
      stream_row("imu_data/palm", kImuPalm, &glove_imu[0], 0x0105),
      stream_row("imu_data/thumb", kImuThumb, &glove_imu[1], 0x0105),
      stream_row("imu_data/index", kImuIndex, &glove_imu[2], 0x0105),
      stream_row("imu_data/middle", kImuMiddle, &glove_imu[3], 0x0105),
      stream_row("imu_data/ring", kImuRing, &glove_imu[4], 0x0105),
      stream_row("imu_data/pinky", kImuPinky, &glove_imu[5], 0x0105),
      stream_row("tip_poses", kFromAngles, &glove_tip_poses, 0x8003),
      // The IK solve: its own task, so the glove's other streams never wait for it.
      stream_row("hand_joint_angles", kFromPoses, &glove_hand_joint_angles, 0x8005, false,
                 HandlerRun::OwnTask),
      stream_row("hand_skeleton", kFromAngles, &glove_hand_skeleton, 0x8006),
      stream_row("tactile_zones_cache", kTactileZones, &glove_tactile_zones_cache, 0x0102),
      stream_row("tactile_point_cloud", kPointCloudDeps, &glove_tactile_point_cloud, 0x8007),
      // The contact model's network: its own task, as the IK solve.
      stream_row("tactile_residual", kResidualDeps, &glove_tactile_residual, 0x8102, false,
                 HandlerRun::OwnTask),
      stream_row("tactile_binary", kResidual, &glove_tactile_binary, 0x8101),
      stream_row("tf", kTfDeps, &glove_tf, 0x8004, true),
  };
  t[9].extra = 1000;              // tf_static
  t[19].internal = true;          // tactile_zones_cache
  return t;
}();

const std::array<VirtualResourceDescriptor, 2> kHand2{
    stream_row("joint_states", kRealtime, &hand2_joint_states, 0x014A),
    stream_row("joint_diagnostics", kRealtime, &hand2_joint_diagnostics, 0x014C),
};

const std::array<VirtualResourceDescriptor, 1> kExample{
    stream_row("example", kTestSub, &example_slot, 0x9001),
};

// Test seam: a replacement table per kind.
std::array<std::atomic<const std::span<const VirtualResourceDescriptor>*>, 256> g_replaced{};
std::array<std::span<const VirtualResourceDescriptor>, 256> g_replacement{};

}  // namespace

std::span<const VirtualResourceDescriptor> virtual_resources_for_kind(std::uint8_t kind) {
  if (const auto* r = g_replaced[kind].load(std::memory_order_acquire)) return *r;
  switch (kind) {
    case kKindGlove:
      return kGlove;
    case kKindHand2:
      return kHand2;
    case kKindExample:
      return kExample;
    default:
      return {};
  }
}

const VirtualResourceDescriptor* find_descriptor(std::uint8_t kind, std::string_view name) {
  for (const auto& row : virtual_resources_for_kind(kind)) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

bool install_handler(std::uint8_t kind, std::string_view name, HandlerFactory factory) {
  const auto* row = find_descriptor(kind, name);
  if (!row || !row->handler) return false;
  row->handler->factory.store(factory, std::memory_order_release);
  return true;
}

bool supports_method(std::span<const ResourceMethod> methods, ResourceMethod m) {
  return std::ranges::find(methods, m) != methods.end();
}

bool is_virtual_resource(std::uint8_t kind, std::string_view name) {
  return find_descriptor(kind, name) != nullptr;
}

bool is_virtual_param(std::uint8_t kind, std::string_view name) {
  const auto* row = find_descriptor(kind, name);
  return row && (supports_get(row->methods) || supports_set(row->methods)) &&
         !supports_sub(row->methods);
}

namespace testing {

void replace_table(std::uint8_t kind, std::span<const VirtualResourceDescriptor> rows) {
  g_replacement[kind] = rows;
  g_replaced[kind].store(&g_replacement[kind], std::memory_order_release);
}

void restore_table(std::uint8_t kind) { g_replaced[kind].store(nullptr, std::memory_order_release); }

}  // namespace testing

}  // namespace kivo::sdk::hub
