#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/support.hpp"
#include "telvar/algo/hand_model_json.hpp"
#include "telvar/algo/kinematic_tree.hpp"
#include "telvar/api/calibrate.hpp"
#include "telvar/api/solve_ik.hpp"
#include "telvar/tests/calib_recording.hpp"
#include "telvar/urdf/urdf_document.hpp"

// Whole calibrations of a synthetic hand (right, then the same recording
// mirrored as a left hand), each run once for the suite: tens of seconds.
namespace kivo::telvar::api {
namespace {

using algo::HandModel;
using algo::Vec3;
using kivo::testing::ScopedEnv;
using kivo::testing::TempDir;

struct CalibRun {
  std::expected<CalibrationResult, CalibrateError> result;
  int code = 0;
  std::string log;
};

CalibRun calibrate_once(const PoseRecording& recording, bool is_left) {
  CalibRun run{std::unexpected(CalibrateError::config("not run", "")), 0, {}};
  const detail::Optimizer nlopt = [&run](detail::OptimizerRun& r, std::vector<double>& x) {
    const detail::OptimizerOutcome out = detail::run_nlopt(r, x);
    run.code = out.code;
    return out;
  };
  ::testing::internal::CaptureStderr();
  run.result = detail::calibrate_with(recording, is_left, false, nlopt);
  run.log = ::testing::internal::GetCapturedStderr();
  return run;
}

// The calibrated model as the transmitter-base URDF carries it.
HandModel model_of(const std::string& tx_urdf, const HandModel& tmpl) {
  auto doc = urdf::parse(tx_urdf);
  EXPECT_TRUE(doc.has_value());
  auto joint = [&](const std::string& name) -> const urdf::Joint& {
    static const urdf::Joint kNone;
    const urdf::Joint* j = doc ? doc->find_joint(name) : nullptr;
    EXPECT_NE(j, nullptr) << name;
    return j != nullptr ? *j : kNone;
  };
  auto mm = [](const urdf::Vec3& v) { return Vec3(1000.0 * v[0], 1000.0 * v[1], 1000.0 * v[2]); };
  auto rad = [](const urdf::Vec3& v) { return Vec3(v[0], v[1], v[2]); };
  HandModel m = tmpl;
  m.emf_tx_pos = mm(joint("emf_tx_to_wrist").origin_xyz);
  m.emf_tx_rpy = rad(joint("emf_tx_to_wrist").origin_rpy);
  const char* chains[] = {"thumb", "index_finger", "middle_finger", "ring_finger", "pinky"};
  const char* coils[] = {"thumb", "index", "middle", "ring", "pinky"};
  for (std::size_t k = 0; k < 5; ++k) {
    const std::string c = chains[k];
    algo::FingerParams& p = m.finger(k);
    p.meta_pos = mm(joint(c + "_metacarpal_fixed").origin_xyz);
    const std::string bones[3] = {k == 0 ? "thumb_mcp" : c + "_pip", k == 0 ? "thumb_ip" : c + "_dip",
                                  c + "_tip_fixed"};
    for (int s = 0; s < 3; ++s) p.bones[s] = -1000.0 * joint(bones[s]).origin_xyz[2];
    const urdf::Joint& coil = joint(std::string(coils[k]) + "_rx_coil_fixed");
    p.emf_rx_pos = mm(coil.origin_xyz);
    p.emf_rx_rpy = rad(coil.origin_rpy);
  }
  return m;
}

std::string root_link(const std::string& text) {
  auto doc = urdf::parse(text);
  if (!doc) return "(unparsable)";
  auto tree = algo::KinematicTree::build(*doc);
  return tree ? tree->root_link() : "(no tree)";
}

class CalibrateRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = std::make_unique<TempDir>("calib-run-tmp");
    reports_ = std::make_unique<TempDir>("calib-run-reports");
    ScopedEnv tmpdir("TMPDIR", tmp_->path().string());
    ScopedEnv report("TELVAR_REPORT_DIR", reports_->path().string());
    truth_ = std::make_unique<HandModel>(fixture::calibration_truth());
    const PoseRecording recording =
        fixture::record(*truth_, fixture::calibration_angles(*truth_), 20, 0.3, 20260721);
    right_ = std::make_unique<CalibRun>(calibrate_once(recording, false));
    left_ = std::make_unique<CalibRun>(calibrate_once(fixture::mirrored(recording), true));
    tmp_left_empty_ = std::filesystem::is_empty(tmp_->path());
  }
  static void TearDownTestSuite() {
    right_.reset();
    left_.reset();
    reports_.reset();
    tmp_.reset();
  }

  static const CalibrationResult& right() { return *right_->result; }
  static const CalibrationResult& left() { return *left_->result; }

  static std::unique_ptr<TempDir> tmp_;
  static std::unique_ptr<TempDir> reports_;
  static std::unique_ptr<HandModel> truth_;
  static std::unique_ptr<CalibRun> right_;
  static std::unique_ptr<CalibRun> left_;
  static bool tmp_left_empty_;
};

std::unique_ptr<TempDir> CalibrateRunTest::tmp_;
std::unique_ptr<TempDir> CalibrateRunTest::reports_;
std::unique_ptr<HandModel> CalibrateRunTest::truth_;
std::unique_ptr<CalibRun> CalibrateRunTest::right_;
std::unique_ptr<CalibRun> CalibrateRunTest::left_;
bool CalibrateRunTest::tmp_left_empty_ = false;

TEST_F(CalibrateRunTest, RightHandFitsTheSyntheticHand) {
  ASSERT_TRUE(right_->result.has_value()) << right_->result.error().message() << "\n" << right_->log;
  EXPECT_GE(right_->code, 1);
  EXPECT_LE(right_->code, 6);
  const CalibrationQuality& q = right().quality;
  EXPECT_EQ(q.grade, "A") << right_->log;
  EXPECT_LT(q.mean_pos_rms_mm, 1.0);
  EXPECT_EQ(q.hyperext_total, 0U);
  ASSERT_EQ(q.poses.size(), 6U);
  for (std::size_t p = 0; p < 6; ++p) EXPECT_EQ(q.poses[p].name, required_poses()[p].label);

  const HandModel start =
      algo::hand_json::to_hand_model(*algo::hand_json::read_skeleton(algo::hand_json::kSecondSkeletonJson));
  const HandModel fitted = model_of(right().tx_base_urdf_xml, start);
  double start_off = 0.0;
  double fitted_off = 0.0;
  for (std::size_t k = 0; k < 5; ++k) {
    start_off += (start.finger(k).bones - truth_->finger(k).bones).norm();
    fitted_off += (fitted.finger(k).bones - truth_->finger(k).bones).norm();
  }
  EXPECT_LT(fitted_off, start_off / 2.0) << "bones off by " << fitted_off << " mm, " << start_off
                                         << " mm at the start";

  // The fixed bases keep the document's x and z; every value within its bound.
  for (std::size_t k = 0; k < 5; ++k) {
    const algo::FingerParams& p = fitted.finger(k);
    EXPECT_NEAR(p.meta_pos.x(), start.finger(k).meta_pos.x(), 1e-6);
    EXPECT_NEAR(p.meta_pos.z(), start.finger(k).meta_pos.z(), 1e-6);
    for (int s = 0; s < 3; ++s) {
      EXPECT_GE(p.bones[s], 1.0);
      EXPECT_LE(p.bones[s], 200.0);
    }
    const Vec3 lo = k == 0 ? Vec3(-10.0, -20.0, 0.0) : Vec3(-5.0, -10.0, 10.0);
    const Vec3 hi = k == 0 ? Vec3(10.0, 0.0, 30.0) : Vec3(5.0, 0.0, 20.0);
    const double rot = (k == 0 ? 30.0 : 15.0) * std::numbers::pi / 180.0 + 1e-9;
    for (int i = 0; i < 3; ++i) {
      const double c = right().coil_offsets[3 * k + static_cast<std::size_t>(i)];
      EXPECT_NEAR(c, p.emf_rx_pos[i], 1e-6);
      EXPECT_GE(c, lo[i] - 1e-9) << k << " " << i;
      EXPECT_LE(c, hi[i] + 1e-9) << k << " " << i;
      EXPECT_LE(std::fabs(p.emf_rx_rpy[i]), rot) << k << " " << i;
    }
  }
  EXPECT_NEAR(fitted.finger(1).meta_pos.x(), 29.434, 1e-6);

  // The forms of the two texts.
  EXPECT_NE(right().urdf_xml().find("<robot name=\"right_hand\">"), std::string::npos);
  EXPECT_EQ(root_link(right().urdf_xml()), "wrist");
  EXPECT_EQ(root_link(right().tx_base_urdf_xml), "emf_tx");

  // Progress lines.
  const std::string& log = right_->log;
  EXPECT_NE(log.find("[INFO] transform_poses: all 600 quaternions are unit"), std::string::npos);
  EXPECT_NE(log.find("[optimize] fixed projection: full dims=187, optimized dims=177, fixed "
                     "dims=10\n"),
            std::string::npos);
  EXPECT_NE(log.find("[optimize] eval #0, cost = "), std::string::npos);
  EXPECT_TRUE(std::regex_search(
      log, std::regex("\\[optimize\\] done: \\d+ evals in \\d+\\.\\d\\ds, final cost = "
                      "\\d+\\.\\d{4}\n")))
      << log;
  EXPECT_EQ(log.find("NLopt finished"), std::string::npos) << log;
}

TEST_F(CalibrateRunTest, LeftHandIsTheMirrorImage) {
  ASSERT_TRUE(right_->result.has_value());
  ASSERT_TRUE(left_->result.has_value()) << left_->result.error().message() << "\n" << left_->log;
  const std::array<double, 6> sign{1, -1, 1, -1, 1, -1};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_NEAR(left().emf_base[i], sign[i] * right().emf_base[i], i < 3 ? 0.01 : 0.001) << i;
  }
  for (std::size_t i = 0; i < 15; ++i) {
    EXPECT_NEAR(left().coil_offsets[i], (i % 3 == 1 ? -1.0 : 1.0) * right().coil_offsets[i], 0.01)
        << i;
  }
  EXPECT_EQ(left().quality.grade, "A");
  for (const std::string* text : {&left().wrist_urdf_xml, &left().tx_base_urdf_xml}) {
    EXPECT_NE(text->find("<robot name=\"left_hand\">"), std::string::npos);
    EXPECT_EQ(text->find("right_hand"), std::string::npos);
  }
  EXPECT_EQ(root_link(left().urdf_xml()), "wrist");

  // The IK API takes the left text as a left hand, the right one as a right.
  const algo::JointLimits defaults = algo::joint_limits::default_limits();
  auto left_solver = IkApiSolver::from_urdf_str(left().urdf_xml());
  ASSERT_TRUE(left_solver.has_value()) << left_solver.error().message();
  EXPECT_EQ(left_solver->solver(0).limits(), algo::mirror::mirror_joint_limits(defaults));
  auto right_solver = IkApiSolver::from_urdf_str(right().urdf_xml());
  ASSERT_TRUE(right_solver.has_value());
  EXPECT_EQ(right_solver->solver(0).limits(), defaults);
}

TEST_F(CalibrateRunTest, NothingLeftInTheTemporaryDirectory) { EXPECT_TRUE(tmp_left_empty_); }

TEST_F(CalibrateRunTest, OneReportPerRun) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(reports_->path())) files.push_back(e.path());
  ASSERT_EQ(files.size(), 2U);
  std::sort(files.begin(), files.end());
  const std::regex name("(left|right)_\\d{4}-\\d{2}-\\d{2}-\\d{6}\\.md");
  const char* hands[] = {"left", "right"};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(files[i].string());
    EXPECT_TRUE(std::regex_match(files[i].filename().string(), name));
    EXPECT_TRUE(files[i].filename().string().starts_with(hands[i]));
    std::ifstream in(files[i]);
    std::stringstream text;
    text << in.rdbuf();
    const std::string report = text.str();
    const char* sections[] = {"# 基础矫正报告\n", "## Section 1: Weights & 适用关系\n",
                              "## Section 2: Per-Pose Residual & Weighted Cost\n",
                              "## Section 3: IK Report (用 IkApiSolver 跑各标定 pose)\n",
                              "## Section 4: HandModel 决策变量优化前后对比 (61 维)\n"};
    std::size_t at = 0;
    for (const char* s : sections) {
      const std::size_t found = report.find(s, at);
      ASSERT_NE(found, std::string::npos) << s;
      at = found;
    }
    EXPECT_NE(report.find(std::string("| Hand | `") + hands[i] + "` |"), std::string::npos);
    EXPECT_EQ(report.find("IK 子流程失败"), std::string::npos);
    // Six poses in the IK section, 61 rows in Section 4.
    const std::string ik = report.substr(report.find("## Section 3"), at - report.find("## Section 3"));
    std::size_t poses = 0;
    for (std::size_t p = ik.find("### Pose: "); p != std::string::npos; p = ik.find("### Pose: ", p + 1)) {
      ++poses;
    }
    EXPECT_EQ(poses, 6U);
    const std::string model = report.substr(at);
    std::size_t rows = 0;
    for (std::size_t p = model.find("\n| `"); p != std::string::npos; p = model.find("\n| `", p + 1)) {
      ++rows;
    }
    EXPECT_EQ(rows, 61U);
  }
  EXPECT_NE(right_->log.find("[telvar] basic report written: " + files[1].string() + "\n"),
            std::string::npos);
}

}  // namespace
}  // namespace kivo::telvar::api
