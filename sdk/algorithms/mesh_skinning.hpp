#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/algorithms/mesh_data.hpp"

/// Linear blend skinning of a built-in hand mesh to the 21 joint positions
/// of a hand skeleton.
namespace kivo::sdk::algorithms::mesh_skinning {

inline constexpr std::string_view kSkinnerTarget =
    "kivo_sdk::algorithms::mesh_skinning::skinner";

using mesh_data::Mat4;
using mesh_data::Quat;
using mesh_data::Vec3;

/// Small vector, quaternion and matrix helpers (float, column-major).
namespace math_utils {
/// Normalises `v` in place and returns its length; a vector shorter than
/// 1e-6 is left as it is and 0 returned.
float normalize3(Vec3& v);
Quat normalize_quat(Quat q);
Quat quat_mul(const Quat& a, const Quat& b);
/// The rotation taking unit `a` onto unit `b`; the identity where none is
/// defined (a zero vector, parallel or opposite directions).
Quat rotation_between(Vec3 a, Vec3 b);
Mat4 from_translation_rotation(const Vec3& t, Quat q);
Mat4 mat_mul(const Mat4& a, const Mat4& b);
/// The inverse by cofactors; none when the determinant is exactly zero.
bool invert(const Mat4& m, Mat4& out);
Quat quat_from_matrix(const Mat4& m);
}  // namespace math_utils

/// The skinning state of one point cloud task: built once, then `skin`
/// allocates nothing.
class Skinner {
 public:
  /// `right` picks the axis conversion. Throws `std::logic_error` "wrist
  /// bone not found" for a mesh without a "wrist" bone. A singular mesh bind
  /// matrix logs a warning and is treated as the identity.
  Skinner(std::shared_ptr<const mesh_data::HandMesh> mesh, bool right);

  /// Poses the mesh to 21 joint positions in the skeleton frame; every
  /// vertex's position in the same frame, valid until the next call.
  const std::vector<Vec3>& skin(std::span<const Vec3, 21> joints);

  /// The bone rotations of the last `skin`.
  const std::vector<Quat>& bone_rotations() const { return rotations_; }
  const std::vector<Vec3>& world_bind_positions() const { return bind_positions_; }

 private:
  std::map<std::string, std::int16_t, std::less<>> bone_index_;
  std::array<std::int16_t, 21> joint_bones_{};
  std::vector<std::int16_t> children_;
  std::vector<std::int16_t> tip_follow_;
  std::int16_t wrist_ = -1;
  std::size_t bone_count_ = 0;
  std::vector<Vec3> bind_positions_;
  std::vector<Quat> bind_rotations_;
  std::vector<Mat4> inverse_bind_;
  Mat4 inverse_mesh_bind_{};
  std::vector<Vec3> rest_;
  std::shared_ptr<const mesh_data::HandMesh> mesh_;
  bool right_ = false;
  // Reused every frame.
  std::array<Vec3, 21> targets_{};
  std::vector<Vec3> positions_;
  std::vector<Quat> rotations_;
  std::vector<Mat4> world_;
  std::vector<Mat4> skin_;
  std::vector<Vec3> output_;
};

}  // namespace kivo::sdk::algorithms::mesh_skinning
