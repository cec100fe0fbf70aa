#include "telvar/api/calibrate.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/num_text.hpp"
#include "base/testing/support.hpp"
#include "telvar/internal_error.hpp"
#include "telvar/tests/calib_recording.hpp"

// The calibration driver around a replaced optimiser: every outcome of the
// optimiser, the start point it is given, and what is left behind.
namespace kivo::telvar::api {
namespace {

using detail::OptimizerOutcome;
using detail::OptimizerRun;

using kivo::testing::ScopedEnv;

bool empty_dir(const std::filesystem::path& dir) {
  return std::filesystem::is_empty(dir);
}

class CalibrateSeamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const algo::HandModel truth = fixture::calibration_truth();
    recording_ = new PoseRecording(
        fixture::record(truth, fixture::calibration_angles(truth), 2, 0.3, 99));
  }
  static void TearDownTestSuite() {
    delete recording_;
    recording_ = nullptr;
  }

  struct Outcome {
    std::expected<CalibrationResult, CalibrateError> result;
    std::string log;
    bool optimizer_called = false;
    /// The objective at the start point.
    double start_cost = 0.0;
  };

  // One calibration whose optimiser leaves the start point and reports
  // `code` with the cost `cost_of(start cost)`.
  Outcome run(int code, const std::function<double(double)>& cost_of, bool is_left = false,
              const PoseRecording* recording = nullptr) {
    bool called = false;
    double start = 0.0;
    const detail::Optimizer fake = [&](OptimizerRun& r, std::vector<double>& x) {
      called = true;
      start =
          algo::cost::nlopt_objective(static_cast<unsigned>(x.size()), x.data(), nullptr, &r.data);
      return OptimizerOutcome{code, cost_of(start)};
    };
    ::testing::internal::CaptureStderr();
    auto result = detail::calibrate_with(recording ? *recording : *recording_, is_left, false, fake);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(empty_dir(tmp_.path())) << "a temporary file was left behind";
    return {std::move(result), std::move(log), called, start};
  }

  static PoseRecording* recording_;
  kivo::testing::TempDir tmp_{"calib-tmp"};
  // Made before TMPDIR points into tmp_, so that tmp_ holds only what a
  // calibration leaves there.
  kivo::testing::TempDir reports_{"calib-reports"};
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  ScopedEnv report_{"TELVAR_REPORT_DIR", std::nullopt};
};

PoseRecording* CalibrateSeamTest::recording_ = nullptr;

TEST(CalibrationQuality, ScoreAndGrade) {
  EXPECT_EQ(calibration_score(0.0, 0.0, 0), 1.0);
  EXPECT_EQ(calibration_grade(calibration_score(0.0, 0.0, 0)), "A");
  EXPECT_DOUBLE_EQ(calibration_score(5.0, 0.0, 0), 0.3);
  EXPECT_DOUBLE_EQ(calibration_score(12.0, 0.0, 0), 0.3);
  EXPECT_DOUBLE_EQ(calibration_score(2.5, 15.0, 5), 0.35 + 0.075 + 0.1);
  EXPECT_DOUBLE_EQ(calibration_score(0.0, 60.0, 40), 0.7);
  const std::pair<double, const char*> grades[] = {
      {1.0, "A"}, {0.85, "A"}, {0.8499, "B"}, {0.7, "B"}, {0.5, "C"}, {0.49, "D"}, {0.0, "D"}};
  for (const auto& [score, grade] : grades) EXPECT_EQ(calibration_grade(score), grade) << score;
}

TEST_F(CalibrateSeamTest, OptimizerOutcomes) {
  const auto half = [](double c) { return 0.5 * c; };
  const auto twice = [](double c) { return 2.0 * c; };
  const auto nan = [](double) { return std::nan(""); };
  const struct {
    int code;
    std::function<double(double)> cost;
    const char* name;  // empty: no "finished" line
    bool succeeds;
  } cases[] = {
      {1, half, "", true},
      {4, half, "", true},
      {6, half, "", true},
      {1, nan, "", false},
      {-1, half, "Failure", true},
      {-1, twice, "Failure", false},
      {-1, nan, "Failure", false},
      {-2, half, "InvalidArgs", false},
      {-3, half, "OutOfMemory", false},
      {-4, twice, "RoundoffLimited", true},
      {-5, half, "ForcedStop", false},
      {7, half, "Unknown(7)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const Outcome out = run(c.code, c.cost);
    EXPECT_TRUE(out.optimizer_called);
    EXPECT_NE(out.log.find("[optimize] fixed projection: full dims=187, optimized dims=177, "
                           "fixed dims=10\n"),
              std::string::npos)
        << out.log;
    EXPECT_NE(out.log.find("[optimize] eval #0, cost = " + base::num::fixed(out.start_cost, 4)),
              std::string::npos);
    const double final_cost = c.cost(out.start_cost);
    const std::string cost = base::num::fixed(final_cost, 4);
    const std::string finished =
        std::string("[optimize] NLopt finished with code ") + c.name + ", cost = ";
    const std::size_t at_finished = out.log.find(finished);
    EXPECT_EQ(at_finished != std::string::npos, *c.name != '\0') << out.log;
    const std::size_t at_done = out.log.find("[optimize] done: 1 evals in ");
    if (c.succeeds) {
      ASSERT_TRUE(out.result.has_value()) << out.result.error().message();
      ASSERT_NE(at_done, std::string::npos) << out.log;
      EXPECT_NE(out.log.find("s, final cost = ", at_done), std::string::npos);
      if (at_finished != std::string::npos) {
      EXPECT_LT(at_finished, at_done);
      EXPECT_EQ(out.log.substr(at_finished + finished.size(), cost.size() + 1), cost + "\n");
    }
    } else {
      ASSERT_FALSE(out.result.has_value());
      EXPECT_EQ(at_done, std::string::npos) << out.log;
      EXPECT_EQ(out.result.error().kind, CalibrateError::Kind::Optimize);
      const std::string name = *c.name ? c.name : "Success";
      EXPECT_EQ(out.result.error().message(),
                "optimization failed: NLopt code " + name + ", final cost = " +
                    cost);
    }
  }
}

TEST_F(CalibrateSeamTest, ObjectiveExceptionReachesTheCaller) {
  const detail::Optimizer fake = [](OptimizerRun& r, std::vector<double>& x) {
    // A call the optimiser would never make: one value short.
    algo::cost::nlopt_objective(static_cast<unsigned>(x.size() - 1), x.data(), nullptr, &r.data);
    return OptimizerOutcome{-5, HUGE_VAL};
  };
  ::testing::internal::CaptureStderr();
  try {
    (void)detail::calibrate_with(*recording_, false, false, fake);
    ADD_FAILURE() << "no exception";
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "reduced vector length 176 != projection reduced length 177");
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("NLopt finished"), std::string::npos);
  EXPECT_TRUE(empty_dir(tmp_.path()));
}

TEST_F(CalibrateSeamTest, StartPointAndResultShape) {
  const algo::JointLimits limits = algo::joint_limits::default_limits();
  std::vector<double> start;
  const detail::Optimizer keep = [&](OptimizerRun& r, std::vector<double>& x) {
    start = x;
    EXPECT_EQ(r.lower.size(), 177U);
    EXPECT_EQ(r.ftol_rel, 1e-10);
    EXPECT_EQ(r.max_evaluations, 20000);
    return OptimizerOutcome{4, 1.0};
  };
  ::testing::internal::CaptureStderr();
  auto result = detail::calibrate_with(*recording_, false, false, keep);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  ASSERT_EQ(start.size(), 177U);
  // Reduced positions: the ten fixed entries all lie before the angles.
  const auto angle = [&](std::size_t pose, std::size_t i) { return start[51 + 21 * pose + i]; };
  // palmFlat starts from zero angles, clamped into the joint limits.
  for (std::size_t k = 0; k < 5; ++k) {
    for (std::size_t j = 0; j < algo::theta_length(k); ++j) {
      EXPECT_EQ(angle(0, algo::theta_offset(k) + j),
                std::clamp(0.0, limits[k][j].lower, limits[k][j].upper))
          << "palmFlat " << k << " " << j;
    }
  }
  bool moved = false;
  for (std::size_t k = 0; k < 5; ++k) {
    for (std::size_t j = 0; j < algo::theta_length(k); ++j) {
      const double a = angle(5, algo::theta_offset(k) + j);
      EXPECT_GE(a, limits[k][j].lower);
      EXPECT_LE(a, limits[k][j].upper);
      moved = moved || std::fabs(a - algo::finger_rest_pose(k)[j]) > 0.1;
    }
  }
  EXPECT_TRUE(moved) << "tableTop starts from the rest pose";
  // The bent fingers of tableTop reach the top of their flexion range.
  EXPECT_GT(angle(5, 5), 1.0);

  // The result of the start model: the second document's bases, fixed.
  const CalibrationResult& r = *result;
  EXPECT_NE(r.urdf_xml().find("<robot name=\"right_hand\">"), std::string::npos);
  EXPECT_NE(r.tx_base_urdf_xml.find("<joint name=\"index_finger_metacarpal_fixed\""),
            std::string::npos);
  EXPECT_NE(r.tx_base_urdf_xml.find(
                "<origin xyz=\"0.0294340000 -0.0058700000 -0.0919170000\" rpy=\"0.0000000000 "
                "0.0000000000 0.0000000000\" />"),
            std::string::npos);
  EXPECT_EQ(r.quality.poses.size(), 6U);
  EXPECT_EQ(r.quality.poses[5].name, "tableTop");

  // The first document instead: its own finger bases.
  ::testing::internal::CaptureStderr();
  auto first = detail::calibrate_with(*recording_, false, true, keep);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_NE(first->tx_base_urdf_xml.find(
                "<origin xyz=\"0.0203530000 -0.0033600000 -0.0706790000\" rpy=\"0.0000000000 "
                "0.0000000000 0.0000000000\" />"),
            std::string::npos);
}

TEST_F(CalibrateSeamTest, MissingPoseFailsBeforeOptimising) {
  PoseRecording partial = *recording_;
  partial.erase("four_finger_bend_90");
  const Outcome out = run(1, [](double c) { return c; }, false, &partial);
  EXPECT_FALSE(out.optimizer_called);
  ASSERT_FALSE(out.result.has_value());
  EXPECT_EQ(out.result.error().message(), "missing required pose: four_finger_bend_90");
}

TEST_F(CalibrateSeamTest, ReportDirectory) {
  const std::filesystem::path& reports = reports_.path();
  const std::filesystem::path blocker = reports / "file";
  { std::ofstream(blocker) << "x"; }
  const struct {
    const char* name;
    std::optional<std::string> dir;
    const char* line;  // prefix of the report line, or nothing
  } cases[] = {
      {"empty", std::string(), nullptr},
      {"not creatable", (blocker / "sub").string(), "[telvar] basic report write failed: "},
      {"created with its parents", (reports / "a" / "b").string(),
       "[telvar] basic report written: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("TELVAR_REPORT_DIR", c.dir);
    const Outcome out = run(4, [](double v) { return v; });
    ASSERT_TRUE(out.result.has_value()) << out.result.error().message();
    const std::size_t at = out.log.find("[telvar] basic report");
    if (c.line == nullptr) {
      EXPECT_EQ(at, std::string::npos) << out.log;
      continue;
    }
    ASSERT_NE(at, std::string::npos) << out.log;
    EXPECT_EQ(out.log.substr(at, std::string_view(c.line).size()), c.line);
    EXPECT_EQ(out.log.find('\n', at), out.log.size() - 1) << "the report line comes last";
  }
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(reports / "a" / "b")) {
    EXPECT_TRUE(entry.path().filename().string().starts_with("right_"));
    EXPECT_EQ(entry.path().extension(), ".md");
    ++files;
  }
  EXPECT_EQ(files, 1U);
}

}  // namespace
}  // namespace kivo::telvar::api
