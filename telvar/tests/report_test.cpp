/*
 * Tests the calibration report in two halves, rendering and collection. Rendering is checked
 * against a complete expected Markdown text made from a small report filled in by hand. Collection
 * runs on a synthetic hand with known coil errors and checks row labels, shares, totals and the
 * replay of the poses through the inverse kinematics solver. The replay result is either a list of
 * rows or an error text, and both forms are followed through to the rendered output.
 */
#include "telvar/api/calibration_report.hpp"

#include <fstream>
#include <sstream>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/support.hpp"
#include "telvar/algo/hand_model_json.hpp"
#include "telvar/api/calibrate.hpp"
#include "telvar/api/urdf_edit.hpp"
#include "telvar/api/urdf_mirror.hpp"
#include "telvar/api/urdf_template.hpp"
#include "telvar/tests/calib_recording.hpp"

namespace kivo::telvar::report {
namespace {

using algo::HandModel;
using algo::cost::CalibPose;

// Ends each entry with a newline, so an empty string becomes a blank line. Adjacent literals with
// no comma between them are joined by the language and form one line, which is how the long table
// rows are split.
std::string lines(std::initializer_list<const char*> text) {
  std::string out;
  for (const char* l : text) {
    out += l;
    out += '\n';
  }
  return out;
}

// A report with one row of each table, written by hand.
BenchReport hand_built_report() {
  BenchReport r;
  r.timestamp = "2026-07-21 14:25:30";
  // The two units exercise both formats: a sigma in rad is also printed in degrees, 0.05 as 2.9°.
  // The weight column is 1 / sigma^2, here 1 and 400.
  r.weights = {{"sigma_emf_pos", "mm", "EMF 线圈位置（per-pose × 5 指）", 1.0},
               {"sigma_orientation", "rad", "palmFlat：tip Z 轴指向 +Z", 0.05}};
  r.legacy = false;
  // The figures agree with each other: 2.25 of the pose total 3.0 is 75%, and the finger's 2.25 +
  // 0.0398 = 2.2898 is about 76.3% of it.
  r.poses = {{"palmFlat",
              {{"FK pos (5 指 L2: √Σ‖dp‖²)", "1.50 mm", 2.25, 75.0},
               {"hyperextension", "0.00°", 0.0, 0.0}},
              {{"thumb", 1.5, 2.0, 2.25, 0.0398, 76.32}},
              3.0}};
  r.globals = {{"skeleton_ratio", 1.0}};
  // The pose's 3.0 plus the global 1.0, which the summary table shows as 75.0% and 25.0%.
  r.grand_total = 4.0;
  IkPoseRow ik;
  ik.name = "palmFlat";
  const char* names[] = {"thumb", "index", "middle", "ring", "pinky"};
  for (std::size_t f = 0; f < 5; ++f) {
    // The thumb's 0.04 and -0.04 both round to zero at one decimal but keep their sign, giving
    // +0.0 and -0.0. The middle finger alone is flagged, so both states of the hyperextension
    // column appear.
    ik.fingers[f] = {f == 0 ? std::vector<double>{90.0, -3.5, 0.0, 0.04, -0.04}
                            : std::vector<double>{1.0, 2.0, 3.0, 4.0},
                     names[f], 0.9, 0.5, 1.25, f == 2};
  }
  ik.avg_confidence = 0.9;
  ik.min_confidence = 0.9;
  ik.min_confidence_finger = "thumb";
  ik.avg_pos_err_mm = 0.5;
  ik.avg_rot_err_deg = 1.25;
  r.ik = std::vector<IkPoseRow>{ik};
  r.hand = "left";
  // One row without change and one that falls from 0.1 to 0.05, so the difference column shows
  // both +0.0000 and -0.0500.
  r.model_rows = {{"emf_tx_pos.x", "mm", 1.0, 1.0}, {"emf_tx_rpy.roll", "rad", 0.1, 0.05}};

  return r;
}

// What render_report makes of hand_built_report().
const std::string kHandBuiltReport = lines({
    "# 基础矫正报告",
    "",
    "| 字段 | 值 |",
    "|------|------|",
    "| Hand | `left` |",
    "| Timestamp | 2026-07-21 14:25:30 |",
    "",
    "## Section 1: Weights & 适用关系",
    "",
    "### σ 值表（2 项）",
    "",
    "| 字段名 | 单位 | σ 值 | 1/σ² | 用途 |",
    "|--------|------|------|------|------|",
    "| `sigma_emf_pos` | mm | 1.0000 | 1.0000 | EMF 线圈位置（per-pose × 5 指） |",
    "| `sigma_orientation` | rad | 0.0500 (2.9°) | 400.0000 | palmFlat：tip Z 轴指向 +Z |",
    "",
    "### Cost 配置开关",
    "",
    "| 字段名 | 当前值 | 含义 |",
    "|--------|--------|------|",
    "| `enable_legacy_skeleton_meta_ratio` | `false` | 是否恢复旧的 meta_pos.x/z ÷ "
    "finger_length 比例项；默认关闭时 skeleton_ratio 为 20 维 |",
    "",
    "### Pose × Cost 适用关系矩阵",
    "",
    "| Cost 项 | palmFlat | pinchLoop_* | tableTop |",
    "|---------|:--------:|:-----------:|:--------:|",
    "| FK pos / rot | ✅ | ✅ | ✅ |",
    "| theta_ref penalty (ref = zeros) | ✅ | ❌ | ❌ |",
    "| coplanar (tip y 离 XZ 面) | ✅ | ❌ | ❌ |",
    "| orientation (tip Z 偏离) | ✅ | ❌ | ❌ |",
    "| mcp_x_zero (PIP.x 对齐 meta.x) | ✅ | ❌ | ✅ |",
    "| pinch_contact (tip-to-tip 距离) | ❌ | ✅ | ❌ |",
    "| tabletop_theta ([+90°,0,0,0] 拉) | ❌ | ❌ | ✅ |",
    "| hyperextension (反弓) | ✅ | ✅ | ✅ |",
    "",
    "### 全局 cost 项（与 pose 无关）",
    "",
    "| Cost 名 | σ 字段 | 涉及参数 |",
    "|---------|--------|----------|",
    "| emf_rx_range (四指 RX pos+rot 正则) | `sigma_rx_pos / sigma_rx_rot` | "
    "fingers[1..5].emf_rx_pos / emf_rx_rpy |",
    "| emf_base_ratio (base→MCP/wrist 比率) | `sigma_emf_base_ratio` | emf_tx + meta_pos |",
    "| emf_base_abs (base→MCP/wrist 距离) | `sigma_emf_base_abs` | emf_tx + meta_pos |",
    "| emf_base_lateral (base.x 对称) | `sigma_emf_base_lateral` | emf_tx_pos.x + 4 指 meta.x |",
    "| emf_base_wrist (base→wrist XZ 距离) | `sigma_emf_base_wrist` | emf_tx_pos |",
    "| emf_tx_rpy 拉向 0 (整体) | `sigma_emf_tx_rpy` | emf_tx_rpy.{roll,pitch,yaw} |",
    "| emf_tx_pos.x 紧拉到 base | `sigma_emf_tx_pos_x` | emf_tx_pos.x |",
    "| emf_tx_pitch 紧拉到 base | `sigma_emf_tx_pitch` | emf_tx_rpy.pitch |",
    "| skeleton_ratio (默认 20 维比例正则) | `sigma_skeleton_ratio` | 全部 bones；legacy "
    "开关开启后包含 meta_pos.x/z（5 指） |",
    "",
    "## Section 2: Per-Pose Residual & Weighted Cost",
    "",
    "> 公式：加权 cost = (原始 residual)² / σ²；占比 = 该项加权 cost / 该 pose 总加权 cost。",
    "",
    "### Pose: `palmFlat`",
    "",
    "**表 A：各 cost 项**",
    "",
    "| Cost 项 | 原始 residual | 加权 cost | 占比 |",
    "|---------|--------------|----------|------|",
    "| FK pos (5 指 L2: √Σ‖dp‖²) | 1.50 mm | 2.2500 | 75.0% |",
    "| hyperextension | 0.00° | 0.0000 | 0.0% |",
    "| **该 pose 合计** | — | **3.0000** | **100.0%** |",
    "",
    "**表 B：FK pos / rot 按手指展开**",
    "",
    "| Finger | pos_err mm | rot_err deg | 该指加权 cost (pos / rot / sum) | 占该 pose FK 加权 "
    "cost % |",
    "|--------|-----------|-------------|--------------------------------|-------------------"
    "-----|",
    "| thumb | 1.50 | 2.00 | 2.2500 / 0.0398 / 2.2898 | 76.3% |",
    "",
    "### 全局汇总",
    "",
    "| 项 | 加权 cost | 占总 cost % |",
    "|----|----------|------------|",
    "| pose: `palmFlat` | 3.0000 | 75.0% |",
    "| global: skeleton_ratio | 1.0000 | 25.0% |",
    "| **总和** | **4.0000** | **100.0%** |",
    "",
    "## Section 3: IK Report (用 IkApiSolver 跑各标定 pose)",
    "",
    "### Pose: `palmFlat`",
    "",
    "| Finger | confidence [0,1] | IK pos_err mm | IK rot_err deg | hyperext | theta (deg) |",
    "|--------|-----------------|--------------|---------------|----------|-------------|",
    "| thumb | 0.900 | 0.50 | 1.25 | — | [+90.0, -3.5, +0.0, +0.0, -0.0] |",
    "| index | 0.900 | 0.50 | 1.25 | — | [+1.0, +2.0, +3.0, +4.0] |",
    "| middle | 0.900 | 0.50 | 1.25 | yes | [+1.0, +2.0, +3.0, +4.0] |",
    "| ring | 0.900 | 0.50 | 1.25 | — | [+1.0, +2.0, +3.0, +4.0] |",
    "| pinky | 0.900 | 0.50 | 1.25 | — | [+1.0, +2.0, +3.0, +4.0] |",
    "",
    "**汇总**：avg_conf = 0.900，min_conf = 0.900（`thumb`），avg_pos = 0.50 mm，avg_rot = 1.25°",
    "",
    "## Section 4: HandModel 决策变量优化前后对比 (61 维)",
    "",
    "> 顺序对齐 `HandModel::to_vec()` 内存布局：emf_tx (6) + 5 finger × 11。",
    "> 单位：mm 用于位置 / 骨长，rad 用于旋转。`Δ = opt - init`。",
    "",
    "| 字段名 | 单位 | init | opt | Δ |",
    "|--------|------|------|-----|---|",
    "| `emf_tx_pos.x` | mm | 1.0000 | 1.0000 | +0.0000 |",
    "| `emf_tx_rpy.roll` | rad | 0.1000 | 0.0500 | -0.0500 |",
    "",
});

// `got` equals `want`, compared line by line so that a difference names its line.
void expect_same_lines(const std::string& got, const std::string& want) {
  // Reading by line hides whether the last line ends in a newline, so a caller that cares about it
  // has to compare the whole strings as well.
  std::istringstream a(got);
  std::istringstream b(want);
  std::string la;
  std::string lb;
  int n = 0;
  while (std::getline(b, lb)) {
    ++n;
    // Stops at the first missing line. A fatal assertion leaves this helper only, and the calling
    // test carries on.
    ASSERT_TRUE(std::getline(a, la)) << "missing line " << n << ": " << lb;
    EXPECT_EQ(la, lb) << "line " << n;
  }
  EXPECT_FALSE(std::getline(a, la)) << "extra line: " << la;
}

TEST(BenchReport, RenderHandBuiltReport) {
  BenchReport r = hand_built_report();
  const std::string want = kHandBuiltReport;
  const std::string got = render_report(r);
  expect_same_lines(got, want);
  // Also catches a missing final newline, which the comparison by line cannot see.
  EXPECT_EQ(got, want);

  // Assigning a string switches the result from rows to an error. Section 3 then holds the message
  // in place of its tables, and Section 4 has to follow directly.
  r.ik = std::string("IkApiSolver::from_urdf_str 失败: URDF format error: x");
  const std::string failed = render_report(r);
  EXPECT_NE(failed.find("## Section 3: IK Report (用 IkApiSolver 跑各标定 pose)\n\n> **错误**：IK "
                        "子流程失败 —— IkApiSolver::from_urdf_str 失败: URDF format error: x\n\n"
                        "## Section 4"),
            std::string::npos);
}

// Collection over a small calibrated-looking setup: the synthetic hand as
// the optimised model, the second document as the initial one.
class CollectTest : public ::testing::Test {
 protected:
  // The steps build on each other: the angles come from the true hand, the observations from both,
  // and the wrist-based URDF from the tx-based one.
  void SetUp() override {
    initial_ = algo::hand_json::to_hand_model(
        *algo::hand_json::read_skeleton(algo::hand_json::kSecondSkeletonJson));
    truth_ = fixture::calibration_truth();
    thetas_ = fixture::calibration_angles(truth_);
    for (std::size_t p = 0; p < 6; ++p) {
      CalibPose pose;
      pose.name = required_poses()[p].label;
      for (std::size_t k = 0; k < 5; ++k) {
        algo::FingerObservation o =
            algo::finger_fk(truth_, k, algo::theta_slice(k, thetas_[p])).frames[5];
        // The shift grows from 0 for the thumb to 2.0 for the pinky. It keeps the forward
        // kinematics cost above zero, without which the share sums checked below could not reach
        // 100%.
        o.position.x() += 0.5 * static_cast<double>(k);  // some coil error
        pose.observations.push_back(o);
      }
      if (p == 0) pose.theta_ref = std::vector<double>(21, 0.0);
      poses_.push_back(std::move(pose));
    }
    tx_ = *api::patch_urdf_template(truth_);
    wrist_ = *api::reroot_to_wrist_base(tx_);
    tx_path_ = (dir_.path() / "tx.urdf").string();
    // The temporary stream is destroyed at the end of this statement, so the file is closed and
    // complete before a test passes its path on.
    std::ofstream(tx_path_) << tx_;
  }

  // The tests vary just the final URDF: the wrist-based right hand, its mirror image, or the
  // tx-based text that the replay refuses. The second skeleton is the model before optimisation
  // and the true hand the one after.
  ReportInputs inputs(std::string_view final_urdf) const {
    return {initial_, truth_, poses_, thetas_, api::kCalibrationWeightsDefault, limits_,
            final_urdf, tx_path_};
  }

  kivo::testing::TempDir dir_;
  HandModel initial_;
  HandModel truth_;
  std::vector<std::vector<double>> thetas_;
  std::vector<CalibPose> poses_;
  algo::JointLimits limits_ = algo::joint_limits::default_limits();
  std::string tx_;
  std::string wrist_;
  std::string tx_path_;
};

std::vector<std::string> labels(const PoseReport& p) {
  std::vector<std::string> out;
  for (const CostRow& r : p.table_a) out.push_back(r.label);
  return out;
}

TEST_F(CollectTest, SixStandardPoses) {
  const BenchReport r = collect_report(inputs(wrist_));
  EXPECT_EQ(r.hand, "right");
  EXPECT_EQ(r.weights.size(), 19U);
  EXPECT_EQ(r.weights[1].unit, "rad");
  EXPECT_EQ(r.weights[7].unit, "ratio");
  ASSERT_EQ(r.poses.size(), 6U);
  const std::string fk_pos = "FK pos (5 指 L2: √Σ‖dp‖²)";
  const std::string fk_rot = "FK rot (5 指 L2: √Σ‖dr‖²)";
  // Row order is part of the check. This pose has a theta_ref and therefore a deviation row, which
  // the other five poses lack.
  EXPECT_EQ(labels(r.poses[0]),
            (std::vector<std::string>{fk_pos, fk_rot, "theta_ref deviation", "hyperextension",
                                      "coplanar (palmFlat)", "orientation (palmFlat)",
                                      "mcp_x_zero (palmFlat / tableTop)"}));
  for (std::size_t p = 1; p <= 4; ++p) {
    std::vector<std::string> want{fk_pos, fk_rot, "hyperextension"};
    // A pinch pose may have three or four rows, but a fourth one has to be pinch_contact. More or
    // fewer rows fail the comparison.
    if (r.poses[p].table_a.size() == 4) want.push_back("pinch_contact (pinchLoop_*)");
    EXPECT_EQ(labels(r.poses[p]), want) << p;
  }
  EXPECT_EQ(labels(r.poses[5]),
            (std::vector<std::string>{fk_pos, fk_rot, "hyperextension",
                                      "mcp_x_zero (palmFlat / tableTop)",
                                      "tabletop_theta (tableTop)"}));
  // Hyperextension is written even at zero; shares add up with the total.
  const CostRow& hyper = r.poses[0].table_a[3];
  EXPECT_EQ(hyper.raw, "0.00°");
  EXPECT_EQ(hyper.weighted, 0.0);
  for (const PoseReport& p : r.poses) {
    double sum = 0.0;
    // Shares in the first table are relative to the pose total, those in the second to the pose's
    // forward kinematics cost alone. That is why each table adds up to 100 separately.
    for (const CostRow& c : p.table_a) sum += c.share;
    EXPECT_NEAR(sum, 100.0, 1e-9) << p.name;
    ASSERT_EQ(p.table_b.size(), 5U);
    double fk = 0.0;
    for (const FingerCostRow& b : p.table_b) fk += b.share;
    EXPECT_NEAR(fk, 100.0, 1e-6) << p.name;
  }
  EXPECT_EQ(r.globals.size(), 9U);
  EXPECT_EQ(r.globals.back().name, "skeleton_ratio");
  // Poses and global terms are added up again independently. The comparison allows a few units in
  // the last place for rounding.
  double grand = 0.0;
  for (const PoseReport& p : r.poses) grand += p.total;
  for (const GlobalCostRow& g : r.globals) grand += g.value;
  EXPECT_DOUBLE_EQ(r.grand_total, grand);
  // Has to hold before std::get, which throws when the variant holds the error text.
  ASSERT_TRUE(std::holds_alternative<std::vector<IkPoseRow>>(r.ik));
  EXPECT_EQ(std::get<std::vector<IkPoseRow>>(r.ik).size(), 6U);
  ASSERT_EQ(r.model_rows.size(), 61U);
  // Six tx values come first, then 11 per finger, so the thumb starts at 6 and the pinky's last
  // value is 6 + 4 * 11 + 10 = 60.
  EXPECT_EQ(r.model_rows[6].name, "thumb.meta_pos.x");
  EXPECT_EQ(r.model_rows[60].name, "pinky.emf_rx_rpy.yaw");
  EXPECT_EQ(r.model_rows[6].initial, r.model_rows[6].optimised);
}

TEST_F(CollectTest, LeftHandAndFailures) {
  // Mirrors the wrist-based URDF of the same hand, so the left and right reports differ by side
  // alone and can be compared with each other.
  auto left = api::mirror::mirror_urdf_y(wrist_);
  ASSERT_TRUE(left.has_value());
  const BenchReport r = collect_report(inputs(*left));
  EXPECT_EQ(r.hand, "left");
  ASSERT_TRUE(std::holds_alternative<std::vector<IkPoseRow>>(r.ik));
  // The replay runs on mirrored observations and limits: flexion turns the
  // other way on a left hand, and the fit is as close as on the right.
  const BenchReport right = collect_report(inputs(wrist_));
  const auto& l = std::get<std::vector<IkPoseRow>>(r.ik);
  const auto& rr = std::get<std::vector<IkPoseRow>>(right.ik);
  // Derived from the right-hand limits that both reports receive; the left-hand replay has to stay
  // inside the mirrored ranges.
  const algo::JointLimits mirrored = algo::mirror::mirror_joint_limits(limits_);
  double left_err = 0.0;
  double right_err = 0.0;
  for (std::size_t p = 0; p < 6; ++p) {
    for (std::size_t f = 0; f < 5; ++f) {
      for (std::size_t j = 0; j < l[p].fingers[f].theta_deg.size(); ++j) {
        // The report stores degrees while the limits are in radians. The slack of 1e-9 absorbs the
        // rounding of the conversion for an angle lying on a limit.
        const double rad = l[p].fingers[f].theta_deg[j] * std::numbers::pi / 180.0;
        EXPECT_GE(rad, mirrored[f][j].lower - 1e-9) << p << " " << f << " " << j;
        EXPECT_LE(rad, mirrored[f][j].upper + 1e-9) << p << " " << f << " " << j;
      }
    }
    left_err += l[p].avg_pos_err_mm;
    right_err += rr[p].avg_pos_err_mm;
  }
  // tableTop's fingers bend forwards on both hands.
  EXPECT_LT(l[5].fingers[1].theta_deg[0], -45.0);
  EXPECT_GT(rr[5].fingers[1].theta_deg[0], 45.0);
  // Both sums run over six poses, so the constant allows 1 mm per pose on top of the factor of
  // two. Without it a nearly perfect right hand would leave the left no room: a right sum of 3 mm
  // permits 12 mm.
  EXPECT_LT(left_err, 2.0 * right_err + 6.0);

  // A solver that cannot be built from the text ends the replay.
  const BenchReport broken = collect_report(inputs(tx_));
  ASSERT_TRUE(std::holds_alternative<std::string>(broken.ik));
  EXPECT_TRUE(std::get<std::string>(broken.ik).starts_with(
      "IkApiSolver::from_urdf_str 失败: URDF format error: expected wrist-base URDF"));
  // The collected error has to reach the reader through the renderer too, not just sit in the
  // report structure.
  const std::string text = render_report(broken);
  EXPECT_NE(text.find("## Section 3: IK Report (用 IkApiSolver 跑各标定 pose)\n\n> **错误**：IK "
                      "子流程失败 —— IkApiSolver::from_urdf_str 失败: "),
            std::string::npos);

  // A pose with nothing to pay: every share 0.0%.
  std::vector<CalibPose> exact(1);
  // A name that matches no standard pose brings in no pose-specific terms, and theta_ref stays
  // unset.
  exact[0].name = "anything";
  std::vector<std::vector<double>> angles{thetas_[1]};
  for (std::size_t k = 0; k < 5; ++k) {
    // These observations come straight from the angles passed in, without the shift used in SetUp,
    // so the residuals are exactly zero.
    exact[0].observations.push_back(
        algo::finger_fk(truth_, k, algo::theta_slice(k, angles[0])).frames[5]);
  }
  ReportInputs in = inputs(wrist_);
  // Poses and angles are replaced together, because angles[p] belongs to poses[p] and both lists
  // need the same length.
  in.poses = exact;
  in.thetas = angles;
  const BenchReport zero = collect_report(in);
  ASSERT_EQ(zero.poses.size(), 1U);
  EXPECT_EQ(zero.poses[0].total, 0.0);
  // Dividing a zero cost by a zero total would give NaN, and NaN fails this equality. The share
  // therefore has to be set to 0 when the total is 0, in both tables.
  for (const CostRow& c : zero.poses[0].table_a) EXPECT_EQ(c.share, 0.0) << c.label;
  ASSERT_EQ(zero.poses[0].table_b.size(), 5U);
  for (const FingerCostRow& b : zero.poses[0].table_b) EXPECT_EQ(b.share, 0.0) << b.finger;
}

}  // namespace
}  // namespace kivo::telvar::report
