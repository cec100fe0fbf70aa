/*
 * Builds the hand skeleton and the fingertip poses from the forward kinematics a joint angles
 * value already carries, without solving again. Both handlers share one template, FkReader, whose
 * record type supplies the log texts and the build call. The wrist frame is fixed from the side at
 * spawn; each step then copies joints or tips, adds the finger confidences and sets the header.
 */
#include "sdk/families/glove/handlers/skeleton_tip_poses.hpp"

#include <optional>
#include <string>

#include "base/log.hpp"
#include "sdk/families/glove/handlers/handler_loop.hpp"
#include "sdk/families/glove/handlers/shared.hpp"
#include "sdk/families/glove/handlers/values.hpp"

namespace kivo::sdk::families::glove::handlers {
namespace {

using algorithms::hand_ik_solver::HandSolveOutput;

/// What sets the two handlers apart: their texts and the record they build.
struct SkeletonRecord {
  static constexpr HandlerTexts kTexts{hand_skeleton::kTarget,
                                       "hand_skeleton handler lagged {} messages",
                                       "hand_skeleton handler: source closed",
                                       "hand_skeleton: FK snapshot not yet available, skipping frame"};

  core::schema::HandSkeleton build(const HandSolveOutput& solve, std::string_view frame) {
    const auto& h = solve.angles.header;
    // Sequence number and timestamp are those of the solve, so a skeleton can be matched to its
    // angles; only the frame name is replaced.
    return skeleton_record(solve.joints, solve.finger_confidence,
                           {h.seq, h.timestamp_us, std::string(frame)});
  }
};

struct TipRecord {
  static constexpr HandlerTexts kTexts{tip_poses::kTarget, "tip_poses handler lagged {} messages",
                                       "tip_poses handler: source closed",
                                       "tip_poses: FK snapshot not yet available, skipping frame"};
  std::uint32_t emit_count = 0;

  core::schema::FingertipPoses build(const HandSolveOutput& solve, std::string_view frame) {
    // Raised before use, so the first record carries 1; it counts the records built here,
    // independent of the solve's own sequence number.
    ++emit_count;  // wraps
    return tip_poses_record(solve.tips, solve.finger_confidence,
                            {emit_count, solve.angles.header.timestamp_us, std::string(frame)});
  }
};

template <class Record>
class FkReader {
 public:
  explicit FkReader(std::string_view frame) : frame_(frame) {}

  auto step(const JointAnglesValue& angles)
      -> std::optional<decltype(std::declval<Record&>().build(
          std::declval<const HandSolveOutput&>(), std::string_view{}))> {
    return record_.build(angles.solve, frame_);
  }

 private:
  // Not owned: the text must outlive the handler, which holds for the literals wrist_frame_of
  // returns.
  std::string_view frame_;
  Record record_;
};

template <class Record>
SdkResult<std::unique_ptr<hub::Handler>> spawn_reader(const hub::DependencyValues& values) {
  return shared::guarded([&]() -> SdkResult<std::unique_ptr<hub::Handler>> {
    // Only the side flag is used. An unclear side logs the transmitter frame's warning once and
    // gives l_wrist, because wrist_frame_of logs nothing.
    const bool right = shared::emf_tx_frame(shared::dep_param(values, "hand_side")).right;
    return make_handler<JointAnglesValue>({Record::kTexts},
                                          FkReader<Record>(shared::wrist_frame_of(right)));
  });
}

}  // namespace

core::schema::HandSkeleton skeleton_record(std::span<const core::schema::SkeletonJoint> joints,
                                           const std::array<double, 5>& finger_confidence,
                                           core::schema::FrameHeader header) {
  double sum = 0.0;
  for (double c : finger_confidence) sum += c;
  const double mean = sum / 5.0;
  core::schema::HandSkeleton out;
  out.header = std::move(header);
  out.joints.reserve(joints.size());
  for (std::size_t i = 0; i < joints.size(); ++i) {
    // Joint 0 gets the mean of the five fingers and has to be tested first, since i - 1 would wrap
    // at zero. Joints 1 to 20 go four to a finger: 4 gives 3 / 4 = 0, 5 gives 4 / 4 = 1, 20 gives
    // 19 / 4 = 4. Later joints get 0.
    const double c = i == 0 ? mean : i <= 20 ? finger_confidence[(i - 1) / 4] : 0.0;
    out.joints.push_back({joints[i].name, joints[i].pose, static_cast<float>(c)});
  }
  return out;
}

core::schema::FingertipPoses tip_poses_record(const std::array<core::schema::Pose, 5>& tips,
                                              const std::array<double, 5>& finger_confidence,
                                              core::schema::FrameHeader header) {
  core::schema::FingertipPoses out;
  out.header = std::move(header);
  for (std::size_t i = 0; i < tips.size(); ++i) {
    // Tip i pairs with confidence i, so both arrays must list the fingers in the same order.
    out.poses.push_back({tips[i], static_cast<float>(finger_confidence[i])});
  }
  return out;
}

SdkResult<std::unique_ptr<hub::Handler>> hand_skeleton::spawn(std::shared_ptr<SdkParamStore> store,
                                                              hub::DependencyValues values) {
  (void)store;
  return spawn_reader<SkeletonRecord>(values);
}

SdkResult<std::unique_ptr<hub::Handler>> tip_poses::spawn(std::shared_ptr<SdkParamStore> store,
                                                          hub::DependencyValues values) {
  (void)store;
  return spawn_reader<TipRecord>(values);
}

}  // namespace kivo::sdk::families::glove::handlers
