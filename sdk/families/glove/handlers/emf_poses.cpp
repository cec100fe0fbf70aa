#include "sdk/families/glove/handlers/emf_poses.hpp"

#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include <Eigen/Geometry>

#include "base/log.hpp"
#include "sdk/algorithms/emf_solver.hpp"
#include "sdk/families/glove/handlers/handler_loop.hpp"
#include "sdk/families/glove/handlers/shared.hpp"

namespace kivo::sdk::families::glove::handlers::emf_poses {
namespace {

using algorithms::emf_solver::EmfSolver;
using core::schema::EmfPoseArray;

constexpr HandlerTexts kTexts{kTarget, "EMF poses handler lagged {} messages",
                              "EMF poses handler: source closed",
                              "Failed to deserialize EmfRawData: {}"};

// How far off x = 0 the thumb coil must lie for its side to settle the first
// frame's sign (metres).
constexpr float kThumbOffCentre = 0.01F;

// Items between two reads of the rate divider.
constexpr std::uint32_t kDividerReadEvery = 10;

Eigen::Vector3f position_of(const core::schema::Pose& p) {
  return {p.position[0], p.position[1], p.position[2]};
}
void set_position(core::schema::Pose& p, const Eigen::Vector3f& v) {
  p.position = {v.x(), v.y(), v.z()};
}

class EmfPoses {
 public:
  EmfPoses(EmfSolver solver, std::string_view frame, bool right,
           std::shared_ptr<SdkParamStore> store)
      : solver_(std::move(solver)),
        frame_(frame),
        right_(right),
        store_(std::move(store)),
        divider_(rate_divider(*store_)) {}

  void on_received() {
    if (++received_ < kDividerReadEvery) return;
    received_ = 0;
    const std::uint64_t now = rate_divider(*store_);
    if (now != divider_) {
      KIVO_INFO(kTarget, "emf_poses rate divider: {} -> {}", divider_, now);
      divider_ = now;
    }
  }

  std::optional<EmfPoseArray> step(const core::schema::EmfRawData& raw) {
    EmfPoseArray out;
    out.poses = solver_.solve(raw.data);
    out.header = raw.header;
    out.header.frame_id = std::string(frame_);
    apply_axis_convention(out);
    if (flip_pending_) flip_pending_ = !first_frame_flip(out, right_, solver_);
    if (right_) mirror_right(out);
    // Every frame is solved and kept continuous; only every N-th is published.
    ++decoded_;
    if (decoded_ % divider_ != 0) return std::nullopt;
    return out;
  }

 private:
  EmfSolver solver_;
  std::string_view frame_;
  bool right_;
  std::shared_ptr<SdkParamStore> store_;
  std::uint64_t divider_;
  std::uint64_t decoded_ = 0;
  std::uint32_t received_ = 0;
  bool flip_pending_ = true;
};

}  // namespace

std::uint64_t rate_divider(const SdkParamStore& store) {
  std::int64_t n = 1;
  // Only an integer is a divider: anything else a file holds counts as unset.
  if (auto value = store.get_checked("algorithms.emf_poses.rate_divider")) {
    if (const auto* i = value->as_integer()) n = *i;
  }
  return n < 2 ? 1 : static_cast<std::uint64_t>(n);
}

void apply_axis_convention(EmfPoseArray& array) {
  // qb is the half turn about (0, 1, 1)/sqrt 2, the same map as the positions'.
  static const Eigen::Quaternionf qa = Eigen::Quaternionf(-0.5F, 0.5F, 0.5F, -0.5F).normalized();
  static const Eigen::Quaternionf qb =
      Eigen::Quaternionf(0.0F, 0.0F, 0.70710677F, 0.70710677F).normalized();
  for (auto& pose : array.poses) {
    auto& p = pose.pose.position;
    p = {-p[0], p[2], p[1]};
    auto& o = pose.pose.orientation;
    const Eigen::Quaternionf q = qb * Eigen::Quaternionf(o.w, o.x, o.y, o.z).normalized() * qa;
    o = {q.x(), q.y(), q.z(), q.w()};
  }
}

bool first_frame_flip(EmfPoseArray& array, bool right, EmfSolver& solver) {
  bool any_valid = false;
  for (const auto& pose : array.poses) {
    if (std::isfinite(pose.confidence) && pose.confidence > 0.0F) any_valid = true;
  }
  if (!any_valid) {
    KIVO_DEBUG(kTarget,
               "Deferring Kivo Glove first-frame EMF flip: pose frame has no valid channel");
    return false;
  }
  // Each channel next to the one before, then the hand on its side: channel
  // 0 (the thumb) on the side's half of x while it lies clearly off x = 0.
  // A flat hand's thumb coil lies about on x = 0 (a right one's at about
  // -1.4 mm), where that sign is noise and would turn the hand round; there
  // the coils lying ahead of the transmitter (z < 0) decide.
  std::vector<bool> negate(array.poses.size(), false);
  std::optional<Eigen::Vector3f> before;
  float thumb_x = 0.0F;
  float ahead_z = 0.0F;
  for (std::size_t i = 0; i < array.poses.size(); ++i) {
    Eigen::Vector3f p = position_of(array.poses[i].pose);
    negate[i] = before && (p - *before).norm() > (-p - *before).norm();
    if (negate[i]) p = -p;
    if (i == 0) thumb_x = p.x();
    const float confidence = array.poses[i].confidence;
    if (std::isfinite(confidence) && confidence > 0.0F && std::isfinite(p.z())) ahead_z += p.z();
    before = p;
  }
  const bool lateral = !(std::fabs(thumb_x) < kThumbOffCentre) || ahead_z == 0.0F;
  const bool turn = lateral ? (right ? thumb_x > 0.0F : thumb_x < 0.0F) : ahead_z > 0.0F;
  for (std::size_t i = 0; i < array.poses.size(); ++i) {
    if (negate[i] == turn) continue;
    set_position(array.poses[i].pose, -position_of(array.poses[i].pose));
    solver.negate_previous_position(i);
  }
  return true;
}

void mirror_right(EmfPoseArray& array) {
  for (auto& pose : array.poses) {
    auto& p = pose.pose.position;
    p = {-p[0], -p[1], p[2]};
    auto& o = pose.pose.orientation;
    o = {-o.x, -o.y, o.z, o.w};
  }
}

SdkResult<std::unique_ptr<hub::Handler>> spawn(std::shared_ptr<SdkParamStore> store,
                                               hub::DependencyValues values) {
  return shared::guarded([&]() -> SdkResult<std::unique_ptr<hub::Handler>> {
    auto calib_bytes = shared::dep_param(values, "emf_calib_data");
    if (!calib_bytes)
      return std::unexpected(SdkError::internal("Missing emf_calib_data in dep_params"));
    auto calibration =
        core::payload::postcard_decode<core::schema::EmfCalibrationData>(*calib_bytes);
    if (!calibration) {
      return std::unexpected(SdkError::internal(fmt::format(
          "Failed to deserialize EmfCalibrationData: {}", calibration.error().message())));
    }
    const shared::SideFrame side =
        shared::resolve_side(shared::kEmfTxFrame, shared::dep_param(values, "hand_side"), kTarget);
    EmfPoses handler(EmfSolver(std::move(*calibration)), side.frame, side.right, std::move(store));
    return make_handler<core::schema::EmfRawData>({kTexts}, std::move(handler));
  });
}

}  // namespace kivo::sdk::families::glove::handlers::emf_poses
