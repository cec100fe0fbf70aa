// The glove's transforms: `tf_static` (the hand model's fixed frames, on a
// timer) and `tf` (waist to wrist per fused palm sample), on test beds.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sdk/families/glove/hand_model.hpp"
#include "sdk/families/glove/handlers/imu_fusion.hpp"
#include "sdk/families/glove/handlers/shared.hpp"
#include "sdk/families/glove/handlers/tf.hpp"
#include "sdk/families/glove/handlers/tf_static.hpp"
#include "sdk/families/glove/testing/handler_bed.hpp"
#include "sdk/families/glove/testing/imu_samples.hpp"
#include "sdk/families/registry/registry.hpp"
#include "telvar/urdf/urdf_document.hpp"

namespace kivo::sdk::families::glove {
namespace {

using namespace std::chrono_literals;
using core::schema::FrameTransforms;
using core::schema::ImuData;
using core::schema::Quaternion;
using log::Level;
using testing::HandlerBed;
using testing::Mat3;
using testing::matrix_of;
using testing::max_diff;
using testing::raw_imu;
using testing::rot_rpy;
using testing::rot_x;
using testing::rot_y;
using testing::rot_z;

constexpr double kPi = std::numbers::pi;
constexpr std::string_view kSharedTarget = handlers::shared::kTarget;
constexpr std::string_view kIkTarget = "kivo_sdk::algorithms::hand_ik_solver";
// These literals join into one string, so the space closing the first one is part of the message.
// The comparisons below are of whole texts, and a change in the handler's wording has to be made
// here too.
constexpr std::string_view kMissingJoint =
    "hand_ik: URDF missing 'emf_tx_base_fixed' joint, using identity wrist→emf_tx (downstream "
    "tf_static / tip_poses will be wrong)";

// A wrist-base URDF holding only the transmitter joint, with `origin` as its attributes.
std::string tx_urdf(std::string_view origin, std::string_view joint = "emf_tx_base_fixed") {
  // Only the joint's name varies with `joint`; both links and the joint stay. Another name
  // therefore gives a document that still parses but has no transmitter joint, which is a
  // different case from broken XML.
  return fmt::format(
      "<?xml version='1.0' encoding='utf-8'?>\n<robot name=\"fixture\">\n  <link name=\"wrist\"/>\n"
      "  <link name=\"emf_tx_base\"/>\n  <joint name=\"{}\" type=\"fixed\">\n"
      "    <parent link=\"wrist\"/>\n    <child link=\"emf_tx_base\"/>\n    <origin {}/>\n"
      "  </joint>\n</robot>\n",
      joint, origin);
}

// The file goes beside the models directory, not into it. The stream is a temporary that closes at
// the end of its statement, so the text is on disk before the caller gets the path.
std::string write_file(HandlerBed& bed, const std::string& name, const std::string& text) {
  const auto path = bed.models_dir().parent_path() / name;
  std::ofstream(path) << text;
  return path.string();
}

// Points the store at a model file and returns the generation read after the change. The reload
// tests put that number into the log text they expect, and setting the same path twice must still
// give two different numbers.
std::uint64_t set_model_path(HandlerBed& bed, const std::string& path) {
  EXPECT_TRUE(bed.store().set("calibration.hand_model_path", ParamValue(path)));
  return hand_models(bed.store()).generation();
}

// `tf_static` with a short period, so that tests see many ticks quickly.
SdkResult<std::unique_ptr<hub::Handler>> fast_tf_static(std::shared_ptr<SdkParamStore> store,
                                                        hub::DependencyValues values) {
  return handlers::tf_static::spawn_every(20ms, std::move(store), std::move(values));
}

// Microseconds since the epoch, to bracket the stamps that `tf_static` puts on its records: one
// reading before the start, one after the record has arrived.
std::uint64_t wall_clock_us() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Offsets and origins are narrowed to single precision, nothing else.
void expect_vec(const std::array<float, 3>& got, std::array<double, 3> want) {
  // Exact equality works because the wanted value is rounded to float the same way: 0.1F differs
  // from the double 0.1, so comparing against the unrounded number would fail.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i], static_cast<float>(want[i])) << i;
}

// --- tf_static -----------------------------------------------------------------------

TEST(TfStatic, BuiltInModelsPlaceTheTransmitterAndThePalmImu) {
  // One row per side. The quaternion is a written-out expectation in x, y, z, w order, while the
  // angles allow a second check through a matrix, so an error in one of the two forms shows up
  // against the other.
  struct Case {
    const char* side;
    std::array<double, 3> xyz, rpy;
    std::array<double, 4> quat;  // as published, to seven places
    const char *wrist, *tx, *imu;
    Mat3 imu_rotation;
  };
  // The side constants: a quarter turn about x (right), a half turn about (0, 1, 1) (left).
  const Mat3 left_imu = {{{-1, 0, 0}, {0, 0, 1}, {0, 1, 0}}};
  const std::vector<Case> cases{
      {"left", {0.0069324460, 0.0510058192, -0.0567050507},
       {-0.2602074252, -0.1474555056, -0.0815365304}, {-0.1322538, -0.0677044, -0.0498513, 0.9876436},
       "l_wrist", "l_hand_emf_tx", "l_palm_imu_link", left_imu},
      {"right", {0.0019497655, -0.0480937577, -0.0545766063},
       {0.3598447724, -0.2492104507, -0.0359838458}, {0.1753371, -0.1254516, 0.0046739, 0.9764717},
       "r_wrist", "r_hand_emf_tx", "r_palm_imu_link", rot_x(kPi / 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.side);
    HandlerBed bed(std::string("GLV1-TFS-") + c.side, "");
    bed.set_hand_side(c.side);
    bed.close_upstream();  // as the hub passes it: closed, which must not end the task
    // Read before the start, so it is a lower bound both for the first stamp and for the tick
    // schedule checked further down.
    const auto started_us = wall_clock_us();
    ASSERT_TRUE(bed.start(&handlers::tf_static::spawn));
    auto first = bed.next<FrameTransforms>(5s);
    ASSERT_TRUE(first);
    // Fatal, since the two references below index the list. The order is fixed as well:
    // transmitter first, palm IMU second.
    ASSERT_EQ(first->transforms.size(), 2u);
    const auto& tx = first->transforms[0];
    const auto& imu = first->transforms[1];
    EXPECT_EQ(tx.parent_frame_id, c.wrist);
    EXPECT_EQ(tx.child_frame_id, c.tx);
    EXPECT_EQ(imu.parent_frame_id, c.wrist);
    EXPECT_EQ(imu.child_frame_id, c.imu);
    expect_vec(tx.translation, c.xyz);
    // Both frames sit at the same offset from the wrist and differ in rotation alone. The offset
    // comes from the model's joint, the IMU's rotation from a constant of the side.
    EXPECT_EQ(imu.translation, tx.translation);
    EXPECT_EQ(imu.timestamp_us, tx.timestamp_us);
    // Comparing by component also pins the sign. A quaternion and its negative are the same
    // rotation, so the matrix check below would accept either.
    EXPECT_NEAR(tx.rotation.x, c.quat[0], 1e-6);
    EXPECT_NEAR(tx.rotation.y, c.quat[1], 1e-6);
    EXPECT_NEAR(tx.rotation.z, c.quat[2], 1e-6);
    EXPECT_NEAR(tx.rotation.w, c.quat[3], 1e-6);
    EXPECT_LT(max_diff(matrix_of(tx.rotation), rot_rpy(c.rpy[0], c.rpy[1], c.rpy[2])), 1e-6);
    EXPECT_LT(max_diff(matrix_of(imu.rotation), c.imu_rotation), 1e-6);
    EXPECT_GE(tx.timestamp_us, started_us);
    EXPECT_LE(tx.timestamp_us, wall_clock_us());

    // Then one a second, the same transforms. The ticks keep a schedule from the start, so
    // tick k comes no earlier than k seconds after it, and no later than k seconds after the
    // first record plus a timer's lateness on a loaded host (half a period: a period of
    // 1.25 s or more misses it by the second tick).
    constexpr std::uint64_t kLateUs = 500'000;
    // Both bounds count from the start or the first record, not from the previous tick, so
    // lateness must not add up: tick 2 has to fall within 2.5 s of the first record, however late
    // tick 1 was.
    for (std::uint64_t k = 1; k <= 2; ++k) {
      SCOPED_TRACE(k);
      auto next = bed.next<FrameTransforms>(5s);
      ASSERT_TRUE(next);
      const auto at_us = next->transforms[0].timestamp_us;
      EXPECT_GE(at_us, started_us + k * 1'000'000);
      EXPECT_LT(at_us, tx.timestamp_us + k * 1'000'000 + kLateUs);
      // No tolerance here: later records must repeat the first one's numbers, with only the time
      // moving on.
      EXPECT_EQ(next->transforms[0].rotation, tx.rotation);
      EXPECT_EQ(next->transforms[0].translation, tx.translation);
    }
  }
}

// With no side set, the parent still becomes the left wrist, but the two child names lose their
// side prefix altogether: "hand_emf_tx", not "l_hand_emf_tx".
TEST(TfStatic, WithoutAHandSideTheFramesFallBackWithOneWarningPerResolver) {
  HandlerBed bed("GLV1-TFS-NOSIDE", "");
  ASSERT_TRUE(bed.start(&fast_tf_static));
  auto record = bed.next<FrameTransforms>();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->transforms[0].parent_frame_id, "l_wrist");
  EXPECT_EQ(record->transforms[0].child_frame_id, "hand_emf_tx");
  EXPECT_EQ(record->transforms[1].child_frame_id, "palm_imu_link");
  // The left built-in model.
  expect_vec(record->transforms[0].translation, {0.0069324460, 0.0510058192, -0.0567050507});
  // The whole list is compared, so order and count matter: the model's side resolves first, then
  // the transmitter's frame, then the IMU's. A resolver that warned again on a later tick would
  // break the match.
  EXPECT_EQ(bed.messages(Level::Warn, kSharedTarget),
            (std::vector<std::string>{
                R"(hand_side not available in dep_params, defaulting to Left / "hand_emf_tx")",
                R"(hand_side not available, falling back to "hand_emf_tx")",
                R"(hand_side not available, falling back to "palm_imu_link")"}));
}

TEST(TfStatic, FixtureModelsAtTheFactory) {
  struct Case {
    const char* name;
    std::string urdf;
    std::array<double, 3> xyz;
    Quaternion<float> rotation;
    std::vector<std::string> warnings;
  };
  // A quarter turn about z has z = w = sin 45° = 0.70710677. The row without the joint still
  // carries a nonzero origin, so reading the wrong joint would give 0.01, 0.02, 0.03 instead of
  // the zeros wanted.
  const std::vector<Case> cases{
      {"quarter turn about z", tx_urdf(R"(xyz="0.01 -0.02 0.03" rpy="0 0 1.5707963268")"),
       {0.01, -0.02, 0.03}, {0.0F, 0.0F, 0.70710677F, 0.70710677F}, {}},
      {"no transmitter joint", tx_urdf(R"(xyz="0.01 0.02 0.03")", "emf_tx_other"), {0, 0, 0},
       {0.0F, 0.0F, 0.0F, 1.0F}, {std::string(kMissingJoint)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandlerBed bed("GLV1-TFS-FIX");
    bed.set_hand_side("right");
    // Set before the start, because the factory itself loads the model: the very first record must
    // already carry the fixture's transform.
    set_model_path(bed, write_file(bed, "fixture.urdf", c.urdf));
    ASSERT_TRUE(bed.start(&fast_tf_static));
    auto record = bed.next<FrameTransforms>();
    ASSERT_TRUE(record);
    expect_vec(record->transforms[0].translation, c.xyz);
    EXPECT_NEAR(record->transforms[0].rotation.x, c.rotation.x, 1e-7);
    EXPECT_NEAR(record->transforms[0].rotation.y, c.rotation.y, 1e-7);
    EXPECT_NEAR(record->transforms[0].rotation.z, c.rotation.z, 1e-7);
    EXPECT_NEAR(record->transforms[0].rotation.w, c.rotation.w, 1e-7);
    // An empty list is an expectation too: a model that has the joint must load without a warning
    // from this target.
    EXPECT_EQ(bed.messages(Level::Warn, kIkTarget), c.warnings);
  }
}

TEST(TfStatic, AModelThatDoesNotParseFailsTheFactory) {
  HandlerBed bed("GLV1-TFS-BAD");
  bed.set_hand_side("right");
  // Neither element is closed, so the text is not well-formed XML.
  const std::string text = "<robot name=\"broken\"><link name=\"wrist\">";
  // The parser is asked for its own reason first, so the test fixes the prefix the handler adds
  // and not the parser's wording. The assertion below also makes sure there is an error to read.
  const auto reason = telvar::urdf::parse(text);
  ASSERT_FALSE(reason);
  set_model_path(bed, write_file(bed, "broken.urdf", text));
  auto started = bed.start(&handlers::tf_static::spawn);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "Internal error: Failed to parse URDF string: " + reason.error());
}

// One running task is taken through a good model, another good one, a broken one set twice, and
// two without the joint. Each step relies on the state the one before it left, so the order of the
// blocks matters.
TEST(TfStatic, FollowsTheModelSourceAndKeepsTheLastGoodTransform) {
  HandlerBed bed("GLV1-TFS-RELOAD");
  bed.set_hand_side("left");
  set_model_path(bed, write_file(bed, "a.urdf", tx_urdf(R"(xyz="0.01 0 0")")));
  ASSERT_TRUE(bed.start(&fast_tf_static));
  // Takes the next record and reads the transmitter's x. Without a record it yields NaN, which
  // equals nothing, so a missing record fails a comparison, or makes `eventually` try again, and
  // cannot pass for a value.
  auto x_of = [&] {
    auto r = bed.next<FrameTransforms>();
    return r ? r->transforms[0].translation[0] : std::numeric_limits<float>::quiet_NaN();
  };
  ASSERT_EQ(x_of(), 0.01F);
  auto reloaded = [](std::uint64_t g) {
    return fmt::format("tf_static: reloaded hand model for sn=GLV1-TFS-RELOAD generation={}", g);
  };

  // Another origin: published from the next tick, logged once.
  const auto g1 = set_model_path(bed, write_file(bed, "b.urdf", tx_urdf(R"(xyz="0.02 0 0")")));
  // Records made before the reload may still be waiting, so old values are read past until 0.02
  // appears. The three reads after it check that the value does not fall back.
  ASSERT_TRUE(kivo::testing::eventually([&] { return x_of() == 0.02F; }));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(x_of(), 0.02F);
  // Exactly one line, although several records have gone out since the reload. The first model,
  // loaded by the factory, logs none here.
  EXPECT_EQ(bed.messages(Level::Info, handlers::tf_static::kTarget),
            std::vector<std::string>{reloaded(g1)});

  // A model that does not parse: the last good transform stays, one warning per generation.
  const auto broken = write_file(bed, "broken.urdf", "<robot");
  const auto g2 = set_model_path(bed, broken);
  ASSERT_TRUE(bed.logged(Level::Warn, handlers::tf_static::kTarget,
                         fmt::format("tf_static: failed to reload hand model for sn=GLV1-TFS-RELOAD "
                                     "generation={}, keeping previous model: Internal error: "
                                     "Failed to parse URDF string: {}",
                                     g2, telvar::urdf::parse("<robot").error())));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(x_of(), 0.02F);
  // The path is the same as before, yet the generation moves on, and that alone must bring a
  // second attempt and a second warning.
  const auto g3 = set_model_path(bed, broken);
  ASSERT_TRUE(kivo::testing::eventually(
      [&] { return bed.messages(Level::Warn, handlers::tf_static::kTarget).size() == 2; }));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(x_of(), 0.02F);
  // Still two after three more records: a generation that failed is not tried again at every tick.
  EXPECT_EQ(bed.messages(Level::Warn, handlers::tf_static::kTarget).size(), 2u);
  EXPECT_NE(g2, g3);

  // No transmitter joint: identity, warned at each reload.
  set_model_path(bed, write_file(bed, "c.urdf", tx_urdf(R"(xyz="0.03 0 0")", "other")));
  ASSERT_TRUE(kivo::testing::eventually([&] { return x_of() == 0.0F; }));
  // x is already 0 and stays 0, so the published value cannot show this reload. The second warning
  // is what tells that it happened.
  set_model_path(bed, write_file(bed, "d.urdf", tx_urdf(R"(xyz="0.04 0 0")", "other")));
  ASSERT_TRUE(kivo::testing::eventually(
      [&] { return bed.messages(Level::Warn, kIkTarget).size() == 2; }));
  EXPECT_EQ(bed.messages(Level::Warn, kIkTarget),
            (std::vector<std::string>(2, std::string(kMissingJoint))));
  // The reload is logged after the model it loaded warned.
  EXPECT_TRUE(kivo::testing::eventually(
      [&] { return bed.messages(Level::Info, handlers::tf_static::kTarget).size() >= 3; }));
  // Three reloads succeeded: b, c and d. The two broken generations logged at warning level and do
  // not count here.
  EXPECT_EQ(bed.messages(Level::Info, handlers::tf_static::kTarget).size(), 3u);
}

TEST(TfStatic, EndsWhenTheHubLetsGoOfIt) {
  HandlerBed bed("GLV1-TFS-END", "");
  ASSERT_TRUE(bed.start(&fast_tf_static));
  // A record in hand shows that the task is running before its share of the store is counted.
  ASSERT_TRUE(bed.next<FrameTransforms>());
  EXPECT_GE(bed.store_ptr().use_count(), 2);
  bed.stop();  // its last subscriber left
  // The task held the store; it lets go when it ends.
  EXPECT_TRUE(kivo::testing::eventually([&] { return bed.store_ptr().use_count() == 1; }));
}

// --- tf ------------------------------------------------------------------------------

struct TfCase {
  const char* name;
  std::optional<std::string> side;
  Quaternion<double> palm;
  std::optional<ParamValue> position;
  std::optional<ParamValue> rpy;
  const char* child;
  std::array<double, 3> translation;
  Mat3 rotation;
  std::vector<std::string> warnings;  // of the side resolvers
};

// Stores doubles only; the integer case in the table builds its array by hand for that reason.
ParamArray numbers(std::initializer_list<double> values) {
  ParamArray a;
  for (double v : values) a.push_back(v);
  return a;
}

Quaternion<double> quat_of_rpy(double roll, double pitch, double yaw) {
  // From the matrix, so that the test does not share the handler's formula.
  const Mat3 m = rot_rpy(roll, pitch, yaw);
  // For a rotation matrix, 1 + trace = 4w². A yaw of 0.4 alone gives a trace of 2.842, so w =
  // √3.842 / 2 = 0.980 = cos 0.2. The next line divides by w, so this suits turns well short of
  // 180° and not a half turn, where w is 0.
  const double w = std::sqrt(1.0 + m[0][0] + m[1][1] + m[2][2]) / 2.0;
  return {(m[2][1] - m[1][2]) / (4 * w), (m[0][2] - m[2][0]) / (4 * w), (m[1][0] - m[0][1]) / (4 * w), w};
}

TEST(Tf, EdgeCases) {
  using testing::operator*;
  const double q = kPi / 2;
  // Four entries, three of them numbers. Skipping the "a" would leave a usable 0.2, 0.1, 0.3, so
  // the row can tell that apart from the wanted behaviour, where the whole array gives way to the
  // default.
  ParamArray mixed;
  mixed.push_back(0.2);
  mixed.push_back("a");
  mixed.push_back(0.1);
  mixed.push_back(0.3);
  // Whole numbers must count as numbers: 1, 2, -3 are taken as degrees and not replaced by the
  // default.
  ParamArray ints;
  ints.push_back(1);
  ints.push_back(2);
  ints.push_back(-3);
  // A palm turned by (0.2, -0.3, 0.4): a right glove takes it as it is, a left
  // glove mirrors roll and pitch.
  const Quaternion<double> turned = quat_of_rpy(0.2, -0.3, 0.4);
  // Each expected rotation is a product of three: the offset's angles, the palm, and a closing
  // quarter turn about x, with an identity palm left out. The default offset is a quarter turn
  // about z; that and the closing turn change sign with the side. Setting `rpy` replaces the first
  // factor alone: 10, 20, 30 on a right glove still ends in `rot_x(-q)`. Position and angles fall
  // back separately, so a row can have one default and one set value.
  const std::vector<TfCase> cases{
      {"left defaults, identity palm", "left", {0, 0, 0, 1}, {}, {}, "l_wrist", {0.1, 0.15, 0.05},
       rot_z(-q) * rot_x(q), {}},
      {"right defaults, identity palm", "right", {0, 0, 0, 1}, {}, {}, "r_wrist",
       {0.1, -0.15, 0.05}, rot_z(q) * rot_x(-q), {}},
      {"right, turned palm", "right", turned, {}, {}, "r_wrist", {0.1, -0.15, 0.05},
       rot_z(q) * rot_rpy(0.2, -0.3, 0.4) * rot_x(-q), {}},
      {"left, turned palm", "left", turned, {}, {}, "l_wrist", {0.1, 0.15, 0.05},
       rot_z(-q) * rot_rpy(-0.2, 0.3, 0.4) * rot_x(q), {}},
      {"offsets set", "right", {0, 0, 0, 1}, ParamValue(numbers({0.3, 0.2, 0.1})),
       ParamValue(numbers({10, 20, 30})), "r_wrist", {0.3, 0.2, 0.1},
       rot_rpy(10 * kPi / 180, 20 * kPi / 180, 30 * kPi / 180) * rot_x(-q), {}},
      {"a non-number: the default", "left", {0, 0, 0, 1}, ParamValue(mixed), ParamValue(ints),
       "l_wrist", {0.1, 0.15, 0.05},
       rot_rpy(1 * kPi / 180, 2 * kPi / 180, -3 * kPi / 180) * rot_x(q), {}},
      {"two numbers", "left", {0, 0, 0, 1}, ParamValue(numbers({0.2, 0.1})),
       ParamValue(numbers({1, 2, 3, 4})), "l_wrist", {0.1, 0.15, 0.05}, rot_z(-q) * rot_x(q), {}},
      {"not an array", "right", {0, 0, 0, 1}, ParamValue(0.5), ParamValue("0 0 0"), "r_wrist",
       {0.1, -0.15, 0.05}, rot_z(q) * rot_x(-q), {}},
      // |2(wy - xz)| just above 1: the pitch is a clean quarter turn.
      {"unnormalised palm at the pole", "right", {0.0, 0.7072, 0.0, 0.7072}, {}, {}, "r_wrist",
       {0.1, -0.15, 0.05}, rot_z(q) * rot_y(q) * rot_x(-q), {}},
      {"capital R", "Right", {0, 0, 0, 1}, {}, {}, "l_wrist", {0.1, 0.15, 0.05},
       rot_z(-q) * rot_x(q),
       {R"(Unknown hand_side value "Right", defaulting to Left / "hand_emf_tx")",
        R"(tf handler: unknown hand_side "Right", falling back to "l_wrist")"}},
      {"no hand side", std::nullopt, {0, 0, 0, 1}, {}, {}, "l_wrist", {0.1, 0.15, 0.05},
       rot_z(-q) * rot_x(q),
       {R"(hand_side not available in dep_params, defaulting to Left / "hand_emf_tx")",
        R"(tf handler: hand_side not available, falling back to "l_wrist")"}},
  };
  // The glove's rules judge what the file holds, as the SDK manager installs them.
  families::install_families();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandlerBed bed("GLV1-TF-CASE");
    if (c.side) bed.set_hand_side(*c.side);
    // As the user's parameter file holds them, whatever the store would take.
    if (c.position) {
      ASSERT_TRUE(bed.store().adopt_saved_value(HandlerBed::kUser,
                                                "visualization.waist_to_wrist_offset.position",
                                                *c.position));
    }
    if (c.rpy) {
      ASSERT_TRUE(bed.store().adopt_saved_value(HandlerBed::kUser,
                                                "visualization.waist_to_wrist_offset.rpy", *c.rpy));
    }
    ASSERT_TRUE(bed.start(&handlers::tf::spawn));
    ImuData sample = raw_imu(5, 424242, {}, {});
    // Passed on as the row gives it, without normalising. At the pole, 2 · 0.7072² = 1.00026 lies
    // outside the domain of an arcsine, and the result must still be a finite quarter turn.
    sample.orientation = c.palm;
    bed.feed_record(sample);
    auto out = bed.next<FrameTransforms>();
    ASSERT_TRUE(out);
    ASSERT_EQ(out->transforms.size(), 1u);
    const auto& t = out->transforms[0];
    // The stamp is the sample's own, unlike `tf_static`, which stamps its records with the time of
    // day.
    EXPECT_EQ(t.timestamp_us, 424242u);
    EXPECT_EQ(t.parent_frame_id, "waist");
    EXPECT_EQ(t.child_frame_id, c.child);
    expect_vec(t.translation, c.translation);
    // Compared as matrices, so the handler may publish either sign of the quaternion.
    EXPECT_LT(max_diff(matrix_of(t.rotation), c.rotation), 1e-5);
    EXPECT_EQ(bed.messages(Level::Warn, kSharedTarget), c.warnings);
  }
}

TEST(Tf, OffsetsApplyFromTheNextSampleAndBadSamplesAreSkipped) {
  HandlerBed bed("GLV1-TF-LIVE");
  bed.set_hand_side("right");
  ASSERT_TRUE(bed.start(&handlers::tf::spawn));
  bed.feed_record(raw_imu(1, 1000, {}, {}));
  // Waiting for this record before the offset changes makes sure that the first sample was handled
  // with the defaults.
  auto first = bed.next<FrameTransforms>();
  ASSERT_TRUE(first);
  expect_vec(first->transforms[0].translation, {0.1, -0.15, 0.05});

  ASSERT_TRUE(bed.store().set("visualization.waist_to_wrist_offset.position",
                              ParamValue(numbers({1.0, 2.0, 3.0}))));
  // A single byte ends before a whole sample could be read. No record may come of it, and the task
  // must live on: the next output has to be the one stamped 2000.
  bed.feed({0x07});
  bed.feed_record(raw_imu(2, 2000, {}, {}));
  auto second = bed.next<FrameTransforms>();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->transforms[0].timestamp_us, 2000u);
  expect_vec(second->transforms[0].translation, {1.0, 2.0, 3.0});
  // The expected text is built from the decoder's own error type, so only the prefix is spelled
  // out here.
  EXPECT_TRUE(bed.logged(
      Level::Warn, handlers::tf::kTarget,
      "tf handler: deserialize error: " +
          core::payload::PostcardError{core::payload::PostcardErrorKind::DeserializeUnexpectedEnd}
              .message()));

  // Its last subscriber gone, the hub lets go of it and of its input.
  bed.stop();
  EXPECT_EQ(bed.upstream_receivers(), 0u);
}

// Raw samples run through `imu_fusion` into `tf`, so the test covers what the filter passes on as
// well as the transform made from it.
TEST(Tf, ANonFiniteGyroSampleLeavesTheFusedPalmAndItsTransformFinite) {
  HandlerBed bed("GLV1-TF-NAN");
  bed.set_hand_side("left");
  ASSERT_TRUE(bed.start(&handlers::imu_fusion::spawn));
  auto tf = bed.then(&handlers::tf::spawn);
  ASSERT_TRUE(tf);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Samples are 10 ms apart and the eleventh carries the NaN. The nine after it matter most: had
  // the NaN entered the filter's running orientation, they would come out non-finite too.
  for (std::uint32_t i = 0; i < 20; ++i) {
    core::schema::Vector3F64 gyro{0.0, 0.0, 1.0};
    if (i == 10) gyro.y = nan;
    bed.feed_record(raw_imu(i, 10000ULL * (i + 1), gyro, {0.0, 0.0, 9.81}));
    // One output is awaited per input, the bad sample included: sample 10 must still produce a
    // transform, stamped 110000.
    auto item = tf->output.recv_blocking(10s);
    ASSERT_TRUE(item) << i;
    auto out = core::payload::postcard_decode<FrameTransforms>(*item);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->transforms[0].timestamp_us, 10000ULL * (i + 1));
    const auto& r = out->transforms[0].rotation;
    EXPECT_TRUE(std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.z) && std::isfinite(r.w))
        << i;
  }
  // One bad sample, one warning: the samples after it must be taken as normal again.
  EXPECT_EQ(bed.messages(Level::Warn, "kivo_sdk::algorithms::imu_fusion"),
            std::vector<std::string>{"ImuComplementaryFilter: non-finite sample, orientation held"});
}

}  // namespace
}  // namespace kivo::sdk::families::glove
