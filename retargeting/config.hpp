#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "retargeting/error.hpp"

/// Retargeting configuration: the YAML document as read (`RawConfig`), its
/// resolution for one hand side (`RetargetConfig`) and the built-in assets.
namespace kivo::retargeting {

using Vec3d = std::array<double, 3>;

/// Hand side; the library code is 0 for left and 1 for right.
enum class HandSide : std::uint8_t { Left = 0, Right = 1 };
/// "left" or "right".
std::string_view side_text(HandSide side);

/// Hand profile selecting a built-in document.
enum class HandModel : std::uint8_t { KivoHand = 0, KivoHand2 = 1 };

/// Angles in degrees; each 0 when absent.
struct EulerDeg {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

struct RotationByHand {
  EulerDeg left;
  EulerDeg right;
};

/// The optimizer's tuning values with their defaults.
struct TopoConfig {
  double lambda_warm = 1.0;
  double lambda_lap = 150.0;
  double lambda_pose = 0.1;
  double lambda_smooth = 2.5;
  std::uint64_t first_frame_stage1_maxeval = 50;
  std::uint64_t later_frame_stage1_maxeval = 10;
  std::uint64_t first_frame_stage2_maxeval = 80;
  std::uint64_t later_frame_stage2_maxeval = 50;
  double nlopt_ftol_abs = 1e-4;
  double edge_eps = 1e-8;
  /// Per metre.
  double topo_distance_scale = 30.0;
  /// Metres.
  double robot_keypoint_backoff_m = 0.0;
  bool thumb_free = false;
  double lambda_thumb_rel = 5.0;
  /// Radians.
  double thumb_rel_full_rad = 0.0;
  /// Radians.
  double thumb_rel_off_rad = 0.0;
  std::uint64_t thumb_rel_skip_proximal = 0;
  /// 0 or less turns the anti-reversal term off.
  double lambda_antirev = 0.0;
};

struct RetargetSection {
  double lp_alpha = 0.2;
  std::optional<EulerDeg> mediapipe_rotation;
  std::optional<RotationByHand> mediapipe_rotation_by_hand;
  /// Centimetres.
  std::optional<Vec3d> wrist_offset_cm;
  std::optional<Vec3d> thumb_offset_cm;
  TopoConfig topo;
};

/// How a robot description names its links: templates expanded per hand
/// side and finger. A plain value; any thread.
struct LinkNaming {
  std::string prefix;
  std::string palm;
  std::vector<std::string> fingers;
  std::string link1;
  std::string link2;
  std::string pip;
  std::string dip;
  std::string tip;

  /// Expands `{hand_side}`, `{hand_side[0]}` and, when a finger is given,
  /// `{finger}`; every other placeholder is a config error.
  [[nodiscard]] static std::expected<std::string, RetargetError> expand_template(
      std::string_view tmpl, std::string_view side, std::optional<std::string_view> finger);

  /// One role's link names: `prefix` + the expansion per finger, in order.
  [[nodiscard]] static std::expected<std::vector<std::string>, RetargetError>
  resolve_finger_links(std::string_view tmpl, std::string_view side, std::string_view prefix,
                       std::span<const std::string> fingers);
};

struct OptimizerSection {
  std::string type;
  std::string urdf_path;
  LinkNaming link_naming;
};

/// The document as read.
struct RawConfig {
  OptimizerSection optimizer;
  /// An absent section reads as this default but with `lp_alpha` 0.
  RetargetSection retarget;

  /// Reads a YAML document; every failure is a yaml parse error.
  [[nodiscard]] static std::expected<RawConfig, RetargetError> from_yaml(std::string_view text);
};

/// Centimetres to metres; an unset offset is zero.
Vec3d offset_cm_to_m(const std::optional<Vec3d>& offset_cm);

/// The configuration resolved for one side.
struct RetargetConfig {
  /// The template, not expanded.
  std::string urdf_path;
  std::string palm_link;
  std::array<std::string, 5> tip_links;
  std::array<std::string, 5> pip_links;
  std::array<std::string, 5> dip_links;
  std::array<std::string, 5> link1_links;
  std::array<std::string, 5> link2_links;
  TopoConfig topo;
  double lp_alpha = 0.0;
  /// Degrees about x, y, z.
  Vec3d rotation_deg{0.0, 0.0, 0.0};
  Vec3d wrist_offset_m{0.0, 0.0, 0.0};
  Vec3d thumb_offset_m{0.0, 0.0, 0.0};

  [[nodiscard]] static std::expected<RetargetConfig, RetargetError> resolve(const RawConfig& raw,
                                                                            HandSide side);
};

/// The built-in document of a hand profile.
std::string_view builtin_config_text(HandModel model);

/// The built-in URDF registered under exactly `path`.
[[nodiscard]] std::expected<std::string_view, RetargetError> builtin_urdf(std::string_view path);

}  // namespace kivo::retargeting
