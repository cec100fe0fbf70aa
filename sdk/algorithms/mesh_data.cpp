#include "sdk/algorithms/mesh_data.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

#include <fmt/core.h>

#include "sdk/algorithms/hand_mesh_arrays.hpp"

namespace kivo::sdk::algorithms::mesh_data {
namespace {

// Little-endian bytes into elements of `T` (fatal when not whole elements).
template <class T>
std::vector<T> elements(std::span<const std::byte> bytes) {
  if (bytes.size() % sizeof(T) != 0) {
    throw std::logic_error(fmt::format("raw byte length {} is not a multiple of element size {}",
                                       bytes.size(), sizeof(T)));
  }
  std::vector<T> out(bytes.size() / sizeof(T));
  std::memcpy(out.data(), bytes.data(), bytes.size());  // x86-64: little-endian like the data
  return out;
}

void check(std::size_t got, std::size_t want, const char* what) {
  if (got != want) throw std::logic_error(what);
}

std::size_t line_count(std::string_view text) {
  std::size_t n = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    ++n;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return n;
}

template <class T, std::size_t N>
std::span<const std::byte> raw(const T (&values)[N]) {
  return std::as_bytes(std::span<const T>(values, N));
}

}  // namespace

HandMesh build_mesh(const MeshBytes& b) {
  HandMesh m;
  m.positions = elements<Vec3>(b.positions);
  m.joints = elements<std::array<std::uint16_t, 4>>(b.joints);
  m.weights = elements<std::array<float, 4>>(b.weights);
  m.inverse_bind_matrices = elements<Mat4>(b.inverse_bind_matrices);
  m.indices = elements<std::uint16_t>(b.indices);
  m.parents.assign(kBones, -1);
  m.bind_translations = elements<Vec3>(b.bind_translations);
  m.bind_rotations = elements<Quat>(b.bind_rotations);
  m.bone_names = b.bone_names;
  m.mesh_bind_matrix = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  if (!b.mesh_bind_matrix.empty()) {
    auto mbm = elements<Mat4>(b.mesh_bind_matrix);
    if (!mbm.empty()) m.mesh_bind_matrix = mbm.front();
  }
  check(m.positions.size(), kVertices, "positions count mismatch");
  check(m.joints.size(), kVertices, "joints count mismatch");
  check(m.weights.size(), kVertices, "weights count mismatch");
  check(m.inverse_bind_matrices.size(), kBones, "IBM count mismatch");
  check(m.indices.size(), kIndices, "indices count mismatch");
  check(m.parents.size(), kBones, "parents count mismatch");
  check(m.bind_translations.size(), kBones, "bind_translations count mismatch");
  check(m.bind_rotations.size(), kBones, "bind_rotations count mismatch");
  const std::size_t names = line_count(b.bone_names);
  if (names != kBones) {
    throw std::logic_error(
        fmt::format("bone_names count mismatch: expected {}, got {}", kBones, names));
  }
  return m;
}

MeshBytes builtin_bytes(bool right) {
  namespace g = generated;
  MeshBytes b;
  b.positions = right ? raw(g::kRightPositions) : raw(g::kLeftPositions);
  b.joints = raw(g::kJoints);
  b.weights = raw(g::kWeights);
  b.inverse_bind_matrices = right ? raw(g::kRightInverseBind) : raw(g::kLeftInverseBind);
  b.indices = right ? raw(g::kRightIndices) : raw(g::kLeftIndices);
  b.bind_translations = right ? raw(g::kRightBindTranslations) : raw(g::kLeftBindTranslations);
  b.bind_rotations = right ? raw(g::kRightBindRotations) : raw(g::kLeftBindRotations);
  b.bone_names = g::kBoneNames;
  b.mesh_bind_matrix = raw(g::kMeshBindMatrix);
  return b;
}

std::shared_ptr<const HandMesh> left_mesh() {
  static const auto mesh = std::make_shared<const HandMesh>(build_mesh(builtin_bytes(false)));
  return mesh;
}

std::shared_ptr<const HandMesh> right_mesh() {
  static const auto mesh = std::make_shared<const HandMesh>(build_mesh(builtin_bytes(true)));
  return mesh;
}

}  // namespace kivo::sdk::algorithms::mesh_data
