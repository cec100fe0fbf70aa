/*
 * Builds one point cloud per hand skeleton from two inputs. Zones records arrive through on_input
 * and are only cached; a skeleton drives step, which picks the zones to pair, skins the hand mesh
 * to the joint positions, places the taxels on it and packs positions and pressures into the
 * cloud. Without cached zones or with too few joints, nothing is published for that skeleton.
 */
#include "sdk/families/glove/handlers/tactile_point_cloud.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "sdk/algorithms/mesh_skinning.hpp"
#include "sdk/algorithms/tactile_point_cloud.hpp"
#include "sdk/families/glove/handlers/handler_loop.hpp"
#include "sdk/families/glove/handlers/shared.hpp"
#include "sdk/families/glove/handlers/tactile_zones_cache.hpp"

namespace kivo::sdk::families::glove::handlers::tactile_point_cloud {
namespace {

namespace tpc = algorithms::tactile_point_cloud;
using algorithms::mesh_data::Vec3;
using core::schema::HandSkeleton;
using core::schema::PointCloud;

constexpr HandlerTexts kTexts{kTarget, "tactile_point_cloud handler lagged {} messages",
                              "tactile_point_cloud handler: source closed",
                              "tactile_point_cloud: failed to deserialize HandSkeleton: {}"};

class PointCloudTask {
 public:
  explicit PointCloudTask(bool right)
      : frame_(shared::wrist_frame_of(right)),
        taxels_(tpc::taxel_map()),
        skinner_(right ? algorithms::mesh_data::right_mesh() : algorithms::mesh_data::left_mesh(),
                 right) {
    // Reserved once, one slot per taxel, as both buffers are reused for each cloud.
    positions_.reserve(taxels_->size());
    pressures_.reserve(taxels_->size());
  }

  /// The second input, `tactile_zones_cache`: the zones to pair with.
  void on_input(std::size_t /*input*/, const hub::HubFrame& value) { zones_.take(value); }

  std::optional<PointCloud> step(const HandSkeleton& skeleton) {
    const std::uint64_t skeleton_ts = skeleton.header.timestamp_us;
    auto zones = zones_.pick(skeleton_ts);
    if (!zones) {
      KIVO_DEBUG(kTarget, "tactile_point_cloud: waiting for tactile_zones cache (skeleton_ts={})",
                 skeleton_ts);
      return std::nullopt;
    }
    // The loop below reads joints 0 to 20 without a bounds check; further joints are ignored.
    if (skeleton.joints.size() < 21) {
      KIVO_WARN(kTarget, "tactile_point_cloud: skeleton joint count {} < 21",
                skeleton.joints.size());
      return std::nullopt;
    }
    for (std::size_t i = 0; i < 21; ++i) {
      const auto& p = skeleton.joints[i].pose.position;
      targets_[i] = {p[0], p[1], p[2]};
    }
    const std::uint64_t zones_ts = zones->header.timestamp_us;
    // A skeleton without a time takes that of its zones.
    const std::uint64_t output_ts = skeleton_ts != 0 ? skeleton_ts : zones_ts;
    // Zones can be later than the skeleton when the cache falls back to its newest record, and the
    // unsigned difference would then wrap. 1000 against 900 gives 100, 900 against 1000 gives 0.
    const std::uint64_t lag = zones_ts != 0 && skeleton_ts >= zones_ts ? skeleton_ts - zones_ts : 0;
    KIVO_TRACE(kTarget,
               "tactile_point_cloud timing: skeleton_ts={} zones_ts={} output_ts={} "
               "zones_lag_us={} frame_id={}",
               skeleton_ts, zones_ts, output_ts, lag, frame_);
    const auto& vertices = skinner_.skin(targets_);
    tpc::place(*taxels_, vertices, *zones, positions_, pressures_);
    return tpc::build_cloud({skeleton.header.seq, output_ts, std::string(frame_)}, frame_,
                            positions_, pressures_);
  }

 private:
  tactile_zones_cache::ZonesCache zones_;
  // A view only: the text behind it must outlive the task, and each cloud header gets its own
  // copy.
  std::string_view frame_;
  std::shared_ptr<const std::vector<tpc::Taxel>> taxels_;
  algorithms::mesh_skinning::Skinner skinner_;
  std::array<Vec3, 21> targets_{};
  std::vector<Vec3> positions_;
  std::vector<float> pressures_;
};

}  // namespace

SdkResult<std::unique_ptr<hub::Handler>> spawn(std::shared_ptr<SdkParamStore> store,
                                               hub::DependencyValues values) {
  (void)store;
  return shared::guarded([&]() -> SdkResult<std::unique_ptr<hub::Handler>> {
    // One flag picks both the mesh and the wrist frame, so the two cannot disagree on the side.
    const bool right = shared::emf_tx_frame(shared::dep_param(values, "hand_side")).right;
    return make_handler<HandSkeleton>({kTexts}, PointCloudTask(right));
  });
}

}  // namespace kivo::sdk::families::glove::handlers::tactile_point_cloud
