#include "sdk/algorithms/tactile_point_cloud.hpp"

#include <bit>
#include <cstring>

#include "base/log.hpp"
#include "sdk/algorithms/hand_mesh_arrays.hpp"

namespace kivo::sdk::algorithms::tactile_point_cloud {

std::shared_ptr<const std::vector<Taxel>> taxel_map() {
  static const auto map = [] {
    namespace g = mesh_data::generated;
    auto m = std::make_shared<std::vector<Taxel>>(kTaxels);
    for (std::size_t t = 0; t < kTaxels; ++t) {
      (*m)[t] = {g::kTaxelVertices[t], g::kTaxelZones[t], g::kTaxelZoneIndices[t]};
    }
    return std::shared_ptr<const std::vector<Taxel>>(std::move(m));
  }();
  return map;
}

void place(std::span<const Taxel> taxels, std::span<const mesh_data::Vec3> vertices,
           const core::schema::TactileZones& zones, std::vector<mesh_data::Vec3>& positions,
           std::vector<float>& pressures) {
  const std::vector<float>* by_zone[6] = {&zones.palm,   &zones.thumb, &zones.index,
                                          &zones.middle, &zones.ring,  &zones.pinky};
  positions.resize(taxels.size());
  pressures.resize(taxels.size());
  for (std::size_t t = 0; t < taxels.size(); ++t) {
    const Taxel& x = taxels[t];
    if (x.vertex < vertices.size()) {
      positions[t] = vertices[x.vertex];
    } else {
      KIVO_WARN(kTarget, "taxel {}: vertex index {} out of bounds, using origin", t, x.vertex);
      positions[t] = {0, 0, 0};
    }
    pressures[t] = 0.0F;
    if (x.zone <= 5 && x.zone_index < by_zone[x.zone]->size()) {
      pressures[t] = (*by_zone[x.zone])[x.zone_index];
    }
  }
}

core::schema::PointCloud build_cloud(core::schema::FrameHeader header, std::string_view frame_id,
                                     std::span<const mesh_data::Vec3> positions,
                                     std::span<const float> pressures) {
  core::schema::PointCloud c;
  c.header = std::move(header);
  c.frame_id = std::string(frame_id);
  c.point_stride = 16;
  c.fields = {{"x", 0, 7}, {"y", 4, 7}, {"z", 8, 7}, {"pressure", 12, 7}};
  c.data.resize(positions.size() * 16);
  std::uint8_t* out = c.data.data();
  auto put = [&out](float v) {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    for (int k = 0; k < 4; ++k) *out++ = static_cast<std::uint8_t>(bits >> (8 * k));
  };
  for (std::size_t t = 0; t < positions.size(); ++t) {
    put(positions[t][0]);
    put(positions[t][1]);
    put(positions[t][2]);
    put(pressures[t]);
  }
  return c;
}

}  // namespace kivo::sdk::algorithms::tactile_point_cloud
