// IMU fusion: the complementary filter on its own, and the `imu_data/<part>`
// handler on a test bed.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "sdk/algorithms/imu_fusion.hpp"
#include "sdk/families/glove/handlers/imu_fusion.hpp"
#include "sdk/families/glove/testing/handler_bed.hpp"
#include "sdk/families/glove/testing/imu_samples.hpp"

namespace kivo::sdk::families::glove {
namespace {

using algorithms::imu_fusion::ImuComplementaryFilter;
using core::schema::ImuData;
using core::schema::Vector3F64;
using log::Level;
using testing::HandlerBed;
using testing::Mat3;
using testing::matrix_of;
using testing::max_diff;
using testing::raw_imu;

// Has to equal the target the filter logs under. With a different text filter_warnings would find
// nothing, and the cases that expect silence would pass without having checked it.
constexpr std::string_view kFilterTarget = "kivo_sdk::algorithms::imu_fusion";
constexpr double kG = 9.81;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Components are in x, y, z, w order, with the real part last.
const core::schema::Quaternion<double> kIdentity{0.0, 0.0, 0.0, 1.0};
const Vector3F64 kStill{0.0, 0.0, 0.0};
const Vector3F64 kUp{0.0, 0.0, kG};
const Vector3F64 kYawRate{0.0, 0.0, 1.0};
// Heading gained by one 10 ms step at 1 rad/s: the first-order step,
// renormalised, turns by 2·atan(dt·ω/2).
const double kYawStep = 2.0 * std::atan(0.005);

// Samples at 100 Hz, the first at 10 ms.
std::vector<ImuData> stream(int count, Vector3F64 gyro, Vector3F64 accel) {
  // Sequence numbers start at 0 and timestamps at 10000 microseconds, so element 1 has seq 1 and
  // time 20000. The ULL keeps the product in 64 bits.
  std::vector<ImuData> out;
  for (int i = 0; i < count; ++i)
    out.push_back(raw_imu(static_cast<std::uint32_t>(i), 10000ULL * (i + 1), gyro, accel));
  return out;
}

std::vector<std::string> filter_warnings(const log::ScopedCapture& capture) {
  // Keeps the order of logging and drops records of other levels or targets, so a test can compare
  // the whole list at once.
  std::vector<std::string> out;
  for (const auto& r : capture.records())
    if (r.level == Level::Warn && r.target == kFilterTarget) out.push_back(r.message);
  return out;
}

// Roll of the sensor read from where it sees "up": R^T e_z = (0, sin r, cos r).
double roll_of(const Mat3& r) { return std::atan2(r[2][1], r[2][2]); }

// --- The filter ----------------------------------------------------------------------

struct FilterCase {
  const char* name;
  std::vector<ImuData> samples;
  // Receives the final output and also the full list, one output per sample; a case therefore
  // needs at least one sample.
  std::function<void(const ImuData& last, const std::vector<ImuData>& outs)> check;
  // The complete list of expected warnings. Leaving it empty demands that the filter stays silent.
  std::vector<std::string> warnings;
};

// A table of short sample sequences, each run through a fresh filter. The first usable sample
// levels the filter and later ones integrate the gyro and correct towards gravity, so most cases
// need two samples or more.
TEST(ImuFilter, EdgeCases) {
  const double tilt = 0.3;  // the second sample's measured roll in the window cases
  // The first sample levels to identity and the second, 10 ms later, measures a roll of 0.3 rad at
  // the given magnitude. The gyro is zero, so any turn is the work of the gravity correction. The
  // four magnitudes used put the lower edge of the accepted window between 0.5 and 1.0 and the
  // upper one between 30 and 35.
  auto window_case = [&](const char* name, double magnitude, bool applied) {
    std::vector<ImuData> s{raw_imu(0, 10000, kStill, kUp),
                           raw_imu(1, 20000, kStill,
                                   {0.0, magnitude * std::sin(tilt), magnitude * std::cos(tilt)})};
    // Captures by value because the check runs long after window_case has returned, when its
    // parameter `applied` no longer exists.
    return FilterCase{name, s, [=](const ImuData& last, const std::vector<ImuData>&) {
                        const double r = roll_of(matrix_of(last.orientation));
                        if (applied) {
                          // Pulled a little towards the measured tilt, never past it.
                          EXPECT_GT(r, 0.001);
                          // With a tilt of 0.3 the upper bound is 0.015 rad, so a single step may
                          // take up less than a twentieth of the measured error.
                          EXPECT_LT(r, 0.05 * tilt);
                        } else {
                          // Exact equality: a skipped correction with a zero gyro must leave the
                          // orientation untouched, not just close.
                          EXPECT_EQ(last.orientation, kIdentity);
                        }
                      },
                      {}};
  };
  const Vector3F64 tilted{1.0, 2.0, 9.0};
  const std::vector<FilterCase> cases{
      {"level along z", {raw_imu(0, 10000, kStill, kUp)},
       [](const ImuData& last, auto&) { EXPECT_LT(max_diff(matrix_of(last.orientation), testing::rot_x(0)), 1e-12); },
       {}},
      {"level along y", {raw_imu(0, 10000, kStill, {0.0, kG, 0.0})},
       [](const ImuData& last, auto&) {
         // Up along the sensor's y axis means a roll of 90 degrees, whose quaternion has x = w =
         // sin(45°) = 0.70710678.
         EXPECT_LT(max_diff(matrix_of(last.orientation), testing::rot_x(std::numbers::pi / 2)), 1e-12);
         EXPECT_NEAR(last.orientation.x, 0.70710678, 1e-8);
         EXPECT_NEAR(last.orientation.w, 0.70710678, 1e-8);
       },
       {}},
      {"level along x", {raw_imu(0, 10000, kStill, {kG, 0.0, 0.0})},
       [](const ImuData& last, auto&) {
         // Up along x takes a pitch of -90 degrees: the bottom row of rot_y(a) is (-sin a, 0, cos
         // a), which gives (1, 0, 0) only for the negative angle.
         EXPECT_LT(max_diff(matrix_of(last.orientation), testing::rot_y(-std::numbers::pi / 2)), 1e-12);
         EXPECT_NEAR(last.orientation.y, -0.70710678, 1e-8);
       },
       {}},
      {"level tilted, zero heading", {raw_imu(0, 10000, kStill, tilted)},
       [&](const ImuData& last, auto&) {
         const Mat3 r = matrix_of(last.orientation);
         // The length of (1, 2, 9), about 9.27. Dividing by it turns the acceleration into the
         // unit vector that the bottom row must equal.
         const double n = std::sqrt(1.0 + 4.0 + 81.0);
         // The sensor sees up along the measured acceleration.
         EXPECT_NEAR(r[2][0], 1.0 / n, 1e-12);
         EXPECT_NEAR(r[2][1], 2.0 / n, 1e-12);
         EXPECT_NEAR(r[2][2], 9.0 / n, 1e-12);
         // Pitch after roll, no turn about the vertical: the sensor's x axis has no y part.
         EXPECT_NEAR(r[1][0], 0.0, 1e-12);
       },
       {}},
      {"zero acceleration", {raw_imu(0, 10000, kStill, kStill), raw_imu(1, 20000, kYawRate, kStill)},
       [](const ImuData&, const std::vector<ImuData>& outs) {
         // Without a direction to level to, the first output is identity. The second sample has no
         // acceleration either but adds no warning, so only the levelling reports it.
         EXPECT_EQ(outs[0].orientation, kIdentity);
         // Initialised all the same: the next sample integrates.
         EXPECT_LT(max_diff(matrix_of(outs[1].orientation), testing::rot_z(kYawStep)), 1e-12);
       },
       {"ImuComplementaryFilter: zero acceleration, returning identity"}},
      {"repeated timestamp",
       {raw_imu(0, 10000, kYawRate, kUp), raw_imu(1, 20000, kYawRate, kUp),
        raw_imu(2, 20000, kYawRate, kUp)},
       [](const ImuData& last, const std::vector<ImuData>& outs) {
         // The third sample repeats time 20000, so there is no time to integrate over. The
         // orientation must stay exactly as it was, in spite of the yaw rate, and without a
         // warning.
         EXPECT_EQ(last.orientation, outs[1].orientation);
       },
       {}},
      {"constant yaw rate", stream(101, kYawRate, kUp),
       [](const ImuData& last, const std::vector<ImuData>& outs) {
         // The first of the 101 samples only levels, which leaves 100 steps. Their sum is about
         // 0.9999917 rad and not 1, and the 1e-9 tolerance is tight enough to tell the first-order
         // step from an exact rotation.
         EXPECT_LT(max_diff(matrix_of(last.orientation), testing::rot_z(100 * kYawStep)), 1e-9);
         // The x and y parts hold the tilt. With gravity straight up throughout, the correction
         // must not leak any into a pure turn about the vertical.
         for (const auto& o : outs) EXPECT_NEAR(o.orientation.x * o.orientation.x + o.orientation.y * o.orientation.y, 0.0, 1e-24);
       },
       {}},
      {"timestamp jumps back and re-anchors",
       {raw_imu(0, 10000, kYawRate, kUp), raw_imu(1, 20000, kYawRate, kUp),
        raw_imu(2, 5000, kYawRate, kUp), raw_imu(3, 15000, kYawRate, kUp)},
       [](const ImuData& last, const std::vector<ImuData>& outs) {
         // The sample at 5000 follows one at 20000, so it is held and only sets the new time base.
         // The two steps counted below are 10000 to 20000 and 5000 to 15000.
         EXPECT_EQ(outs[2].orientation, outs[1].orientation);
         // 5000 -> 15000 is a whole step; from 20000 there would be none.
         EXPECT_LT(max_diff(matrix_of(last.orientation), testing::rot_z(2 * kYawStep)), 1e-12);
       },
       {}},
      window_case("magnitude 0.5 skips the correction", 0.5, false),
      window_case("magnitude 1.0 corrects", 1.0, true),
      window_case("magnitude 30.0 corrects", 30.0, true),
      window_case("magnitude 35 skips the correction", 35.0, false),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Capture and filter are made anew for each case, since both carry state: a warning or an
    // orientation left over from one case would spoil the next.
    log::ScopedCapture capture;
    ImuComplementaryFilter filter;
    std::vector<ImuData> outs;
    for (const auto& s : c.samples) outs.push_back(filter.update(s));
    c.check(outs.back(), outs);
    EXPECT_EQ(filter_warnings(capture), c.warnings);
  }
}

// Fills the sample with distinct values, undoes the two expected changes on the output and
// compares the rest as a whole, so a change to any other field also fails.
TEST(ImuFilter, OutputIsTheSampleWithOrientationAndCovarianceMarkerReplaced) {
  ImuData in = raw_imu(77, 123456789, {0.1, -0.2, 0.3}, {0.5, 0.25, 9.7});
  // Starts at 1 to leave element 0 alone: it holds the -1 marker of a raw sample, which the filter
  // is to replace with 0.
  for (std::size_t i = 1; i < 9; ++i) in.orientation_covariance[i] = 0.1 * static_cast<double>(i);
  for (std::size_t i = 0; i < 9; ++i) {
    in.angular_velocity_covariance[i] = 1.0 + static_cast<double>(i);
    in.linear_acceleration_covariance[i] = 2.0 + static_cast<double>(i);
  }
  ImuComplementaryFilter filter;
  // Two passes because they take different paths: the first sample levels the filter, the second
  // integrates a 10 ms step.
  for (int i = 0; i < 2; ++i) {
    in.header.timestamp_us += 10000;
    ImuData out = filter.update(in);
    EXPECT_EQ(out.orientation_covariance[0], 0.0);
    EXPECT_EQ(out.orientation, filter.orientation());
    out.orientation = in.orientation;
    // Puts the marker back to the raw value, so that the comparison with the input covers the
    // remaining fields.
    out.orientation_covariance[0] = -1.0;
    EXPECT_EQ(out, in);
  }
}

TEST(ImuFilter, NonFiniteSamplesHoldTheOrientationAndWarnOnce) {
  log::ScopedCapture capture;
  ImuComplementaryFilter filter;
  // A first sample that cannot level leaves the filter waiting.
  auto first = filter.update(raw_imu(0, 5000, kStill, {kNaN, 0.0, kG}));
  // Identity is returned here only for want of anything better; the flag is what shows that the
  // filter has not been levelled yet.
  EXPECT_FALSE(filter.initialized());
  EXPECT_EQ(first.orientation, kIdentity);

  auto samples = stream(10, kYawRate, kUp);
  // One fault in the gyro and one in the accelerometer, since either alone must be enough to hold
  // the orientation.
  samples[4].angular_velocity.x = kNaN;
  samples[6].linear_acceleration.z = kInf;
  std::vector<ImuData> outs;
  for (const auto& s : samples) outs.push_back(filter.update(s));
  // The orientation is held bit for bit. The sample after a held one integrates 10 ms and not 20,
  // because the held one moved the time on; this is why 7 steps, not 9, are expected below.
  EXPECT_EQ(outs[4].orientation, outs[3].orientation);
  EXPECT_EQ(outs[6].orientation, outs[5].orientation);
  EXPECT_EQ(outs[4].header, samples[4].header);
  // The bad reading is passed on unchanged; only the orientation is the filter's own.
  EXPECT_TRUE(std::isnan(outs[4].angular_velocity.x));
  // Nine steps, two of them held; each held sample still moved the timestamp.
  EXPECT_LT(max_diff(matrix_of(outs.back().orientation), testing::rot_z(7 * kYawStep)), 1e-12);

  // A step that overflows is held too.
  auto huge = raw_imu(10, 1'000'000'000'000'000'000ULL, {1e300, 1e300, 1e300}, kUp);
  // The inputs are finite here, so a check of the sample alone would let them through. The gap is
  // about 1e12 s, and times 1e300 rad/s that exceeds the largest double, near 1.8e308.
  EXPECT_EQ(filter.update(huge).orientation, outs.back().orientation);
  // Four samples have been held by now: the very first, numbers 4 and 6, and the huge one. A
  // single warning stands for them.
  EXPECT_EQ(filter_warnings(capture),
            std::vector<std::string>{"ImuComplementaryFilter: non-finite sample, orientation held"});
}

TEST(ImuFilter, NormalizeFloorsNearZeroQuaternions) {
  log::ScopedCapture capture;
  using Q = algorithms::imu_fusion::Quat;
  EXPECT_EQ(ImuComplementaryFilter::normalize(Q{0, 0, 0, 0}), (Q{0, 0, 0, 1}));
  // Together with the 2e-10 below this brackets the floor: a length of 5e-11 is treated as zero
  // and becomes identity, while 2e-10 is still scaled up to a unit quaternion.
  EXPECT_EQ(ImuComplementaryFilter::normalize(Q{5e-11, 0, 0, 0}), (Q{0, 0, 0, 1}));
  const Q unit = ImuComplementaryFilter::normalize(Q{2e-10, 0, 0, 0});
  EXPECT_NEAR(unit.x, 1.0, 1e-12);
  // One warning for each floored call. Unlike the non-finite case there is no limit of one, as
  // these are static calls without a filter to remember it.
  EXPECT_EQ(filter_warnings(capture).size(), 2u);
}

// --- The handler ---------------------------------------------------------------------

TEST(ImuFusionHandler, FusesEachSampleSkipsUndecodableOnesAndEndsWithoutReceiver) {
  // Feeds a good record, two stray bytes and another good record, then reads two results. Both
  // good records must come through, and the bytes must leave nothing but a warning.
  HandlerBed bed("GLV1-IMU-0001");
  ASSERT_TRUE(bed.start(&handlers::imu_fusion::spawn));
  bed.feed_record(raw_imu(1, 10000, kStill, {0.0, kG, 0.0}));
  bed.feed({0x01, 0x02});
  const auto samples = stream(3, kYawRate, {0.0, kG, 0.0});
  // Element 1 has time 20000, which follows the 10000 of the record fed first, so the filter sees
  // an ordinary 10 ms step.
  bed.feed_record(samples[1]);

  auto first = bed.next<ImuData>();
  ASSERT_TRUE(first);
  EXPECT_LT(max_diff(matrix_of(first->orientation), testing::rot_x(std::numbers::pi / 2)), 1e-12);
  auto second = bed.next<ImuData>();
  ASSERT_TRUE(second);
  // The second output belongs to the second good record, which shows that the undecodable bytes
  // produced no output in between.
  EXPECT_EQ(second->header, samples[1].header);
  // The expected text is built from the codec's own error, so the test follows its wording. Two
  // bytes run out before the record is complete, hence the unexpected end.
  EXPECT_TRUE(bed.logged(
      Level::Warn, handlers::imu_fusion::kTarget,
      "imu_data handler: failed to deserialize ImuData: " +
          core::payload::PostcardError{core::payload::PostcardErrorKind::DeserializeUnexpectedEnd}
              .message()));

  // Its last subscriber gone, the hub lets go of it and of its input.
  bed.stop();
  EXPECT_EQ(bed.upstream_receivers(), 0u);
}

TEST(ImuFusionHandler, EndsWhenItsSourceCloses) {
  // The other way for the handler to end: here the input closes first and the output has to
  // follow, while the test above stops it from the receiving side.
  HandlerBed bed("GLV1-IMU-0002");
  ASSERT_TRUE(bed.start(&handlers::imu_fusion::spawn));
  bed.close_upstream();
  EXPECT_TRUE(bed.output_closes());
  EXPECT_TRUE(bed.logged(Level::Debug, handlers::imu_fusion::kTarget, "imu_data handler: source closed"));
}

}  // namespace
}  // namespace kivo::sdk::families::glove
