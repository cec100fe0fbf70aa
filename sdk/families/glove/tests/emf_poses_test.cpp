// EMF pose solving: the solver against an ideal dipole, the post-processing
// and the `emf_poses` handler on the test bed.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "sdk/algorithms/emf_solver.hpp"
#include "sdk/families/glove/hand_model.hpp"
#include "sdk/families/glove/handlers/emf_poses.hpp"
#include "sdk/families/glove/testing/emf_dipole.hpp"
#include "sdk/families/glove/testing/hand_fk.hpp"
#include "sdk/families/glove/testing/handler_bed.hpp"
#include "sdk/families/registry/registry.hpp"
#include "sdk/params/toml_path.hpp"

namespace kivo::sdk::families::glove {
namespace {

using core::schema::EmfPoseArray;
using core::schema::Pose;
using log::Level;
using testing::EmfDipoleGenerator;
using testing::HandlerBed;

constexpr std::string_view kHandlerTarget = handlers::emf_poses::kTarget;
constexpr std::string_view kSolverTarget = algorithms::emf_solver::kTarget;

// Angles are in radians and applied as Rz(yaw) * Ry(pitch) * Rx(roll), so roll acts first.
Pose pose(float x, float y, float z, float roll, float pitch, float yaw) {
  const Eigen::Quaternionf q = Eigen::AngleAxisf(yaw, Eigen::Vector3f::UnitZ()) *
                               Eigen::AngleAxisf(pitch, Eigen::Vector3f::UnitY()) *
                               Eigen::AngleAxisf(roll, Eigen::Vector3f::UnitX());
  return {{x, y, z}, {q.x(), q.y(), q.z(), q.w()}};
}

double position_error(const Pose& a, const Pose& b) {
  return std::hypot(a.position[0] - b.position[0], a.position[1] - b.position[1],
                    a.position[2] - b.position[2]);
}

// Takes the absolute dot product because q and -q are the same rotation, and divides by both norms
// because float quaternions are not exactly unit length. The clamp keeps rounding above 1 from
// turning acos into NaN. For rotations 90 degrees apart the dot is 0.7071, acos gives 45 degrees,
// and doubling gives 90.
double angle_error_deg(const Pose& a, const Pose& b) {
  const auto& p = a.orientation;
  const auto& q = b.orientation;
  const double n = std::sqrt(double{p.x} * p.x + double{p.y} * p.y + double{p.z} * p.z +
                             double{p.w} * p.w) *
                   std::sqrt(double{q.x} * q.x + double{q.y} * q.y + double{q.z} * q.z +
                             double{q.w} * q.w);
  const double dot = std::fabs(double{p.x} * q.x + double{p.y} * q.y + double{p.z} * q.z +
                               double{p.w} * q.w) /
                     n;
  return 2.0 * std::acos(std::fmin(1.0, dot)) * 180.0 / std::numbers::pi;
}

// Five published finger poses: channel 0 on the positive x side, the others
// beside it, as a glove worn on either hand reports them.
std::vector<Pose> finger_poses(float t) {
  // Every channel depends on t in its own way, so swapped or stale channels show up. At t = 0.5
  // channel 0 has moved from x = 0.060 to 0.065 and its pitch from -0.2 to 0.3.
  return {pose(0.060F + 0.01F * t, 0.030F, -0.020F, 0.3F, -0.2F + t, 0.9F),
          pose(0.095F, 0.020F - 0.01F * t, 0.010F, -0.4F, 0.25F, 1.4F + t),
          pose(0.100F, 0.000F, 0.015F + 0.005F * t, 0.1F + t, -0.6F, -0.3F),
          pose(0.095F, -0.020F, 0.012F, 2.0F, 0.4F * t, 0.2F),
          pose(0.085F, -0.040F, 0.005F - 0.01F * t, -1.2F, 1.1F, 2.5F)};
}

// A bed whose calibration comes from its own generator. The bytes are a snapshot taken in the
// constructor: a test that changes gen.channels afterwards must store calibration_bytes() again
// before start.
struct EmfBed {
  HandlerBed bed;
  EmfDipoleGenerator gen;
  explicit EmfBed(std::string_view side, std::size_t channels = 5) : gen(channels) {
    bed.set_hand_side(side);
    bed.values["emf_calib_data"] = gen.calibration_bytes();
  }
};

// --- The solver against the truth ------------------------------------------------------

TEST(EmfPoses, GeneratedFramesComeBackForBothSides) {
  // Makes frames from known poses and expects the handler to return those poses, for each hand,
  // while calibration and feedback are far from their neutral values.
  for (const bool right : {false, true}) {
    SCOPED_TRACE(right ? "right" : "left");
    EmfBed run(right ? "right" : "left");
    // Coefficients, fixed phases and feedback that the solver must undo.
    for (std::size_t m = 0; m < 5; ++m) {
      // The coefficients differ by axis and, for the first receiver axis, by channel (0.8 for
      // channel 0, 1.2 for channel 4), so mixing up either one spoils the result.
      run.gen.channels[m].rx_coef = {0.8F + 0.1F * static_cast<float>(m), 1.3F, 0.6F};
      run.gen.channels[m].tx_coef = {1.2F, 0.7F, 1.1F};
      for (std::size_t i = 0; i < 9; ++i) run.gen.channels[m].fixed_phase[i] = 0.1F * static_cast<float>(i + m);
    }
    run.gen.feedback_amplitude = {0.9F, 1.1F, 1.3F};
    run.gen.feedback_phase = {0.4F, -0.2F, 2.9F};
    // Replaces the bytes the constructor stored, which predate the coefficients and phases set
    // above.
    run.bed.values["emf_calib_data"] = run.gen.calibration_bytes();
    ASSERT_TRUE(run.bed.start(&handlers::emf_poses::spawn));
    for (int f = 0; f < 6; ++f) {
      const auto truth = finger_poses(0.1F * static_cast<float>(f));
      // One frame is fed and its result awaited before the next, so the sequence number and
      // timestamp can be matched exactly.
      run.bed.feed_record(run.gen.published_frame(truth, right, 40 + f, 1000 + f));
      auto out = run.bed.next<EmfPoseArray>();
      ASSERT_TRUE(out);
      EXPECT_EQ(out->header.seq, static_cast<std::uint32_t>(40 + f));
      EXPECT_EQ(out->header.timestamp_us, static_cast<std::uint64_t>(1000 + f));
      EXPECT_EQ(out->header.frame_id, right ? "r_hand_emf_tx" : "l_hand_emf_tx");
      ASSERT_EQ(out->poses.size(), 5u);
      for (std::size_t m = 0; m < 5; ++m) {
        SCOPED_TRACE(m);
        EXPECT_LT(position_error(out->poses[m].pose, truth[m]), 1e-4);
        EXPECT_LT(angle_error_deg(out->poses[m].pose, truth[m]), 0.1);
        EXPECT_GT(out->poses[m].confidence, 0.999F);
      }
    }
    EXPECT_TRUE(run.bed.messages(Level::Warn, kSolverTarget).empty());
  }
}

// --- Edge cases --------------------------------------------------------------------------

TEST(EmfPoses, FrameShapesAndDegenerateChannels) {
  const auto truth = finger_poses(0.0F);
  // What an unsolved channel looks like once published: the identity pose passed through the axis
  // convention. The cases below run as a left hand, so no mirror is involved.
  const Pose identity_published = [] {
    EmfPoseArray a;
    a.poses.push_back({Pose::identity(), 0.0F});
    handlers::emf_poses::apply_axis_convention(a);
    return a.poses[0].pose;
  }();
  struct Case {
    const char* name;
    std::size_t channels;
    bool omit_feedback;
    int cut;            // values removed from the frame's end
    bool zero_channel;  // channel 4's amplitudes all zero
    std::vector<std::string> solver_debug;
    std::vector<std::string> solver_warn;
  };
  // A full frame holds 18 values per channel and then 6 feedback values: 5 * 18 + 6 = 96. Without
  // feedback 90 remain, and cutting one more leaves 89, so channel 4, starting at 72, has 17 of
  // its 18 values.
  const std::vector<Case> cases{
      {"no channels", 0, false, 0, false,
       {"EMF raw data missing TX feedback (len=0, expected>=6), using defaults"},
       {"EMF calibration has no channels; solver will output empty poses"}},
      {"channel blocks only", 5, true, 0, false,
       {"EMF raw data missing TX feedback (len=90, expected>=96), using defaults"}, {}},
      {"one value short", 5, true, 1, false,
       {"EMF raw data missing TX feedback (len=89, expected>=96), using defaults"},
       {"EMF channel 4 data incomplete (offset=72, need=18, have=17), using default pose"}},
      {"zero amplitudes", 5, false, 0, true, {},
       {"EMF channel 4 corrected amplitude matrix is near-zero (norm=0), likely due to "
        "missing/invalid calibration data"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EmfBed run("left", c.channels);
    run.gen.omit_feedback = c.omit_feedback;
    ASSERT_TRUE(run.bed.start(&handlers::emf_poses::spawn));
    // With no channels the frame is built empty by hand, since the five truth poses would have no
    // channels to go to.
    auto frame = c.channels == 0 ? core::schema::EmfRawData{} : run.gen.published_frame(truth, false);
    frame.data.resize(frame.data.size() - static_cast<std::size_t>(c.cut));
    // Channel 4 starts at 4 * 18 = 72, and its nine amplitudes come first; the phases after them
    // stay as generated.
    if (c.zero_channel) std::fill_n(frame.data.begin() + 72, 9, 0.0F);
    run.bed.feed_record(frame);
    auto out = run.bed.next<EmfPoseArray>();
    ASSERT_TRUE(out);
    ASSERT_EQ(out->poses.size(), c.channels);
    for (const auto& m : c.solver_debug) EXPECT_TRUE(run.bed.logged(Level::Debug, kSolverTarget, m));
    // Debug messages only have to be present, but warnings must match the whole list, so an
    // unexpected one fails the case. Reading them without waiting works because the frame's result
    // has already arrived.
    EXPECT_EQ(run.bed.messages(Level::Warn, kSolverTarget), c.solver_warn);
    for (std::size_t m = 0; m < c.channels; ++m) {
      SCOPED_TRACE(m);
      const bool degenerate = (c.cut > 0 && m == 4) || (c.zero_channel && m == 4);
      if (degenerate) {
        EXPECT_EQ(out->poses[m].confidence, 0.0F);
        EXPECT_EQ(out->poses[m].pose.position, (std::array<float, 3>{0.0F, 0.0F, 0.0F}));
        // A missing block yields the default pose in full. For zero amplitudes only the position
        // and the confidence are checked, not the orientation.
        if (c.cut > 0) {
          EXPECT_EQ(out->poses[m].pose, identity_published);
        }
      } else {
        EXPECT_LT(position_error(out->poses[m].pose, truth[m]), 1e-4);
        EXPECT_GT(out->poses[m].confidence, 0.999F);
      }
    }
    if (c.channels == 0) {
      // The flip waits for a valid channel, frame after frame.
      run.bed.feed_record(frame);
      ASSERT_TRUE(run.bed.next<EmfPoseArray>());
      EXPECT_EQ(run.bed.messages(Level::Debug, kHandlerTarget),
                std::vector<std::string>(2, "Deferring Kivo Glove first-frame EMF flip: pose frame "
                                            "has no valid channel"));
    }
  }
}

// The coupling matrix contains the direction r only as r r^T, so p and -p give the same frame.
// Whichever sign the truth has, the published hand must end up on the positive x side.
TEST(EmfPoses, ChannelZeroLandsOnThePositiveSideWhicheverHemisphereItWasSolvedIn) {
  // A dipole cannot tell p from -p: the first frame settles channel 0 by the side.
  for (const bool right : {false, true}) {
    for (const float sx : {1.0F, -1.0F}) {
      SCOPED_TRACE(std::string(right ? "right" : "left") + (sx > 0 ? " +x" : " -x"));
      EmfBed run(right ? "right" : "left");
      ASSERT_TRUE(run.bed.start(&handlers::emf_poses::spawn));
      auto truth = finger_poses(0.0F);
      // The whole vector is negated, not just x, because only p and -p are indistinguishable;
      // mirroring one axis would change the coupling matrix.
      for (auto& p : truth) p.position = {sx * p.position[0], sx * p.position[1], sx * p.position[2]};
      run.bed.feed_record(run.gen.published_frame(truth, right));
      auto out = run.bed.next<EmfPoseArray>();
      ASSERT_TRUE(out);
      for (std::size_t m = 0; m < 5; ++m) {
        EXPECT_GT(out->poses[m].pose.position[0], 0.0F) << m;
        EXPECT_LT(std::fabs(out->poses[m].pose.position[0]) - std::fabs(truth[m].position[0]), 1e-4);
      }
    }
  }
}

TEST(EmfPoses, AFlatHandAsTheFirstFrameIsNotTurnedRound) {
  // A flat hand's thumb coil lies about on x = 0 (a right one's slightly on
  // the wrong side): its sign alone would turn the hand round.
  for (const bool right : {false, true}) {
    SCOPED_TRACE(right ? "right" : "left");
    testing::HandFk fk(builtin_hand_model(right)->text);
    // An empty initializer makes all 21 angles zero, which is the flat hand.
    fk.set_theta({});
    std::vector<Pose> truth;
    // The model's coil poses are already relative to the transmitter, so they serve directly as
    // the published truth.
    for (const auto& p : fk.coil_frame().poses) truth.push_back(p.pose);
    EmfBed run(right ? "right" : "left", truth.size());
    ASSERT_TRUE(run.bed.start(&handlers::emf_poses::spawn));
    run.bed.feed_record(run.gen.published_frame(truth, right));
    auto out = run.bed.next<EmfPoseArray>();
    ASSERT_TRUE(out);
    ASSERT_EQ(out->poses.size(), truth.size());
    for (std::size_t m = 0; m < truth.size(); ++m) {
      // The comparison keeps the sign: a hand turned round would put a coil 0.1 from the
      // transmitter off by 0.2, far beyond the limit.
      EXPECT_LT(position_error(out->poses[m].pose, truth[m]), 1e-4) << m;
    }
  }
}

TEST(EmfPoses, FlipAndContinuityRunOnFramesThatAreNotPublished) {
  // Divider 3: frames 1 and 2 are solved but not sent. Channel 0 crosses x = 0
  // between frame 1 and frame 3; had the flip waited for a published frame it
  // would have turned channel 0 back onto the positive side.
  EmfBed run("left");
  // Set before start, because a running handler would pick the value up only at a tenth item.
  ASSERT_TRUE(run.bed.store().set("algorithms.emf_poses.rate_divider", ParamValue(3)));
  ASSERT_TRUE(run.bed.start(&handlers::emf_poses::spawn));
  std::vector<Pose> last;
  for (int f = 0; f < 3; ++f) {
    auto truth = finger_poses(0.0F);
    // Channel 0 goes through x = 0.06, 0.01 and -0.04. From the middle frame the true last
    // position is 0.05 away and its negative about 0.078; from the first frame the negative, at
    // about 0.075, is nearer than the truth at 0.1. Following the nearest candidate therefore
    // works only if the unpublished middle frame takes part.
    for (auto& p : truth) p.position[0] -= 0.05F * static_cast<float>(f);  // 0.06 -> -0.04 for channel 0
    run.bed.feed_record(run.gen.published_frame(truth, false, f));
    last = truth;
  }
  auto out = run.bed.next<EmfPoseArray>();
  ASSERT_TRUE(out);
  // Counting from 0, sequence 2 is the third frame, the first one divider 3 lets through.
  EXPECT_EQ(out->header.seq, 2u);
  EXPECT_LT(out->poses[0].pose.position[0], 0.0F);
  for (std::size_t m = 0; m < 5; ++m) EXPECT_LT(position_error(out->poses[m].pose, last[m]), 1e-4) << m;
  // Confirms that the two withheld frames are not delivered late.
  EXPECT_TRUE(run.bed.quiet_for(std::chrono::milliseconds(50)));
}

// The side is settled on a frame without channel 4, so that channel may later appear at p or at
// -p. The test accepts either sign but requires the first one to hold from then on.
TEST(EmfPoses, AChannelThatJoinsLateKeepsItsFirstSignAndStaysContinuous) {
  EmfBed run("left");
  ASSERT_TRUE(run.bed.start(&handlers::emf_poses::spawn));
  const auto first = finger_poses(0.0F);
  auto frame = run.gen.published_frame(first, false);
  // Keeps 72 values, which removes channel 4's block and also the feedback values behind it.
  frame.data.resize(18 * 4);  // channel 4 absent
  run.bed.feed_record(frame);
  ASSERT_TRUE(run.bed.next<EmfPoseArray>());
  float sign = 0.0F;
  for (int f = 1; f < 5; ++f) {
    const auto truth = finger_poses(0.05F * static_cast<float>(f));
    run.bed.feed_record(run.gen.published_frame(truth, false));
    auto out = run.bed.next<EmfPoseArray>();
    ASSERT_TRUE(out);
    const float x = out->poses[4].pose.position[0];
    // Zero means not yet known. The sign is taken once, from the first frame with channel 4, and
    // is then applied to all expected positions; the true x stays positive throughout, so the sign
    // of the output tells which solution was chosen.
    if (sign == 0.0F) sign = x > 0.0F ? 1.0F : -1.0F;
    Pose expected = truth[4];
    for (auto& v : expected.position) v *= sign;
    EXPECT_LT(position_error(out->poses[4].pose, expected), 1e-4) << f;
    EXPECT_GT(out->poses[4].confidence, 0.999F);
  }
}

// --- Rate divider ----------------------------------------------------------------------------

// The divider as a parameter file may hold it: an integer is the divider
// (below 1 it counts as 1); anything else, written before the store refused
// it, counts as unset, so a stored infinity never stops the stream.
TEST(EmfPoses, RateDividerTakesAnIntegerFromTheFile) {
  // Fractions are not rounded down: 3.9 gives 1, not 3, and the text "3" is not parsed as a
  // number.
  struct Case {
    const char* name;
    std::optional<ParamValue> value;
    std::uint64_t divider;
  };
  const std::vector<Case> cases{
      {"absent", std::nullopt, 1},
      {"0", ParamValue(0), 1},
      {"-5", ParamValue(-5), 1},
      {"2", ParamValue(2), 2},
      {"1.5", ParamValue(1.5), 1},
      {"text 3", ParamValue(std::string("3")), 1},
      {"3.9", ParamValue(3.9), 1},
      {"NaN", ParamValue(std::nan("")), 1},
      {"inf", ParamValue(std::numeric_limits<double>::infinity()), 1},
      {"1e300", ParamValue(1e300), 1},
      {"true", ParamValue(true), 1},
  };
  // The glove's rules judge what the file holds, as the SDK manager installs them.
  families::install_families();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParamTable file;
    if (c.value) {
      // Writes straight into the table the store is built from, not through the store's set, so
      // that values set would refuse can still be present.
      ASSERT_TRUE(toml_path::set_by_path(file, "algorithms.emf_poses.rate_divider", *c.value));
    }
    const SdkParamStore store(std::string(HandlerBed::kSn), 1, std::string(HandlerBed::kUser),
                              file);
    EXPECT_EQ(handlers::emf_poses::rate_divider(store), c.divider);
  }
}

// Frames are numbered from 1, so a sequence number is also the item's count in the handler, and
// the re-read falls on sequence 10.
TEST(EmfPoses, TheDividerIsReadAgainOnEveryTenthItem) {
  EmfBed run("left");
  ASSERT_TRUE(run.bed.start(&handlers::emf_poses::spawn));
  const auto frame = run.gen.published_frame(finger_poses(0.0F), false);
  for (std::uint32_t seq = 1; seq <= 5; ++seq) {
    auto f = frame;
    f.header.seq = seq;
    run.bed.feed_record(f);
    ASSERT_EQ(run.bed.next<EmfPoseArray>()->header.seq, seq);
  }
  ASSERT_TRUE(run.bed.store().set("algorithms.emf_poses.rate_divider", ParamValue(2)));
  // Items 6 to 9 are still published one by one; the tenth reads divider 2.
  for (std::uint32_t seq = 6; seq <= 14; ++seq) {
    auto f = frame;
    f.header.seq = seq;
    run.bed.feed_record(f);
    // Up to 9 each result is awaited before the next frame is fed. From 10 on the loop only feeds,
    // since 11 and 13 produce no output to wait for; the published results queue in the output
    // channel and are read afterwards.
    if (seq <= 9) {
      ASSERT_EQ(run.bed.next<EmfPoseArray>()->header.seq, seq);
    }
    if (seq == 9) {
      // The result of item 9 has arrived, so no change record by now proves the new value has not
      // been picked up early.
      EXPECT_TRUE(run.bed.messages(Level::Info, kHandlerTarget).empty());
    }
  }
  // Decoded frames 10, 12, 14 are published.
  for (std::uint32_t seq : {10u, 12u, 14u}) EXPECT_EQ(run.bed.next<EmfPoseArray>()->header.seq, seq);
  // The exact list shows that the change is logged once, not for each frame.
  EXPECT_EQ(run.bed.messages(Level::Info, kHandlerTarget),
            std::vector<std::string>{"emf_poses rate divider: 1 -> 2"});
}

// --- Factory ------------------------------------------------------------------------------

TEST(EmfPoses, FactoryErrorsStartNoTask) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::uint8_t>> calib;
    std::string error;
  };
  // The expected text comes from the codec's own error, so rewording that message does not break
  // this test.
  const std::string cut =
      core::payload::PostcardError{core::payload::PostcardErrorKind::DeserializeUnexpectedEnd}
          .message();
  const std::vector<Case> cases{
      {"missing", std::nullopt, "Internal error: Missing emf_calib_data in dep_params"},
      {"cut short", std::vector<std::uint8_t>{0x01, 0x00, 0x00},
       "Internal error: Failed to deserialize EmfCalibrationData: " + cut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandlerBed bed;
    bed.set_hand_side("left");
    // An absent value leaves the key out of the map altogether, which is a different failure from
    // bytes that do not decode.
    if (c.calib) bed.values["emf_calib_data"] = *c.calib;
    auto started = bed.start(&handlers::emf_poses::spawn);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), c.error);
    // No receiver is left on the upstream channel, so the failed start did not leave anything
    // behind that still listens.
    EXPECT_EQ(bed.upstream_receivers(), 0u);
  }
}

// A channel with unusable calibration must not make the factory fail: start succeeds, and the
// warning names only channel 2.
TEST(EmfPoses, ANearZeroCalibrationIsKeptWithAWarning) {
  EmfBed run("right");
  run.gen.channels[2].rx_coef = {0.0F, 0.0F, 0.0F};
  run.bed.values["emf_calib_data"] = run.gen.calibration_bytes();
  ASSERT_TRUE(run.bed.start(&handlers::emf_poses::spawn));
  // No frame has been fed and messages() does not wait, so the warning has to be logged before
  // start returns.
  EXPECT_EQ(run.bed.messages(Level::Warn, kSolverTarget),
            std::vector<std::string>{"EMF channel 2 has near-zero SGM matrix, pose solving for this "
                                     "channel will produce invalid results"});
}

}  // namespace
}  // namespace kivo::sdk::families::glove
