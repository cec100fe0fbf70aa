#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/schema/records.hpp"
#include "sdk/algorithms/mesh_data.hpp"

/// The tactile point cloud: one mesh vertex per taxel, carrying the pressure
/// of that taxel's zone value.
namespace kivo::sdk::algorithms::tactile_point_cloud {

inline constexpr std::string_view kTarget = "kivo_sdk::algorithms::tactile_point_cloud";
inline constexpr std::size_t kTaxels = 526;

/// One taxel: its mesh vertex, zone (0 palm, 1 thumb, 2 index, 3 middle,
/// 4 ring, 5 pinky) and index into that zone's values.
struct Taxel {
  std::uint16_t vertex = 0;
  std::uint8_t zone = 0;
  std::uint16_t zone_index = 0;
};

/// The built-in map, built on first use; the same for both sides.
std::shared_ptr<const std::vector<Taxel>> taxel_map();

/// Fills `positions` and `pressures` (one per taxel) from the skinned
/// vertices and a zones record. A vertex beyond the mesh lands at the origin
/// (with a warning); a zone value that does not exist reads 0.
void place(std::span<const Taxel> taxels, std::span<const mesh_data::Vec3> vertices,
           const core::schema::TactileZones& zones, std::vector<mesh_data::Vec3>& positions,
           std::vector<float>& pressures);

/// A `PointCloud` of the taxels: x, y, z, pressure as 32-bit floats, 16
/// bytes a point, in taxel order.
core::schema::PointCloud build_cloud(core::schema::FrameHeader header, std::string_view frame_id,
                                     std::span<const mesh_data::Vec3> positions,
                                     std::span<const float> pressures);

}  // namespace kivo::sdk::algorithms::tactile_point_cloud
