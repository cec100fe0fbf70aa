#include "sdk/algorithms/mesh_skinning.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "base/log.hpp"

namespace kivo::sdk::algorithms::mesh_skinning {

namespace math_utils {

float normalize3(Vec3& v) {
  const float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  if (len < 1e-6F) return 0.0F;
  for (float& x : v) x /= len;
  return len;
}

Quat normalize_quat(Quat q) {
  const float len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  if (len < 1e-12F) return {0, 0, 0, 1};
  for (float& x : q) x /= len;
  return q;
}

Quat quat_mul(const Quat& a, const Quat& b) {
  const auto [ax, ay, az, aw] = a;
  const auto [bx, by, bz, bw] = b;
  return {aw * bx + ax * bw + ay * bz - az * by, aw * by - ax * bz + ay * bw + az * bx,
          aw * bz + ax * by - ay * bx + az * bw, aw * bw - ax * bx - ay * by - az * bz};
}

Quat rotation_between(Vec3 a, Vec3 b) {
  if (normalize3(a) == 0.0F || normalize3(b) == 0.0F) return {0, 0, 0, 1};
  const Vec3 c{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
  const float c2 = c[0] * c[0] + c[1] * c[1] + c[2] * c[2];
  constexpr float eps = std::numeric_limits<float>::epsilon();
  if (c2 <= eps * eps) return {0, 0, 0, 1};
  const float len = std::sqrt(c2);
  const float cosv = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
  if (cosv <= -1.0F || cosv >= 1.0F) return {0, 0, 0, 1};
  const float half = std::acos(cosv) / 2.0F;
  const float s = std::sin(half) / len;
  return {c[0] * s, c[1] * s, c[2] * s, std::cos(half)};
}

Mat4 from_translation_rotation(const Vec3& t, Quat q) {
  q = normalize_quat(q);
  const auto [x, y, z, w] = q;
  return {w * w + x * x - y * y - z * z, 2 * x * y + 2 * z * w, 2 * x * z - 2 * y * w, 0,
          2 * x * y - 2 * z * w, w * w - x * x + y * y - z * z, 2 * y * z + 2 * x * w, 0,
          2 * x * z + 2 * y * w, 2 * y * z - 2 * x * w, w * w - x * x - y * y + z * z, 0,
          t[0], t[1], t[2], 1};
}

Mat4 mat_mul(const Mat4& a, const Mat4& b) {
  Mat4 out{};
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) {
      float acc = 0;
      for (int k = 0; k < 4; ++k) acc += a[k * 4 + r] * b[c * 4 + k];
      out[c * 4 + r] = acc;
    }
  }
  return out;
}

bool invert(const Mat4& m, Mat4& out) {
  Mat4 inv{};
  inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] +
           m[9] * m[7] * m[14] + m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
  inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] -
           m[8] * m[7] * m[14] - m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
  inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] +
           m[8] * m[7] * m[13] + m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
  inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] -
            m[8] * m[6] * m[13] - m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
  inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] -
           m[9] * m[3] * m[14] - m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
  inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] +
           m[8] * m[3] * m[14] + m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
  inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] -
           m[8] * m[3] * m[13] - m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
  inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] +
            m[8] * m[2] * m[13] + m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
  inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] +
           m[5] * m[3] * m[14] + m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
  inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] -
           m[4] * m[3] * m[14] - m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
  inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] +
            m[4] * m[3] * m[13] + m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
  inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] -
            m[4] * m[2] * m[13] - m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
  inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] -
           m[5] * m[3] * m[10] - m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
  inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] +
           m[4] * m[3] * m[10] + m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
  inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] -
            m[4] * m[3] * m[9] - m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
  inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] +
            m[4] * m[2] * m[9] + m[8] * m[1] * m[6] - m[8] * m[2] * m[5];
  const float det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
  if (det == 0.0F) return false;
  for (int i = 0; i < 16; ++i) out[i] = inv[i] / det;
  return true;
}

Quat quat_from_matrix(const Mat4& m) {
  // Element (row r, column c) is m[c * 4 + r].
  auto e = [&](int r, int c) { return m[c * 4 + r]; };
  const float trace = e(0, 0) + e(1, 1) + e(2, 2);
  if (trace > 0) {
    const float s = 2.0F * std::sqrt(trace + 1.0F);
    return {(e(2, 1) - e(1, 2)) / s, (e(0, 2) - e(2, 0)) / s, (e(1, 0) - e(0, 1)) / s, s / 4.0F};
  }
  if (e(0, 0) > e(1, 1) && e(0, 0) > e(2, 2)) {
    const float s = 2.0F * std::sqrt(1.0F + e(0, 0) - e(1, 1) - e(2, 2));
    return {s / 4.0F, (e(0, 1) + e(1, 0)) / s, (e(0, 2) + e(2, 0)) / s, (e(2, 1) - e(1, 2)) / s};
  }
  if (e(1, 1) > e(2, 2)) {
    const float s = 2.0F * std::sqrt(1.0F + e(1, 1) - e(0, 0) - e(2, 2));
    return {(e(0, 1) + e(1, 0)) / s, s / 4.0F, (e(1, 2) + e(2, 1)) / s, (e(0, 2) - e(2, 0)) / s};
  }
  const float s = 2.0F * std::sqrt(1.0F + e(2, 2) - e(0, 0) - e(1, 1));
  return {(e(0, 2) + e(2, 0)) / s, (e(1, 2) + e(2, 1)) / s, s / 4.0F, (e(1, 0) - e(0, 1)) / s};
}

}  // namespace math_utils

namespace {

using namespace math_utils;

// Skeleton joint -> bone driven ("" for the thumb's CMC, which drives none).
constexpr std::array<std::string_view, 21> kSkeletonJointBones{
    "wrist",
    "",
    "thumb-phalanx-proximal",
    "thumb-phalanx-distal",
    "thumb-tip",
    "index-finger-phalanx-proximal",
    "index-finger-phalanx-intermediate",
    "index-finger-phalanx-distal",
    "index-finger-tip",
    "middle-finger-phalanx-proximal",
    "middle-finger-phalanx-intermediate",
    "middle-finger-phalanx-distal",
    "middle-finger-tip",
    "ring-finger-phalanx-proximal",
    "ring-finger-phalanx-intermediate",
    "ring-finger-phalanx-distal",
    "ring-finger-tip",
    "pinky-finger-phalanx-proximal",
    "pinky-finger-phalanx-intermediate",
    "pinky-finger-phalanx-distal",
    "pinky-finger-tip"};

struct Pair {
  std::string_view from;
  std::string_view to;
};

// Bone -> aim child, thumb first, then index, middle, ring, pinky.
constexpr std::array<Pair, 19> kBoneChildren{{
    {"thumb-metacarpal", "thumb-phalanx-proximal"},
    {"thumb-phalanx-proximal", "thumb-phalanx-distal"},
    {"thumb-phalanx-distal", "thumb-tip"},
    {"index-finger-metacarpal", "index-finger-phalanx-proximal"},
    {"index-finger-phalanx-proximal", "index-finger-phalanx-intermediate"},
    {"index-finger-phalanx-intermediate", "index-finger-phalanx-distal"},
    {"index-finger-phalanx-distal", "index-finger-tip"},
    {"middle-finger-metacarpal", "middle-finger-phalanx-proximal"},
    {"middle-finger-phalanx-proximal", "middle-finger-phalanx-intermediate"},
    {"middle-finger-phalanx-intermediate", "middle-finger-phalanx-distal"},
    {"middle-finger-phalanx-distal", "middle-finger-tip"},
    {"ring-finger-metacarpal", "ring-finger-phalanx-proximal"},
    {"ring-finger-phalanx-proximal", "ring-finger-phalanx-intermediate"},
    {"ring-finger-phalanx-intermediate", "ring-finger-phalanx-distal"},
    {"ring-finger-phalanx-distal", "ring-finger-tip"},
    {"pinky-finger-metacarpal", "pinky-finger-phalanx-proximal"},
    {"pinky-finger-phalanx-proximal", "pinky-finger-phalanx-intermediate"},
    {"pinky-finger-phalanx-intermediate", "pinky-finger-phalanx-distal"},
    {"pinky-finger-phalanx-distal", "pinky-finger-tip"},
}};

// Tip -> the distal phalanx whose rotation it copies.
constexpr std::array<Pair, 5> kTipFollow{{
    {"thumb-tip", "thumb-phalanx-distal"},
    {"index-finger-tip", "index-finger-phalanx-distal"},
    {"middle-finger-tip", "middle-finger-phalanx-distal"},
    {"ring-finger-tip", "ring-finger-phalanx-distal"},
    {"pinky-finger-tip", "pinky-finger-phalanx-distal"},
}};

// Skeleton frame -> mesh frame: left (x, z, -y), right (-x, z, y).
Vec3 to_mesh(const Vec3& p, bool right) {
  return right ? Vec3{-p[0], p[2], p[1]} : Vec3{p[0], p[2], -p[1]};
}
// Mesh frame -> skeleton frame: left (X, -Z, Y), right (-X, Z, Y).
Vec3 to_skeleton(const Vec3& p, bool right) {
  return right ? Vec3{-p[0], p[2], p[1]} : Vec3{p[0], -p[2], p[1]};
}

Vec3 transform_point(const Mat4& m, const Vec3& p) {
  return {m[0] * p[0] + m[4] * p[1] + m[8] * p[2] + m[12],
          m[1] * p[0] + m[5] * p[1] + m[9] * p[2] + m[13],
          m[2] * p[0] + m[6] * p[1] + m[10] * p[2] + m[14]};
}

}  // namespace

Skinner::Skinner(std::shared_ptr<const mesh_data::HandMesh> mesh, bool right)
    : mesh_(std::move(mesh)), right_(right) {
  const mesh_data::HandMesh& m = *mesh_;
  std::string_view names = m.bone_names;
  std::int16_t index = 0;
  while (!names.empty()) {
    const auto end = names.find('\n');
    std::string_view line = names.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    bone_index_.emplace(std::string(line), index++);
    if (end == std::string_view::npos) break;
    names.remove_prefix(end + 1);
  }
  bone_count_ = m.bind_translations.size();
  auto find = [&](std::string_view name) -> std::int16_t {
    if (name.empty()) return -1;
    auto it = bone_index_.find(name);
    return it == bone_index_.end() ? std::int16_t{-1} : it->second;
  };
  for (std::size_t i = 0; i < 21; ++i) joint_bones_[i] = find(kSkeletonJointBones[i]);
  children_.assign(bone_count_, -1);
  tip_follow_.assign(bone_count_, -1);
  for (const Pair& p : kBoneChildren) {
    const auto a = find(p.from);
    const auto b = find(p.to);
    if (a >= 0 && b >= 0 && static_cast<std::size_t>(a) < bone_count_) children_[a] = b;
  }
  for (const Pair& p : kTipFollow) {
    const auto a = find(p.from);
    const auto b = find(p.to);
    if (a >= 0 && b >= 0 && static_cast<std::size_t>(a) < bone_count_) tip_follow_[a] = b;
  }

  // World bind pose; parents come before their children.
  std::vector<Mat4> world(bone_count_);
  bind_positions_.resize(bone_count_);
  bind_rotations_.resize(bone_count_);
  for (std::size_t b = 0; b < bone_count_; ++b) {
    const Mat4 local = from_translation_rotation(m.bind_translations[b], m.bind_rotations[b]);
    const std::int16_t parent = b < m.parents.size() ? m.parents[b] : std::int16_t{-1};
    if (parent < 0) {
      world[b] = local;
    } else {
      if (static_cast<std::size_t>(parent) >= b) {
        throw std::logic_error("bone parent index must precede the bone");
      }
      world[b] = mat_mul(world[static_cast<std::size_t>(parent)], local);
    }
    bind_positions_[b] = {world[b][12], world[b][13], world[b][14]};
    bind_rotations_[b] = quat_from_matrix(world[b]);
  }
  wrist_ = find("wrist");
  if (wrist_ < 0) throw std::logic_error("wrist bone not found");
  if (!invert(m.mesh_bind_matrix, inverse_mesh_bind_)) {
    KIVO_WARN(kSkinnerTarget, "mesh_bind_matrix is singular, using identity inverse");
    inverse_mesh_bind_ = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  }
  inverse_bind_ = m.inverse_bind_matrices;
  rest_ = m.positions;
  positions_.assign(bone_count_, Vec3{0, 0, 0});
  rotations_.assign(bone_count_, Quat{0, 0, 0, 1});
  const Mat4 identity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  world_.assign(bone_count_, identity);
  skin_.assign(bone_count_, identity);
  output_.assign(rest_.size(), Vec3{0, 0, 0});
}

const std::vector<Vec3>& Skinner::skin(std::span<const Vec3, 21> joints) {
  for (std::size_t i = 0; i < 21; ++i) targets_[i] = to_mesh(joints[i], right_);
  // Retarget: bones follow their joints, the rest keeps the bind pose.
  positions_ = bind_positions_;
  rotations_ = bind_rotations_;
  for (std::size_t i = 0; i < 21; ++i) {
    const std::int16_t b = joint_bones_[i];
    if (b >= 0 && static_cast<std::size_t>(b) < bone_count_) positions_[b] = targets_[i];
  }
  for (std::size_t m = 0; m < bone_count_; ++m) {
    if (static_cast<std::int16_t>(m) == wrist_) {
      rotations_[m] = bind_rotations_[m];
    } else if (const std::int16_t k = children_[m]; k >= 0) {
      Vec3 d_bind{bind_positions_[k][0] - bind_positions_[m][0],
                  bind_positions_[k][1] - bind_positions_[m][1],
                  bind_positions_[k][2] - bind_positions_[m][2]};
      Vec3 d_cur{positions_[k][0] - positions_[m][0], positions_[k][1] - positions_[m][1],
                 positions_[k][2] - positions_[m][2]};
      const float lb = normalize3(d_bind);
      const float lc = normalize3(d_cur);
      const float dot = d_bind[0] * d_cur[0] + d_bind[1] * d_cur[1] + d_bind[2] * d_cur[2];
      if (lb > 1e-6F && lc > 1e-6F && dot >= -0.99F) {
        rotations_[m] =
            quat_mul(rotation_between(d_bind, d_cur), normalize_quat(bind_rotations_[m]));
      } else {
        rotations_[m] = bind_rotations_[m];
      }
    } else if (const std::int16_t f = tip_follow_[m]; f >= 0) {
      rotations_[m] = rotations_[f];  // the distal phalanx precedes its tip
    }
  }
  for (std::size_t b = 0; b < bone_count_; ++b) {
    world_[b] = from_translation_rotation(positions_[b], rotations_[b]);
    skin_[b] = mat_mul(inverse_mesh_bind_, mat_mul(world_[b], inverse_bind_[b]));
  }
  const auto& joints_of = mesh_->joints;
  const auto& weights_of = mesh_->weights;
  for (std::size_t v = 0; v < rest_.size(); ++v) {
    Vec3 acc{0, 0, 0};
    for (std::size_t k = 0; k < 4; ++k) {
      const float w = weights_of[v][k];
      if (w == 0.0F) continue;
      const std::uint16_t b = joints_of[v][k];
      if (b >= bone_count_) continue;
      const Vec3 p = transform_point(skin_[b], rest_[v]);
      for (int c = 0; c < 3; ++c) acc[c] += w * p[c];
    }
    output_[v] = to_skeleton(acc, right_);
  }
  return output_;
}

}  // namespace kivo::sdk::algorithms::mesh_skinning
