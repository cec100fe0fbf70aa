#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

/// The built-in skinned hand meshes, one per side, made once per process
/// from arrays generated into the program and shared read-only.
///
/// Mesh frame: metres, wrist at the origin, fingers toward -y. Quaternions
/// (x, y, z, w); 4x4 matrices column-major with the translation last.
namespace kivo::sdk::algorithms::mesh_data {

inline constexpr std::size_t kVertices = 2187;
inline constexpr std::size_t kBones = 25;
inline constexpr std::size_t kIndices = 12954;

using Vec3 = std::array<float, 3>;
using Quat = std::array<float, 4>;
using Mat4 = std::array<float, 16>;

/// A mesh's arrays as raw little-endian bytes, as they are embedded.
struct MeshBytes {
  std::span<const std::byte> positions;              ///< 12 bytes per vertex
  std::span<const std::byte> joints;                 ///< 4 x u16 per vertex
  std::span<const std::byte> weights;                ///< 4 x f32 per vertex
  std::span<const std::byte> inverse_bind_matrices;  ///< 64 bytes per bone
  std::span<const std::byte> indices;                ///< u16 per index
  std::span<const std::byte> bind_translations;      ///< 12 bytes per bone
  std::span<const std::byte> bind_rotations;         ///< 16 bytes per bone
  std::string_view bone_names;                       ///< one name per line
  std::span<const std::byte> mesh_bind_matrix;       ///< empty: the identity
};

struct HandMesh {
  std::vector<Vec3> positions;
  std::vector<std::array<std::uint16_t, 4>> joints;
  std::vector<std::array<float, 4>> weights;
  std::vector<Mat4> inverse_bind_matrices;
  std::vector<std::uint16_t> indices;
  std::vector<std::int16_t> parents;  ///< all -1: every bone is a root
  std::vector<Vec3> bind_translations;
  std::vector<Quat> bind_rotations;
  std::string_view bone_names;
  Mat4 mesh_bind_matrix{};
};

/// Builds a mesh and checks its counts; a mismatch (which the built-in data
/// never has) throws `std::logic_error` with its message ("positions count
/// mismatch", ..., "bone_names count mismatch: expected {}, got {}").
HandMesh build_mesh(const MeshBytes& bytes);

/// The built-in meshes, built on first use (once, however many ask at once).
std::shared_ptr<const HandMesh> left_mesh();
std::shared_ptr<const HandMesh> right_mesh();

/// The built-in arrays of a side (for tests of the generated data).
MeshBytes builtin_bytes(bool right);

}  // namespace kivo::sdk::algorithms::mesh_data
