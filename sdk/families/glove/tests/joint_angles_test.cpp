// Hand IK and the joint-angle handler, with the skeleton and fingertip
// handlers it wakes: the built-in models' coil poses at known angles in,
// angles and forward kinematics out.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "sdk/algorithms/hand_ik_solver.hpp"
#include "sdk/families/glove/hand_model.hpp"
#include "sdk/families/glove/handlers/hand_joint_angles.hpp"
#include "sdk/families/glove/handlers/skeleton_tip_poses.hpp"
#include "sdk/families/glove/testing/hand_fk.hpp"
#include "sdk/families/glove/testing/handler_bed.hpp"
#include "telvar/api/urdf_edit.hpp"

namespace kivo::sdk::families::glove {
namespace {

using namespace std::chrono_literals;
using core::schema::EmfPoseArray;
using core::schema::FingertipPoses;
using core::schema::HandJointAngles;
using core::schema::HandSkeleton;
using core::schema::Pose;
using log::Level;
using testing::HandFk;
using testing::HandlerBed;

constexpr std::string_view kTarget = handlers::hand_joint_angles::kTarget;

// A natural hand pose that moves with t in [0, 1]; a left hand's angles
// about mirrored axes change sign.
std::array<double, 21> theta_at(double t, bool right = true) {
  // Angles 0 to 4 are the thumb's; the other fingers take four each, starting at 5, 9, 13 and 17.
  std::array<double, 21> th{};
  th[0] = 0.1 * t;
  th[1] = 0.2 + 0.2 * t;
  th[2] = -0.1 + 0.3 * t;
  th[3] = 0.2 + 0.3 * t;
  th[4] = 0.1 + 0.4 * t;
  for (std::size_t f = 1; f < 5; ++f) {
    const std::size_t o = 5 + 4 * (f - 1);
    // A different offset for each finger, 0.05 for the index up to 0.20 for the pinky, so that
    // fingers mixed up along the way give wrong poses. At t = 0.5 the index's first angle is 0.2 +
    // 0.3 + 0.05 = 0.55.
    const double s = static_cast<double>(f) * 0.05;
    th[o] = 0.2 + 0.6 * t + s;
    th[o + 1] = 0.05 - s * t;
    th[o + 2] = 0.3 + 0.7 * t;
    th[o + 3] = 0.2 + 0.5 * t;
  }
  if (!right) {
    // Thumb angle 2 and the second angle of each finger keep their sign on a left hand; the others
    // are mirrored.
    for (std::size_t k : {0, 1, 3, 4}) th[k] = -th[k];
    for (std::size_t o = 5; o < 21; o += 4) {
      for (std::size_t k : {0, 2, 3}) th[o + k] = -th[o + k];
    }
  }
  return th;
}

void expect_pose_near(const Pose& a, const Pose& b, double tol) {
  for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(a.position[k], b.position[k], tol);
  const auto& p = a.orientation;
  const auto& q = b.orientation;
  // A quaternion and its negative are the same rotation. A negative dot product means the two have
  // opposite signs, so b is flipped before the components are compared.
  const double sign = p.x * q.x + p.y * q.y + p.z * q.z + p.w * q.w < 0 ? -1.0 : 1.0;
  EXPECT_NEAR(p.x, sign * q.x, tol);
  EXPECT_NEAR(p.y, sign * q.y, tol);
  EXPECT_NEAR(p.z, sign * q.z, tol);
  EXPECT_NEAR(p.w, sign * q.w, tol);
}

template <class T>
std::optional<T> read(hub::HubReceiver& rx, std::chrono::milliseconds wait = 20s) {
  // An empty result covers both a failed receive and a failed decode, but the decode failure is
  // also reported here with its message.
  auto item = rx.recv_blocking(wait);
  if (!item) return std::nullopt;
  auto value = core::payload::postcard_decode<T>(*item);
  EXPECT_TRUE(value) << value.error().message();
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The joint-angle handler on a bed, with the skeleton and fingertip handlers
// fed by its output.
struct Pipeline {
  explicit Pipeline(std::string sn, std::string_view side, std::string user = "")
      : bed(std::move(sn), std::move(user)) {
    // The side is stored before start_all is called, so it is there when the handler starts.
    bed.set_hand_side(side);
  }
  void start_all() {
    // As the hub runs them: the solve on a task of its own, the readers on its thread.
    ASSERT_TRUE(bed.start(&handlers::hand_joint_angles::spawn, hub::HandlerRun::OwnTask));
    angles.emplace(std::move(*bed.take_output()));
    // Each reader gets a receiver of its own on the angle stream, and `angles` stays with the
    // test. They are attached before any frame is fed, so the three can be read in step from the
    // first record.
    auto skel = testing::chain(angles->resubscribe(), &handlers::hand_skeleton::spawn,
                               bed.store_ptr(), bed.values, bed.runtime());
    auto tip = testing::chain(angles->resubscribe(), &handlers::tip_poses::spawn, bed.store_ptr(),
                              bed.values, bed.runtime());
    ASSERT_TRUE(skel && tip);
    skeleton_chain.emplace(std::move(*skel));
    tips_chain.emplace(std::move(*tip));
    // Taken only after the move into the members, so that the pointers refer to the receivers'
    // final place. A Pipeline must therefore stay where it is once started.
    skeleton = &skeleton_chain->output;
    tips = &tips_chain->output;
  }
  // Declared first and so destroyed last: the chains below were started with the bed's store and
  // runtime and have to go before them.
  HandlerBed bed;
  std::optional<hub::HubReceiver> angles;
  std::optional<testing::Chained> skeleton_chain, tips_chain;
  hub::HubReceiver* skeleton = nullptr;
  hub::HubReceiver* tips = nullptr;
};

// Two kinematic models take part. `truth` turns known angles into the coil poses that are fed;
// `check` turns the published angles back into poses, to be compared with what the skeleton and
// fingertip handlers publish.
TEST(JointAngles, CoilPosesAtKnownAnglesGiveRecordsWhoseKinematicsThePipelinePublishes) {
  for (const bool right : {true, false}) {
    SCOPED_TRACE(right ? "right" : "left");
    // The motion's period is 2 pi / 0.05, about 126 frames: the right hand
    // passes every angle of it once, the left one a part.
    const int frames = right ? 130 : 30;
    Pipeline p(right ? "GLV1-JA-RIGHT" : "GLV1-JA-LEFT", right ? "right" : "left");
    p.start_all();
    HandFk truth(builtin_hand_model(right)->text);
    HandFk check(builtin_hand_model(right)->text);
    double confidence = 0.0;
    for (int i = 0; i < frames; ++i) {
      // The sine keeps t within [0, 1]: it starts at 0.5 and peaks near frame 31. Neighbouring
      // frames differ little, as in a real movement.
      truth.set_theta(theta_at(0.5 + 0.5 * std::sin(i * 0.05), right));
      // Sequence numbers begin at 1000 to keep them apart from a plain count of frames; the check
      // of the tips' header relies on that.
      const EmfPoseArray frame = truth.coil_frame(1000 + i, 5000000 + 8333 * i);
      p.bed.feed_record(frame);
      auto angles = read<HandJointAngles>(*p.angles);
      ASSERT_TRUE(angles) << i;
      EXPECT_EQ(angles->header, frame.header);
      ASSERT_EQ(angles->fingers.size(), 5u);
      // Records have five angle slots per finger, but only the thumb has five joints, so the last
      // slot of the others stays zero.
      for (std::size_t f = 1; f < 5; ++f) EXPECT_EQ(angles->fingers[f].angles[4], 0.0);
      for (const auto& f : angles->fingers) confidence += f.confidence;

      auto skeleton = read<HandSkeleton>(*p.skeleton);
      auto tips = read<FingertipPoses>(*p.tips);
      ASSERT_TRUE(skeleton && tips) << i;
      EXPECT_EQ(skeleton->header.seq, frame.header.seq);
      EXPECT_EQ(skeleton->header.timestamp_us, frame.header.timestamp_us);
      EXPECT_EQ(skeleton->header.frame_id, right ? "r_wrist" : "l_wrist");
      // The fingertip handler numbers its output by its own count from 1, whereas the skeleton
      // keeps the input's number: frame 1000 gives skeleton 1000 and tips 1.
      EXPECT_EQ(tips->header.seq, static_cast<std::uint32_t>(i + 1));
      EXPECT_EQ(tips->header.timestamp_us, frame.header.timestamp_us);
      if (i % 50 != 0) continue;  // the kinematics in full every 50 frames
      // Uses the angles as published and not the true ones, so the 1e-6 tolerance tests the
      // kinematics alone and is untouched by the error of the fit.
      for (std::size_t f = 0; f < 5; ++f) check.set_finger(f, angles->fingers[f].angles);
      const auto landmarks = check.skeleton();
      ASSERT_EQ(skeleton->joints.size(), 21u);
      for (std::size_t j = 0; j < 21; ++j) {
        SCOPED_TRACE(skeleton->joints[j].name);
        EXPECT_EQ(skeleton->joints[j].name, algorithms::hand_ik_solver::kSkeletonJointNames[j]);
        expect_pose_near(skeleton->joints[j].pose, landmarks[j], 1e-6);
      }
      const auto want_tips = check.tips();
      ASSERT_EQ(tips->poses.size(), 5u);
      for (std::size_t f = 0; f < 5; ++f) {
        expect_pose_near(tips->poses[f].pose, want_tips[f], 1e-6);
        EXPECT_FLOAT_EQ(tips->poses[f].confidence, static_cast<float>(angles->fingers[f].confidence));
      }
    }
    // The coil poses are the model's own: the fit is close.
    EXPECT_GT(confidence / (5.0 * frames), 0.9);
    // The end of the input ends the solve, and after it the two readers.
    p.bed.close_upstream();
    for (auto* out : {&*p.angles, p.skeleton, p.tips}) {
      EXPECT_TRUE(kivo::testing::eventually([&] {
        auto item = out->recv_blocking(std::chrono::milliseconds(100));
        // A timeout also comes back without an item, so only the closed error counts as the end;
        // anything else makes the poll try again.
        return !item && item.error().is_closed();
      }));
    }
  }
}

TEST(JointAngles, FourPosesFromARightGlovePublishNothing) {
  HandlerBed bed("GLV1-JA-FOUR", "");
  bed.set_hand_side("right");
  ASSERT_TRUE(bed.start(&handlers::hand_joint_angles::spawn));
  HandFk fk(builtin_hand_model(true)->text);
  auto frame = fk.coil_frame(1);
  // Leaves four of the five coil poses. The solver needs one per finger and must refuse the frame
  // instead of solving for part of the hand.
  frame.poses.pop_back();
  bed.feed_record(frame);
  EXPECT_TRUE(bed.logged(Level::Warn, kTarget,
                         "hand_joint_angles: Internal error: hand_solver(Right): expected 5 EMF "
                         "poses, got 4"));
  // Checked after the warning, which proves that the frame has been handled; silence before that
  // could just mean it was still waiting.
  EXPECT_TRUE(bed.quiet_for(50ms));
}

// The built-in right model with one joint's upper limit changed.
std::string with_upper_limit(std::string text, std::string_view joint, std::string_view upper) {
  // Searching from the start of the joint's own block keeps the limits of earlier joints
  // untouched. The 7 skips the characters of upper=" so that only the number up to the closing
  // quote is replaced.
  const auto block = telvar::api::find_xml_block(text, "joint", joint);
  EXPECT_TRUE(block);
  const auto at = text.find("upper=\"", block->first) + 7;
  text.replace(at, text.find('"', at) - at, upper);
  return text;
}

TEST(JointAngles, AnOvershootIsClampedForKinematicsAndWarnedOnceInTenSeconds) {
  // The solver reads its clock through the lambda below, which refers to this variable, so
  // advancing it moves the solver's time without any sleep.
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  const std::string model = with_upper_limit(builtin_hand_model(true)->text, "index_finger_mcp_flex", "1.2");
  auto solver = algorithms::hand_solver::build(model, true, [&] { return now; });
  ASSERT_TRUE(solver) << solver.error().message();
  // Uses the unchanged model, so its index finger can really bend to 1.25, which is 0.05 beyond
  // the limit of the solver's edited copy.
  HandFk truth(builtin_hand_model(true)->text);
  auto theta = theta_at(0.5);
  theta[5] = 1.25;  // index mcp flexion
  truth.set_theta(theta);
  const auto frame = truth.coil_frame();

  log::ScopedCapture capture;
  auto warnings = [&] {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) {
      if (r.level == Level::Warn && r.target == algorithms::hand_ik_solver::kTarget) {
        out.push_back(r.message);
      }
    }
    return out;
  };
  // Warm up: the first solves walk from rest to the pose (and may warn on the way).
  std::optional<algorithms::hand_ik_solver::HandSolveOutput> out;
  for (int i = 0; i < 30; ++i) out = *algorithms::hand_ik_solver::solve(*solver, frame);
  // Clearing drops the warnings of the warm-up, and the 10 seconds that follow let their rate
  // limit run out. The next solve must then warn exactly once.
  capture.clear();
  now += 10s;
  out = *algorithms::hand_ik_solver::solve(*solver, frame);
  const double value = out->angles.fingers[1].angles[0];
  EXPECT_GT(value, 1.21);  // published unclamped
  ASSERT_EQ(warnings().size(), 1u);
  // The overshoot is worked out from the published value, so the test does not depend on how
  // closely the solver reaches 1.25; at exactly that angle the text would read 0.050.
  EXPECT_EQ(warnings()[0],
            fmt::format("hand_ik: joint 'index_finger_mcp_flex' (finger 1, dof 0) overshoot {:.3f} "
                        "rad (val={:.6f}, limit=[-3.141593, 1.200000]); clamping",
                        value - 1.2, value));
  // Kinematics at the limit: the fingertip sits where FK at 1.2 puts it.
  HandFk at_limit(model);
  auto clamped = out->angles.fingers[1].angles;
  clamped[0] = 1.2;
  // The other four fingers keep their published angles; only the index's first one is set to the
  // limit, the same substitution the solver makes for its kinematics.
  for (std::size_t f = 0; f < 5; ++f) at_limit.set_finger(f, f == 1 ? clamped : out->angles.fingers[f].angles);
  expect_pose_near(out->tips[1], at_limit.tips()[1], 1e-6);

  // Counted from the warning above: nothing at 9 s, a second warning at 10 s, and nothing 9.5 s
  // after that one, so an elapsed time rounded up to ten would fail.
  now += 9s;
  (void)*algorithms::hand_ik_solver::solve(*solver, frame);
  EXPECT_EQ(warnings().size(), 1u);
  now += 1s;
  (void)*algorithms::hand_ik_solver::solve(*solver, frame);
  EXPECT_EQ(warnings().size(), 2u);
  now += 9500ms;
  (void)*algorithms::hand_ik_solver::solve(*solver, frame);
  EXPECT_EQ(warnings().size(), 2u) << "ten whole seconds since the last warning";
}

TEST(JointAngles, SolverBuildRefusals) {
  const std::string right = builtin_hand_model(true)->text;
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = right;
    // Replaces each occurrence, since a name may be both defined and referred to. The search goes
    // on behind the inserted text, so a replacement that contains the searched text cannot loop
    // for ever.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
    return text;
  };
  // The thumb's fixed metacarpal made movable: six joints on its chain.
  std::string long_thumb = right;
  {
    const auto block = telvar::api::find_xml_block(long_thumb, "joint", "thumb_metacarpal_fixed");
    ASSERT_TRUE(block);
    // The search starts at the joint's block so as not to hit an earlier fixed joint; 12 is the
    // length of type="fixed".
    const auto at = long_thumb.find("type=\"fixed\"", block->first);
    long_thumb.replace(at, 12, "type=\"revolute\"");
  }
  // One finger joint's origin made "nan": the IK would refuse it under a text
  // that does not say where, the reader names the element.
  std::string nan_origin = right;
  {
    const auto block = telvar::api::find_xml_block(nan_origin, "joint", "index_finger_pip");
    ASSERT_TRUE(block);
    const auto at = nan_origin.find("xyz=\"", block->first) + 5;
    // Replaces the text up to the first space, so only the first of the three coordinates becomes
    // "nan".
    nan_origin.replace(at, nan_origin.find(' ', at) - at, "nan");
  }
  struct Case {
    const char* name;
    std::string text;
    std::string prefix;
  };
  const std::vector<Case> cases{
      {"over-long chain", long_thumb,
       "Internal error: hand_solver: finger 0 tip chain has 6 movable joints, at most 5 supported"},
      {"origin not finite", nan_origin,
       "Internal error: Failed to parse URDF string: joint 'index_finger_pip': xyz of <origin>: "
       "not a finite number: nan"},
      {"not XML", "<robot", "Internal error: hand_solver: IK construction failed: "},
      {"no pinky tip", replaced("pinky_tip_fixed", "pinky_tip_gone"), "Internal error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto solver = algorithms::hand_solver::build(c.text, true);
    ASSERT_FALSE(solver);
    // Compares the beginning only: the shorter prefixes in the table leave open how the rest of
    // the message describes the problem.
    EXPECT_TRUE(solver.error().message().starts_with(c.prefix)) << solver.error().message();
  }
}

// One handler runs throughout while its model source is changed three times. Each change is
// followed by frames, because the handler takes up a new source when a frame arrives, and the log
// then shows what it did.
TEST(JointAngles, TheModelReloadsWhenItsSourceChanges) {
  HandlerBed bed("GLV1-JA-RELOAD");
  bed.set_hand_side("right");
  ASSERT_TRUE(bed.start(&handlers::hand_joint_angles::spawn));
  HandFk fk(builtin_hand_model(true)->text);
  fk.set_theta(theta_at(0.3));
  std::uint32_t seq = 0;
  auto frame_through = [&] {
    bed.feed_record(fk.coil_frame(++seq));
    auto out = bed.next<HandJointAngles>();
    // Comparing the number makes sure that the answer belongs to the frame just fed and is not a
    // leftover of an earlier one.
    return out && out->header.seq == seq;
  };
  ASSERT_TRUE(frame_through());

  const auto dir = bed.models_dir().parent_path();
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  };
  auto set_path = [&](const std::string& path) {
    EXPECT_TRUE(bed.store().set("calibration.hand_model_path", ParamValue(path)));
    // The generation is read after the path is set, so it is the number that the handler's log
    // line for this change must carry.
    return hand_models(bed.store()).generation();
  };
  auto reloaded = [&](std::uint64_t g) {
    return fmt::format("hand_joint_angles: reloaded hand model for sn=GLV1-JA-RELOAD generation={}", g);
  };

  // A readable file: rebuilt at the next frame, logged once.
  const auto g1 = set_path(write("custom_model.urdf", builtin_hand_model(true)->text));
  ASSERT_TRUE(frame_through());
  // The second frame must not rebuild again; the check below would find two log lines if it did.
  ASSERT_TRUE(frame_through());
  EXPECT_EQ(bed.messages(Level::Info, kTarget), std::vector<std::string>{reloaded(g1)});

  // A file that does not build: the previous solver stays, one warning, no retry.
  std::string broken = builtin_hand_model(true)->text;
  broken.replace(broken.find("pinky_tip_fixed"), 15, "pinky_tip_gone_");
  const auto g2 = set_path(write("broken_model.urdf", broken));
  // Frames still produce angles although the new model does not build, which shows the earlier
  // solver at work.
  ASSERT_TRUE(frame_through());
  ASSERT_TRUE(frame_through());
  const auto warnings = bed.messages(Level::Warn, kTarget);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with(fmt::format(
      "hand_joint_angles: failed to reload hand model for sn=GLV1-JA-RELOAD generation={}, keeping "
      "previous model: Internal error: ",
      g2)))
      << warnings[0];

  // A file that cannot be read (gone since it was set): the built-in model, not a failure.
  const auto gone = write("gone_model.urdf", builtin_hand_model(true)->text);
  const auto g3 = set_path(gone);
  // Removed after the path is set but before the next frame, so the handler finds the file missing
  // when it comes to load it.
  std::filesystem::remove(gone);
  ASSERT_TRUE(frame_through());
  // The list is cumulative: the first and the third change appear as reloads and the second is
  // absent, while the warning count stays at the one it caused.
  EXPECT_EQ(bed.messages(Level::Info, kTarget), (std::vector<std::string>{reloaded(g1), reloaded(g3)}));
  EXPECT_EQ(bed.messages(Level::Warn, kTarget).size(), 1u);
}

TEST(JointAngles, AnOverLongChainFailsTheFactory) {
  HandlerBed bed("GLV1-JA-LONG");
  bed.set_hand_side("right");
  std::string text = builtin_hand_model(true)->text;
  const auto block = telvar::api::find_xml_block(text, "joint", "thumb_metacarpal_fixed");
  ASSERT_TRUE(block);
  text.replace(text.find("type=\"fixed\"", block->first), 12, "type=\"revolute\"");
  const auto path = bed.models_dir().parent_path() / "long_thumb.urdf";
  std::ofstream(path) << text;
  // Set before the start, so the very first solver is built from this model. There is no earlier
  // solver to fall back on, and the start itself has to fail where a later reload would only warn.
  ASSERT_TRUE(bed.store().set("calibration.hand_model_path", ParamValue(path.string())));
  auto started = bed.start(&handlers::hand_joint_angles::spawn);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            "Internal error: hand_solver: finger 0 tip chain has 6 movable joints, at most 5 "
            "supported");
  // A failed start must also give back the input it was handed, or the upstream would go on
  // serving a handler that does not exist.
  EXPECT_EQ(bed.upstream_receivers(), 0u);
}

}  // namespace
}  // namespace kivo::sdk::families::glove
