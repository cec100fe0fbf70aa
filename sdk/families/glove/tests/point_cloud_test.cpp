// The taxel map and the tactile point cloud on the skinned mesh.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sdk/algorithms/mesh_data.hpp"
#include "sdk/algorithms/mesh_skinning.hpp"
#include "sdk/algorithms/tactile_point_cloud.hpp"
#include "sdk/families/glove/hand_model.hpp"
#include "sdk/families/glove/handlers/tactile_point_cloud.hpp"
#include "sdk/families/glove/handlers/tactile_zones_cache.hpp"
#include "sdk/families/glove/testing/hand_fk.hpp"
#include "sdk/families/glove/testing/handler_bed.hpp"

namespace kivo::sdk::families::glove {
namespace {

using namespace std::chrono_literals;
namespace tpc = algorithms::tactile_point_cloud;
using algorithms::mesh_data::Vec3;
using core::schema::HandSkeleton;
using core::schema::PointCloud;
using core::schema::TactileZones;
using log::Level;
using testing::HandlerBed;

// Bones of each zone: the wrist and metacarpals for the palm, the phalanges
// and tip of a finger for its zone.
std::set<std::uint16_t> zone_bones(std::uint8_t zone) {
  // Zones run palm, thumb, index, middle, ring, pinky, while the mesh lists the middle finger
  // first, so zone 3 owns bones 1 to 4 and zone 1 owns 16 to 18. The default branch stands for
  // zone 5; the caller checks the range before it asks.
  switch (zone) {
    case 0: return {0, 5, 10, 15, 19, 24};
    case 1: return {16, 17, 18};
    case 2: return {11, 12, 13, 14};
    case 3: return {1, 2, 3, 4};
    case 4: return {6, 7, 8, 9};
    default: return {20, 21, 22, 23};
  }
}

TEST(TaxelMapTest, CountsRangesAndZonesOnTheirBones) {
  const auto& map = *tpc::taxel_map();
  ASSERT_EQ(map.size(), 526u);
  EXPECT_EQ(map[0].vertex, 490);
  EXPECT_EQ(map[0].zone, 0);
  EXPECT_EQ(map[0].zone_index, 1);
  EXPECT_EQ(map[1].vertex, 485);
  EXPECT_EQ(map[1].zone, 0);
  EXPECT_EQ(map[1].zone_index, 2);
  // What one zone must show: count is its number of taxels, top its highest zone_index, and length
  // the size of its pressure vector, as in zones() below. The counts add up to 526. A top above
  // the count means that some indices are skipped: the palm has 288 taxels with indices up to 304.
  struct Zone {
    std::size_t count;
    std::uint16_t top;
    std::size_t length;
  };
  const std::array<Zone, 6> want{{{288, 304, 308}, {41, 43, 50}, {43, 44, 45}, {58, 59, 60},
                                  {52, 53, 54}, {44, 54, 55}}};
  std::array<std::set<std::uint16_t>, 6> indices;
  std::set<std::uint16_t> vertices;
  const auto mesh = algorithms::mesh_data::left_mesh();
  for (const auto& t : map) {
    // Stops the test before a bad zone can index past the six sets.
    ASSERT_LE(t.zone, 5);
    // insert reports false for a value already present, so two taxels of a zone cannot read the
    // same pressure element.
    EXPECT_TRUE(indices[t.zone].insert(t.zone_index).second);
    vertices.insert(t.vertex);
    const auto allowed = zone_bones(t.zone);
    for (int k = 0; k < 4; ++k) {
      // A slot of weight 0 does not move the vertex, so its bone number does not matter. Checking
      // the left mesh is enough, as the right one has equal joints and weights.
      if (mesh->weights[t.vertex][k] == 0.0F) continue;
      EXPECT_TRUE(allowed.count(mesh->joints[t.vertex][k]))
          << "taxel vertex " << t.vertex << " zone " << int{t.zone} << " bone "
          << mesh->joints[t.vertex][k];
    }
  }
  for (std::size_t z = 0; z < 6; ++z) {
    EXPECT_EQ(indices[z].size(), want[z].count) << z;
    // Indices begin at 1, so no taxel reads element 0 of its zone's vector. They are used as they
    // stand, without subtracting 1, which is why top must stay below length.
    EXPECT_EQ(*indices[z].begin(), 1) << z;
    EXPECT_EQ(*indices[z].rbegin(), want[z].top) << z;
    EXPECT_LT(*indices[z].rbegin(), want[z].length) << z;
  }
  // As many distinct vertices as taxels, so no two taxels share a vertex.
  EXPECT_EQ(vertices.size(), 526u);
  EXPECT_EQ(*vertices.begin(), 1);
  EXPECT_EQ(*vertices.rbegin(), 1673);
}

TEST(TaxelMapTest, MissingVerticesAndZoneValues) {
  log::ScopedCapture capture;
  // Each taxel is vertex, zone, zone_index. The first is valid. The second names a vertex that is
  // not there, the third a zone past 5, and the fourth index 55 in a vector whose last index is
  // 54.
  const std::vector<tpc::Taxel> taxels{{1, 0, 1}, {9000, 2, 3}, {2, 6, 0}, {3, 5, 55}};
  const std::vector<Vec3> vertices{{0, 0, 0}, {1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
  TactileZones z;
  z.palm = {10.0F, 11.0F};
  z.index = {0, 1, 2, 3.5F};
  z.pinky.assign(55, 1.0F);
  std::vector<Vec3> positions;
  std::vector<float> pressures;
  tpc::place(taxels, vertices, z, positions, pressures);
  // A missing vertex gives the origin but keeps its slot, so positions and pressures stay aligned
  // with the taxel list.
  EXPECT_EQ(positions, (std::vector<Vec3>{{1, 2, 3}, {0, 0, 0}, {4, 5, 6}, {7, 8, 9}}));
  // The first reads palm[1] = 11 and the second index[3] = 3.5 in spite of its missing vertex. The
  // unknown zone and the index past the end both read 0.
  EXPECT_EQ(pressures, (std::vector<float>{11.0F, 3.5F, 0.0F, 0.0F}));
  const auto warnings = capture.find("out of bounds", tpc::kTarget);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "taxel 1: vertex index 9000 out of bounds, using origin");
}

// Distance from p to the segment ab.
float segment_distance(const Vec3& p, const Vec3& a, const Vec3& b) {
  Vec3 ab{b[0] - a[0], b[1] - a[1], b[2] - a[2]};
  Vec3 ap{p[0] - a[0], p[1] - a[1], p[2] - a[2]};
  const float len2 = ab[0] * ab[0] + ab[1] * ab[1] + ab[2] * ab[2];
  // t is where p projects on the line, held to 0..1 so that the nearest point stays on the
  // segment. For a = (0, 0, 0), b = (2, 0, 0), p = (3, 1, 0), 6 / 4 = 1.5 becomes 1 and the
  // distance to b is about 1.41. When a and b coincide, t = 0 avoids a division by zero and gives
  // the distance to a.
  const float t = len2 > 0 ? std::clamp((ap[0] * ab[0] + ap[1] * ab[1] + ap[2] * ab[2]) / len2,
                                        0.0F, 1.0F)
                           : 0.0F;
  const Vec3 d{ap[0] - t * ab[0], ap[1] - t * ab[1], ap[2] - t * ab[2]};
  return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
}

TEST(TaxelMapTest, FingerTaxelsStayOnTheirFingerOpenAndAsAFist) {
  for (bool right : {false, true}) {
    testing::HandFk fk(builtin_hand_model(right)->text);
    algorithms::mesh_skinning::Skinner skinner(
        right ? algorithms::mesh_data::right_mesh() : algorithms::mesh_data::left_mesh(), right);
    for (bool fist : {false, true}) {
      SCOPED_TRACE(std::string(right ? "right" : "left") + (fist ? " fist" : " open"));
      // The thumb opposed, off the fingers' plane; in the fist curled a little.
      std::array<double, 21> th{};
      th[1] = 0.8;
      if (fist) {
        th[0] = -0.3;
        th[2] = 0.3;
        th[3] = 0.3;
        th[4] = 0.3;
        // Angles 0 to 4 belong to the thumb, and each finger has four from 5, 9, 13 and 17. The
        // second angle of each finger stays 0, so the fingers curl without spreading.
        for (std::size_t o = 5; o < 21; o += 4) {
          th[o] = 1.3;
          th[o + 2] = 1.5;
          th[o + 3] = 1.1;
        }
      }
      if (!right) {  // a left hand's angles about mirrored axes change sign
        // Angle 2 of the thumb and the second angle of each finger keep their sign.
        for (std::size_t k : {0, 1, 3, 4}) th[k] = -th[k];
        for (std::size_t o = 5; o < 21; o += 4) {
          for (std::size_t k : {0, 2, 3}) th[o + k] = -th[o + k];
        }
      }
      fk.set_theta(th);
      const auto skeleton = fk.skeleton();
      std::array<Vec3, 21> joints{};
      for (std::size_t i = 0; i < 21; ++i) {
        joints[i] = {skeleton[i].position[0], skeleton[i].position[1], skeleton[i].position[2]};
      }
      const auto& vertices = skinner.skin(joints);
      // Segments of each finger: thumb MCP-IP-tip (from its CMC), fingers MCP to tip.
      auto distance_to_finger = [&](std::size_t f, const Vec3& p) {
        // The thumb starts at joint 1 and the fingers at 5, 9, 13 and 17. Three segments follow,
        // so the index covers joints 5 to 8 and the pinky ends at 20, the last joint.
        const std::size_t first = f == 0 ? 1 : 1 + 4 * f;
        float best = 1e9F;
        for (std::size_t j = first; j < first + 3; ++j) {
          best = std::min(best, segment_distance(p, joints[j], joints[j + 1]));
        }
        return best;
      };
      for (const auto& t : *tpc::taxel_map()) {
        // Palm taxels belong to no finger, so they have no distance to compare.
        if (t.zone == 0) continue;
        // Zones 1 to 5 become fingers 0 to 4.
        const std::size_t own = t.zone - 1u;
        const Vec3& p = vertices[t.vertex];
        const float mine = distance_to_finger(own, p);
        EXPECT_LT(mine, 0.02F) << "taxel vertex " << t.vertex;
        for (std::size_t f = 0; f < 5; ++f) {
          if (f == own) continue;
          // A taxel must be strictly nearer its own finger than each other one. A map entry on the
          // wrong finger fails here, even in the fist, where the fingers lie close together.
          EXPECT_LT(mine, distance_to_finger(f, p))
              << "taxel vertex " << t.vertex << " of finger " << own << " nearer finger " << f;
        }
      }
    }
  }
}

// --- Handler ----------------------------------------------------------------------

TactileZones zones(std::uint64_t ts, float base) {
  // Each value tells where it came from: base + zone + 0.001 * index, so with base 200, element 44
  // of the middle zone is 203.044. The longest zone ends at 0.307, so zones do not overlap. The
  // vector pointers must stay in zone number order.
  TactileZones z;
  z.header = {1, ts, "zones"};
  const std::array<std::size_t, 6> lengths{308, 50, 45, 60, 54, 55};
  std::vector<float>* v[6] = {&z.palm, &z.thumb, &z.index, &z.middle, &z.ring, &z.pinky};
  for (std::size_t k = 0; k < 6; ++k) {
    v[k]->resize(lengths[k]);
    for (std::size_t i = 0; i < lengths[k]; ++i) {
      (*v[k])[i] = base + static_cast<float>(k) + 0.001F * static_cast<float>(i);
    }
  }
  return z;
}

HandSkeleton skeleton(std::uint32_t seq, std::uint64_t ts, std::size_t joints = 21) {
  testing::HandFk fk(builtin_hand_model(false)->text);
  std::array<double, 21> th{};
  th[1] = 0.4;
  fk.set_theta(th);
  const auto s = fk.skeleton();
  HandSkeleton out;
  out.header = {seq, ts, "l_wrist"};
  // More than 21 joints repeat the real ones from the start: with 25, the last four copy joints 0
  // to 3. The pose and the l_wrist label are those of a left hand whichever hand the handler is
  // set to.
  for (std::size_t i = 0; i < joints; ++i) out.joints.push_back({"j", s[i % 21], 1.0F});
  return out;
}

// Mirrors the cloud's 16-byte point: four floats at offsets 0, 4, 8 and 12. The copy in points()
// depends on this layout.
struct Point {
  float x, y, z, pressure;
};
std::vector<Point> points(const PointCloud& c) {
  std::vector<Point> out(c.data.size() / 16);
  // Copied because the cloud's bytes carry no promise of float alignment.
  std::memcpy(out.data(), c.data.data(), out.size() * 16);
  return out;
}

TEST(PointCloudHandlerTest, PairsSkeletonsWithCachedZonesByTime) {
  const std::string sn = "GLV1-CLOUD-01";
  HandlerBed zones_bed(sn);
  ASSERT_TRUE(zones_bed.start(&handlers::tactile_zones_cache::spawn));
  HandlerBed bed(sn);
  bed.set_hand_side("left");
  // Its second input: the zones cache's values.
  std::vector<hub::HubReceiver> zones_input;
  // Subscribed before any zones are fed, so the point cloud handler can receive all three records.
  zones_input.push_back(zones_bed.subscribe_output());
  ASSERT_TRUE(bed.start(&handlers::tactile_point_cloud::spawn, hub::HandlerRun::Inline,
                        std::move(zones_input)));
  // No zones yet: skipped, with a debug line.
  bed.feed_record(skeleton(1, 250));
  // This has to come before the zones are fed, or the skeleton would find a record to pair with.
  ASSERT_TRUE(bed.logged(Level::Debug, handlers::tactile_point_cloud::kTarget,
                         "tactile_point_cloud: waiting for tactile_zones cache (skeleton_ts=250)"));
  for (std::uint64_t ts : {100, 200, 300}) {
    // The time doubles as the base, so the pressures reveal which record was used. Waiting for
    // each output makes sure the cache has handled the record before a skeleton needs it.
    zones_bed.feed_record(zones(ts, static_cast<float>(ts)));
    ASSERT_TRUE(zones_bed.next<TactileZones>());
  }
  struct Case {
    std::uint64_t skeleton_ts;
    float base;  // the zones record used
    std::uint64_t output_ts;
    std::uint64_t lag_us;
  };
  std::uint32_t seq = 1;
  const auto& map = *tpc::taxel_map();
  // Time 250 takes the zones of 200, the latest not after it, with a lag of 50. Time 50 is older
  // than all the records and falls back to the newest, 300, not the nearest, 100, with the lag
  // held at 0. Time 0 also takes the newest and borrows its time for the output.
  for (auto [skeleton_ts, base, output_ts, lag_us] :
       {Case{250, 200, 250, 50}, Case{50, 300, 50, 0}, Case{0, 300, 300, 0}}) {
    SCOPED_TRACE(skeleton_ts);
    bed.feed_record(skeleton(++seq, skeleton_ts));
    auto cloud = bed.next<PointCloud>();
    ASSERT_TRUE(cloud);
    const auto traces = bed.messages(Level::Trace, handlers::tactile_point_cloud::kTarget);
    ASSERT_FALSE(traces.empty());
    // Messages pile up over the cases, so the last one belongs to this skeleton.
    EXPECT_EQ(traces.back(),
              fmt::format("tactile_point_cloud timing: skeleton_ts={} zones_ts={} output_ts={} "
                          "zones_lag_us={} frame_id=l_wrist",
                          skeleton_ts, static_cast<std::uint64_t>(base), output_ts, lag_us));
    EXPECT_EQ(cloud->header.seq, seq);
    EXPECT_EQ(cloud->header.timestamp_us, output_ts);
    EXPECT_EQ(cloud->header.frame_id, "l_wrist");
    EXPECT_EQ(cloud->frame_id, "l_wrist");
    EXPECT_EQ(cloud->point_stride, 16u);
    // 526 taxels of 16 bytes each.
    ASSERT_EQ(cloud->data.size(), 8416u);
    ASSERT_EQ(cloud->fields.size(), 4u);
    const std::array<std::string, 4> names{"x", "y", "z", "pressure"};
    for (std::uint32_t k = 0; k < 4; ++k) {
      EXPECT_EQ(cloud->fields[k].name, names[k]);
      EXPECT_EQ(cloud->fields[k].offset, 4 * k);
      EXPECT_EQ(cloud->fields[k].type, 7);
    }
    const auto pts = points(*cloud);
    ASSERT_EQ(pts.size(), 526u);
    // Taxel 0 is palm index 1: element 1 of `palm`, not element 0.
    EXPECT_FLOAT_EQ(pts[0].pressure, base + 0.001F);
    for (std::size_t t = 0; t < 526; ++t) {
      // Points keep the order of the taxel map, so entry t of the map names the pressure expected
      // at point t: taxel 1, palm index 2, reads base + 0.002.
      EXPECT_FLOAT_EQ(pts[t].pressure,
                      base + static_cast<float>(map[t].zone) + 0.001F * map[t].zone_index);
    }
  }
  // Twenty joints: a warning and nothing; more than 21: the first 21.
  bed.feed_record(skeleton(++seq, 400, 20));
  bed.feed_record(skeleton(++seq, 400, 25));
  auto cloud = bed.next<PointCloud>();
  ASSERT_TRUE(cloud);
  // The cloud carries the number of the 25-joint skeleton. Had the 20-joint one produced a cloud,
  // that would have arrived first with a lower seq.
  EXPECT_EQ(cloud->header.seq, seq);
  // Exactly one warning, so the surplus joints are dropped without one.
  EXPECT_EQ(bed.messages(Level::Warn, handlers::tactile_point_cloud::kTarget),
            std::vector<std::string>{"tactile_point_cloud: skeleton joint count 20 < 21"});
}

TEST(PointCloudHandlerTest, TheRightHandLabelsItsCloudAndMirrors) {
  const std::string sn = "GLV1-CLOUD-02";
  HandlerBed zones_bed(sn);
  ASSERT_TRUE(zones_bed.start(&handlers::tactile_zones_cache::spawn));
  std::vector<hub::HubReceiver> zones_input;
  zones_input.push_back(zones_bed.subscribe_output());
  zones_bed.feed_record(zones(0, 1.0F));  // a zones time of 0: only ever the newest
  ASSERT_TRUE(zones_bed.next<TactileZones>());
  HandlerBed bed(sn);
  bed.set_hand_side("right");
  ASSERT_TRUE(bed.start(&handlers::tactile_point_cloud::spawn, hub::HandlerRun::Inline,
                        std::move(zones_input)));
  bed.feed_record(skeleton(1, 500));
  auto cloud = bed.next<PointCloud>();
  ASSERT_TRUE(cloud);
  // The skeleton came in labelled l_wrist, so the label is made from the hand side set on the bed
  // and not copied from the input.
  EXPECT_EQ(cloud->frame_id, "r_wrist");
  EXPECT_EQ(cloud->header.frame_id, "r_wrist");
  // The skeleton has a time of its own, so it stamps the cloud although the zones record has none.
  EXPECT_EQ(cloud->header.timestamp_us, 500u);
}

}  // namespace
}  // namespace kivo::sdk::families::glove
