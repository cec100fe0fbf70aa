/*
 * Builds a Markdown report on a finished calibration and writes it to a directory. collect_report
 * recomputes the weighted costs of each pose and of the model, replays the poses through the IK
 * solver and pairs the model values before and after optimisation. render_report then turns that
 * BenchReport into text, section by section, without further measurement. write_report joins the
 * two and names the file after the hand and the time. A failed replay becomes text inside the
 * report, while file errors go to stderr.
 */
#include "telvar/api/calibration_report.hpp"

#include <cmath>
#include <ctime>
#include <filesystem>
#include <numbers>
#include <optional>

#include <Eigen/SVD>
#include <fmt/core.h>

#include "base/atomic_file.hpp"
#include "base/num_text.hpp"
#include "base/text.hpp"
#include "telvar/algo/evaluate.hpp"
#include "telvar/api/solve_ik.hpp"
#include "telvar/api/temp_file.hpp"
#include "telvar/api/urdf_edit.hpp"
#include "telvar/internal_error.hpp"
#include "telvar/stderr_line.hpp"

namespace kivo::telvar::report {

namespace {

using algo::HandModel;
using algo::Vec3;
using base::num::fixed;
using base::num::fixed_signed;
using namespace algo::cost;

constexpr double kDegrees = 180.0 / std::numbers::pi;

double sq(double v) { return v * v; }

// Produces local time in a fixed 19-character form, well within the buffer. write_report derives
// the file name from this same text, so a change of format changes the name too.
std::string local_timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

// Copies the sigmas into table rows in display order. The unit text matters beyond display:
// render_weights adds a value in degrees when it equals "rad".
std::vector<WeightRow> weight_rows(const CostWeights& w) {
  return {
      {"sigma_emf_pos", "mm", "EMF 线圈位置（per-pose × 5 指）", w.sigma_emf_pos},
      {"sigma_emf_rot", "rad", "EMF 线圈旋转（per-pose × 5 指）", w.sigma_emf_rot},
      {"sigma_coplanar", "mm", "palmFlat：tip y 离 XZ 平面", w.sigma_coplanar},
      {"sigma_orientation", "rad", "palmFlat：tip Z 轴指向 +Z", w.sigma_orientation},
      {"sigma_contact", "mm", "pinchLoop_*：拇指 tip 到目标指 tip 距离", w.sigma_contact},
      {"sigma_theta_ref", "rad", "palmFlat：theta_ref（ref=zeros）", w.sigma_theta_ref},
      {"sigma_tabletop_theta", "rad", "tableTop：四指 [+90°,0,0,0] 紧拉", w.sigma_tabletop_theta},
      {"sigma_skeleton_ratio", "ratio",
       "默认 20 维 skeleton 比例正则；legacy meta ratio 开启后 30 维（全局）",
       w.sigma_skeleton_ratio},
      {"sigma_hyperext", "rad", "屈伸关节反弓容忍（每 pose）", w.sigma_hyperext},
      {"sigma_rx_pos", "mm", "四指 emf_rx_pos 正则（全局）", w.sigma_rx_pos},
      {"sigma_rx_rot", "rad", "四指 emf_rx_rpy 正则（全局）", w.sigma_rx_rot},
      {"sigma_emf_base_ratio", "mm", "EMF base→MCP/wrist XZ 比率（全局）", w.sigma_emf_base_ratio},
      {"sigma_emf_base_abs", "mm", "EMF base→MCP/wrist 绝对距离（全局）", w.sigma_emf_base_abs},
      {"sigma_emf_base_lateral", "mm", "base.x vs 四指 MCP x 中心（全局）",
       w.sigma_emf_base_lateral},
      {"sigma_emf_base_wrist", "mm", "base→wrist XZ 绝对距离（全局）", w.sigma_emf_base_wrist},
      {"sigma_emf_tx_rpy", "rad", "emf_tx_rpy 整体拉向 0（全局）", w.sigma_emf_tx_rpy},
      {"sigma_emf_tx_pos_x", "mm", "emf_tx_pos.x 紧拉到 base（全局）", w.sigma_emf_tx_pos_x},
      {"sigma_emf_tx_pitch", "rad", "emf_tx_rpy.pitch 紧拉到 base（全局）", w.sigma_emf_tx_pitch},
      {"sigma_mcp_x_zero", "mm", "palmFlat / tableTop：四指 PIP.x 对齐 meta.x", w.sigma_mcp_x_zero},
  };
}

// Pairs names with the entries of to_vec() by position alone. There are 6 transmitter names and 5
// * (8 + 3) finger names, 61 in all. If the vector's layout changes, this list must change in the
// same order, or values will appear under the wrong names.
std::vector<ModelRow> model_rows(const HandModel& initial, const HandModel& optimised) {
  std::vector<std::pair<std::string, std::string>> names{
      {"emf_tx_pos.x", "mm"},     {"emf_tx_pos.y", "mm"},      {"emf_tx_pos.z", "mm"},
      {"emf_tx_rpy.roll", "rad"}, {"emf_tx_rpy.pitch", "rad"}, {"emf_tx_rpy.yaw", "rad"}};
  for (const char* f : algo::kFingerNames) {
    for (const char* field : {"meta_pos.x", "meta_pos.z", "bones.proximal", "bones.middle",
                              "bones.distal", "emf_rx_pos.x", "emf_rx_pos.y", "emf_rx_pos.z"}) {
      names.emplace_back(fmt::format("{}.{}", f, field), "mm");
    }
    for (const char* field : {"emf_rx_rpy.roll", "emf_rx_rpy.pitch", "emf_rx_rpy.yaw"}) {
      names.emplace_back(fmt::format("{}.{}", f, field), "rad");
    }
  }
  const algo::ModelVector a = initial.to_vec();
  const algo::ModelVector b = optimised.to_vec();
  std::vector<ModelRow> out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    out.push_back({names[i].first, names[i].second, a[i], b[i]});
  }
  return out;
}

// Recomputes a pose's cost terms at the given theta and splits them into rows. The pose name
// selects the extra terms, so it must be one of the calibration labels. eval may be null, which
// leaves table_b empty.
PoseReport pose_report(const HandModel& model, const CalibPose& pose, std::span<const double> theta,
                       const CostWeights& w, const algo::JointLimits& limits,
                       const algo::PoseEval* eval) {
  // Each weight is 1/sigma squared. With sigma = 2 mm and a squared error sum of 16 mm², the
  // weighted cost is 16 / 4 = 4.
  const double w_pos = 1.0 / sq(w.sigma_emf_pos);
  const double w_rot = 1.0 / sq(w.sigma_emf_rot);
  const double w_theta = 1.0 / sq(w.sigma_theta_ref);
  std::optional<std::span<const double>> ref;
  if (pose.theta_ref) ref = std::span<const double>(*pose.theta_ref);
  const PoseCost pc = pose_cost(model, pose.observations, theta, ref, w);
  const double h = hyperextension_cost(theta, limits, w.sigma_hyperext);
  // Terms that do not apply to this pose stay zero. They then add nothing to the total, and their
  // rows are left out below.
  double c = 0.0, o = 0.0, x = 0.0, p = 0.0, t = 0.0;
  if (pose.name == "palmFlat") {
    c = coplanar_cost(model, theta, w.sigma_coplanar);
    o = orientation_cost(model, theta, w.sigma_orientation);
    x = mcp_x_zero_cost(model, theta, w.sigma_mcp_x_zero);
  } else if (pose.name == "tableTop") {
    t = tabletop_theta_cost(theta, w.sigma_tabletop_theta);
    // A pinch pose names its target finger through its label; a label without a target gets no
    // extra term.
    x = mcp_x_zero_cost(model, theta, w.sigma_mcp_x_zero);
  } else if (const auto target = pinch_target_finger(pose.name)) {
    p = pinch_contact_cost(model, theta, *target, w.sigma_contact);
  }
  const double fk_pos = pc.pos_error_sq * w_pos;
  const double fk_rot = pc.rot_error_sq * w_rot;
  PoseReport out;
  out.name = pose.name;
  out.total = fk_pos + fk_rot + pc.theta_ref_error_sq * w_theta + h + c + o + x + p + t;
  const double total = out.total;
  // The zero check keeps a pose without cost from dividing by zero; its shares are then 0%.
  auto share = [total](double v) { return total > 0.0 ? v / total * 100.0 : 0.0; };
  auto mm = [](double v) { return fixed(v, 2) + " mm"; };
  auto deg = [](double v) { return fixed(v * kDegrees, 2) + "°"; };
  auto row = [&](const char* label, std::string raw, double v) {
    out.table_a.push_back({label, std::move(raw), v, share(v)});
  };
  row("FK pos (5 指 L2: √Σ‖dp‖²)", mm(std::sqrt(pc.pos_error_sq)), fk_pos);
  row("FK rot (5 指 L2: √Σ‖dr‖²)", deg(std::sqrt(pc.rot_error_sq)), fk_rot);
  // This row depends on the pose having a reference and not on the cost, so a perfect match still
  // shows as zero.
  if (pose.theta_ref) {
    row("theta_ref deviation", deg(std::sqrt(pc.theta_ref_error_sq)),
        pc.theta_ref_error_sq * w_theta);
  }
  // The cost function returns a value already divided by sigma squared, so multiplying by sigma
  // squared recovers the raw residual. With h = 4 and sigma = 0.1 rad, sqrt(4 * 0.01) = 0.2 rad,
  // shown as 11.46°. The conditional rows below undo their weights in the same way.
  row("hyperextension", deg(std::sqrt(h * sq(w.sigma_hyperext))), h);
  if (c > 0.0) row("coplanar (palmFlat)", mm(std::sqrt(c * sq(w.sigma_coplanar))), c);
  if (o > 0.0) row("orientation (palmFlat)", deg(std::sqrt(o * sq(w.sigma_orientation))), o);
  if (x > 0.0) {
    row("mcp_x_zero (palmFlat / tableTop)", mm(std::sqrt(x * sq(w.sigma_mcp_x_zero))), x);
  }
  if (p > 0.0) row("pinch_contact (pinchLoop_*)", mm(std::sqrt(p * sq(w.sigma_contact))), p);
  if (t > 0.0) row("tabletop_theta (tableTop)", deg(std::sqrt(t * sq(w.sigma_tabletop_theta))), t);

  if (eval != nullptr) {
    const double fk = fk_pos + fk_rot;
    for (const algo::FingerEval& f : eval->fingers) {
      FingerCostRow r;
      r.finger = f.finger;
      r.pos_err_mm = f.position_error_mm;
      r.rot_err_deg = f.rotation_error_deg;
      r.weighted_pos = sq(f.position_error_mm) * w_pos;
      // The evaluation gives degrees but sigma_emf_rot is in radians, so the error is converted
      // before squaring. For example, 2° becomes about 0.0349 rad.
      r.weighted_rot = sq(f.rotation_error_deg * 0.017453292519943295) * w_rot;
      // The share is relative to the pose's FK cost alone, unlike table A, whose shares are
      // relative to the whole pose total.
      r.share = fk > 0.0 ? (r.weighted_pos + r.weighted_rot) / fk * 100.0 : 0.0;
      out.table_b.push_back(std::move(r));
    }
  }
  return out;
}

// Evaluates the costs that depend on the model and not on a pose. ref is the model the
// optimisation started from, which several terms pull towards. The values are already weighted, so
// collect_report can add them directly to the pose totals.
std::vector<GlobalCostRow> global_rows(const HandModel& opt, const HandModel& ref,
                                       const CostWeights& w) {
  std::vector<GlobalCostRow> out{
      {"emf_rx_range", emf_rx_range_cost(opt, ref, w.sigma_rx_pos, w.sigma_rx_rot)},
      {"emf_base_ratio", emf_base_ratio_cost(opt, w.sigma_emf_base_ratio)},
      {"emf_base_abs", emf_base_abs_cost(opt, w.sigma_emf_base_abs)},
      {"emf_base_lateral", emf_base_lateral_cost(opt, w.sigma_emf_base_lateral)},
      {"emf_base_wrist_abs", emf_base_wrist_cost(opt, w.sigma_emf_base_wrist)},
      {"emf_tx_rpy → 0 (整体)", opt.emf_tx_rpy.squaredNorm() / sq(w.sigma_emf_tx_rpy)},
  };
  // The pull yields an optional, and a row appears only when it holds a value. The number of
  // global rows can therefore differ between reports.
  if (auto v = optional_pull(opt.emf_tx_pos.x(), ref.emf_tx_pos.x(), w.sigma_emf_tx_pos_x)) {
    out.push_back({"emf_tx_pos.x → base", *v});
  }
  if (auto v = optional_pull(opt.emf_tx_rpy.y(), ref.emf_tx_rpy.y(), w.sigma_emf_tx_pitch)) {
    out.push_back({"emf_tx_pitch → base", *v});
  }
  out.push_back(
      {"skeleton_ratio",
       skeleton_ratio_cost(opt, ref, w.enable_legacy_skeleton_meta_ratio, w.sigma_skeleton_ratio)});
  return out;
}

// The nearest rotation of a recorded matrix, as a unit quaternion.
Eigen::Quaterniond nearest_rotation(const algo::Mat3& m) {
  const Eigen::JacobiSVD<algo::Mat3> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
  algo::Mat3 d = algo::Mat3::Identity();
  // If U * V^T is a reflection, the axis of the smallest singular value is flipped to make it a
  // rotation. For diag(1, 1, -1) the determinant is -1, so d(2, 2) becomes -1 and the product has
  // determinant +1. A quaternion could not represent the reflection.
  d(2, 2) = (svd.matrixU() * svd.matrixV().transpose()).determinant() < 0.0 ? -1.0 : 1.0;
  Eigen::Quaterniond q(svd.matrixU() * d * svd.matrixV().transpose());
  q.normalize();
  return q;
}

// Solves each pose with the IK solver built from the final URDF, then measures the resulting
// angles against the same observations. Returns the rows, or a message when the solver, the
// rerooting, the temporary file or the evaluation fails. A pose without five observations throws
// InternalError instead.
std::variant<std::vector<IkPoseRow>, std::string> ik_replay(const ReportInputs& in, bool left) {
  auto solver = api::IkApiSolver::from_urdf_str(in.final_urdf);
  if (!solver) return fmt::format("IkApiSolver::from_urdf_str 失败: {}", solver.error().message());

  // Works on a copy, so mirroring here leaves the caller's poses unchanged.
  std::vector<CalibPose> poses(in.poses.begin(), in.poses.end());
  // The calibration poses are held as a right hand, while the final URDF describes a left one.
  // Mirroring brings the targets back to the side the solver works on.
  if (left) {
    for (CalibPose& p : poses) p.observations = algo::mirror_observations_y(p.observations);
  }
  std::vector<std::vector<double>> thetas;
  std::vector<std::array<double, 5>> confidences;
  for (const CalibPose& pose : poses) {
    // One solver serves all the poses. Resetting it before each solve keeps a pose from starting
    // in the state left by the previous one.
    api::detail::reset_to_rest(*solver);
    if (pose.observations.size() != 5) throw InternalError("expected 5 finger observations");
    std::array<api::FingerPose, 5> targets;
    for (std::size_t f = 0; f < 5; ++f) {
      const algo::FingerObservation& o = pose.observations[f];
      const Eigen::Quaterniond q = nearest_rotation(o.rotation);
      for (int i = 0; i < 3; ++i) {
        // Converts the observations' millimetres to the metres the solver takes, the reverse of
        // the scaling in average_observation: 250 mm becomes 0.25.
        targets[f].position[static_cast<std::size_t>(i)] =
            static_cast<float>(o.position[i] * 0.001);
      }
      // FingerPose stores x, y, z, w, whereas Eigen's four-scalar constructor takes w first;
      // naming each component avoids mixing the orders.
      targets[f].orientation = {static_cast<float>(q.x()), static_cast<float>(q.y()),
                                static_cast<float>(q.z()), static_cast<float>(q.w())};
      targets[f].confidence = 0.0F;
    }
    const api::IkSolution s = solver->solve_poses(targets);
    thetas.emplace_back(s.theta.begin(), s.theta.end());
    confidences.push_back(s.confidence);
  }

  auto tx = api::reroot_to_tx_base(in.final_urdf);
  if (!tx) return fmt::format("reroot_to_tx_base 失败: {}", tx.error().message());
  // The evaluation takes a path and not text, so the rerooted URDF goes through a temporary file.
  // The file object stays in scope until evaluate_poses has returned.
  auto file = api::TempUrdf::write(*tx);
  if (!file) {
    return fmt::format("{} 失败: {}", file.error().context, base::errno_text(file.error().error));
  }
  // The limits must describe the same side as the poses, or the hyperextension check would compare
  // left-hand angles with right-hand ranges.
  const algo::JointLimits limits = left ? algo::mirror::mirror_joint_limits(in.limits) : in.limits;
  auto evals = algo::evaluate_poses(file->path(), in.optimised, poses, thetas, in.weights, limits);
  if (!evals) return evals.error();

  std::vector<IkPoseRow> rows;
  // poses, thetas, confidences and the evaluations share one index, so they must keep the same
  // order and length.
  for (std::size_t p = 0; p < poses.size(); ++p) {
    IkPoseRow row;
    row.name = poses[p].name;
    const algo::PoseEval& e = (*evals)[p];
    // Starts with the first finger and moves only on a strictly lower confidence, so a tie keeps
    // the earlier finger. For 0.9, 0.7, 0.8, 0.7, 1.0 the result is index 1.
    std::size_t min_finger = 0;
    for (std::size_t f = 0; f < 5; ++f) {
      const algo::FingerEval& fe = e.fingers[f];
      IkFingerRow& r = row.fingers[f];
      r.theta_deg = fe.angles_deg;
      r.finger = fe.finger;
      r.confidence = confidences[p][f];
      r.pos_err_mm = fe.position_error_mm;
      r.rot_err_deg = fe.rotation_error_deg;
      // A finger counts as hyperextended as soon as the evaluation lists one joint below its
      // limit.
      r.hyperextended = !fe.below_limit.empty();
      row.avg_confidence += r.confidence;
      row.avg_pos_err_mm += r.pos_err_mm;
      row.avg_rot_err_deg += r.rot_err_deg;
      if (r.confidence < confidences[p][min_finger]) min_finger = f;
    }
    // The averages have been used as running sums over the five fingers up to here.
    row.avg_confidence /= 5.0;
    row.avg_pos_err_mm /= 5.0;
    row.avg_rot_err_deg /= 5.0;
    row.min_confidence = confidences[p][min_finger];
    row.min_confidence_finger = algo::kFingerNames[min_finger];
    rows.push_back(std::move(row));
  }
  return rows;
}

// Fixed-point with `digits` decimals through the shared number texts.
std::string f(double v, int digits) { return fixed(v, digits); }

/// Appends one line of Markdown to the report text.
struct Lines {
  // The string must outlive this object. The call operator can be const because it changes the
  // referenced string and not the reference.
  std::string& out;
  void operator()(std::string_view text = {}) const {
    out += text;
    out += '\n';
  }
};

/// The title and the hand and time table.
void render_title(const BenchReport& r, Lines& line) {
  line("# 基础矫正报告");
  line();
  line("| 字段 | 值 |");
  line("|------|------|");
  line(fmt::format("| Hand | `{}` |", r.hand));
  line(fmt::format("| Timestamp | {} |", r.timestamp));
  line();
}

/// Section 1: the weights, the cost switches and which costs apply to which pose.
void render_weights(const BenchReport& r, Lines& line) {
  line("## Section 1: Weights & 适用关系");
  line();
  // The count in the heading comes from the rows, so adding a weight in weight_rows needs no
  // change here.
  line(fmt::format("### σ 值表（{} 项）", r.weights.size()));
  line();
  line("| 字段名 | 单位 | σ 值 | 1/σ² | 用途 |");
  line("|--------|------|------|------|------|");
  for (const WeightRow& w : r.weights) {
    std::string sigma = f(w.sigma, 4);
    // Angular sigmas also show degrees: 0.1 rad prints as "0.1000 (5.7°)".
    if (w.unit == "rad") sigma += fmt::format(" ({}°)", f(w.sigma * kDegrees, 1));
    line(fmt::format("| `{}` | {} | {} | {} | {} |", w.name, w.unit, sigma, f(1.0 / sq(w.sigma), 4),
                     w.purpose));
  }
  line();
  line("### Cost 配置开关");
  line();
  line("| 字段名 | 当前值 | 含义 |");
  line("|--------|--------|------|");
  line(
      fmt::format("| `enable_legacy_skeleton_meta_ratio` | `{}` | 是否恢复旧的 meta_pos.x/z ÷ "
                  "finger_length 比例项；默认关闭时 skeleton_ratio 为 20 维 |",
                  r.legacy ? "true" : "false"));
  line();
  line("### Pose × Cost 适用关系矩阵");
  line();
  line("| Cost 项 | palmFlat | pinchLoop_* | tableTop |");
  line("|---------|:--------:|:-----------:|:--------:|");
  const char* kYes = "✅";
  const char* kNo = "❌";
  // This table is written by hand and mirrors the branches in pose_report. A term that is added to
  // a pose there, or moved to another, must be changed here too, or the report will contradict its
  // own cost rows.
  const struct {
    const char* cost;
    bool flat, pinch, table;
  } matrix[] = {
      {"FK pos / rot", true, true, true},
      {"theta_ref penalty (ref = zeros)", true, false, false},
      {"coplanar (tip y 离 XZ 面)", true, false, false},
      {"orientation (tip Z 偏离)", true, false, false},
      {"mcp_x_zero (PIP.x 对齐 meta.x)", true, false, true},
      {"pinch_contact (tip-to-tip 距离)", false, true, false},
      {"tabletop_theta ([+90°,0,0,0] 拉)", false, false, true},
      {"hyperextension (反弓)", true, true, true},
  };
  for (const auto& m : matrix) {
    line(fmt::format("| {} | {} | {} | {} |", m.cost, m.flat ? kYes : kNo, m.pinch ? kYes : kNo,
                     m.table ? kYes : kNo));
  }
  line();
  line("### 全局 cost 项（与 pose 无关）");
  line();
  line("| Cost 名 | σ 字段 | 涉及参数 |");
  line("|---------|--------|----------|");
  // Also fixed text: it describes the global terms whether or not global_rows produced a row for
  // each. It has nine entries, matching the six fixed rows, two optional pulls and skeleton_ratio
  // there.
  const std::array<std::array<const char*, 3>, 9> global_table{{
      {"emf_rx_range (四指 RX pos+rot 正则)", "sigma_rx_pos / sigma_rx_rot",
       "fingers[1..5].emf_rx_pos / emf_rx_rpy"},
      {"emf_base_ratio (base→MCP/wrist 比率)", "sigma_emf_base_ratio", "emf_tx + meta_pos"},
      {"emf_base_abs (base→MCP/wrist 距离)", "sigma_emf_base_abs", "emf_tx + meta_pos"},
      {"emf_base_lateral (base.x 对称)", "sigma_emf_base_lateral", "emf_tx_pos.x + 4 指 meta.x"},
      {"emf_base_wrist (base→wrist XZ 距离)", "sigma_emf_base_wrist", "emf_tx_pos"},
      {"emf_tx_rpy 拉向 0 (整体)", "sigma_emf_tx_rpy", "emf_tx_rpy.{roll,pitch,yaw}"},
      {"emf_tx_pos.x 紧拉到 base", "sigma_emf_tx_pos_x", "emf_tx_pos.x"},
      {"emf_tx_pitch 紧拉到 base", "sigma_emf_tx_pitch", "emf_tx_rpy.pitch"},
      {"skeleton_ratio (默认 20 维比例正则)", "sigma_skeleton_ratio",
       "全部 bones；legacy 开关开启后包含 meta_pos.x/z（5 指）"},
  }};
  for (const auto& g : global_table) line(fmt::format("| {} | `{}` | {} |", g[0], g[1], g[2]));
  line();
}

/// Section 2: each pose's residuals and weighted costs, then the totals.
void render_pose_costs(const BenchReport& r, Lines& line) {
  line("## Section 2: Per-Pose Residual & Weighted Cost");
  line();
  line("> 公式：加权 cost = (原始 residual)² / σ²；占比 = 该项加权 cost / 该 pose 总加权 cost。");
  line();
  for (const PoseReport& p : r.poses) {
    line(fmt::format("### Pose: `{}`", p.name));
    line();
    line("**表 A：各 cost 项**");
    line();
    line("| Cost 项 | 原始 residual | 加权 cost | 占比 |");
    line("|---------|--------------|----------|------|");
    for (const CostRow& c : p.table_a) {
      line(fmt::format("| {} | {} | {} | {}% |", c.label, c.raw, f(c.weighted, 4), f(c.share, 1)));
    }
    line(fmt::format("| **该 pose 合计** | — | **{}** | **100.0%** |", f(p.total, 4)));
    line();
    line("**表 B：FK pos / rot 按手指展开**");
    line();
    line(
        "| Finger | pos_err mm | rot_err deg | 该指加权 cost (pos / rot / sum) | 占该 pose FK 加权 "
        "cost % |");
    line(
        "|--------|-----------|-------------|--------------------------------|-----------------"
        "-------|");
    // Prints no rows when the evaluation in collect_report failed; the table header still appears.
    for (const FingerCostRow& b : p.table_b) {
      line(fmt::format("| {} | {} | {} | {} / {} / {} | {}% |", b.finger, f(b.pos_err_mm, 2),
                       f(b.rot_err_deg, 2), f(b.weighted_pos, 4), f(b.weighted_rot, 4),
                       f(b.weighted_pos + b.weighted_rot, 4), f(b.share, 1)));
    }
    line();
  }
  line("### 全局汇总");
  line();
  line("| 项 | 加权 cost | 占总 cost % |");
  line("|----|----------|------------|");
  // Here the base is the grand total, so a pose's percentage differs from the ones in its own
  // table. A pose cost of 2 in a grand total of 8 shows as 25%.
  auto grand_share = [&r](double v) {
    return r.grand_total > 0.0 ? v / r.grand_total * 100.0 : 0.0;
  };
  for (const PoseReport& p : r.poses) {
    line(fmt::format("| pose: `{}` | {} | {}% |", p.name, f(p.total, 4),
                     f(grand_share(p.total), 1)));
  }
  for (const GlobalCostRow& g : r.globals) {
    line(fmt::format("| global: {} | {} | {}% |", g.name, f(g.value, 4),
                     f(grand_share(g.value), 1)));
  }
  line(fmt::format("| **总和** | **{}** | **100.0%** |", f(r.grand_total, 4)));
  line();
}

/// Section 3: the IK replay of every pose, or why it failed.
void render_ik(const BenchReport& r, Lines& line) {
  line("## Section 3: IK Report (用 IkApiSolver 跑各标定 pose)");
  line();
  // The variant holds either the failure text or the rows. A failure takes up this section alone,
  // and the rest of the report is still rendered.
  if (const auto* error = std::get_if<std::string>(&r.ik)) {
    line(fmt::format("> **错误**：IK 子流程失败 —— {}", *error));
    line();
  } else {
    for (const IkPoseRow& p : std::get<std::vector<IkPoseRow>>(r.ik)) {
      line(fmt::format("### Pose: `{}`", p.name));
      line();
      line(
          "| Finger | confidence [0,1] | IK pos_err mm | IK rot_err deg | hyperext | theta (deg) "
          "|");
      line("|--------|-----------------|--------------|---------------|----------|-------------|");
      for (const IkFingerRow& fr : p.fingers) {
        std::string theta;
        for (std::size_t i = 0; i < fr.theta_deg.size(); ++i) {
          if (i > 0) theta += ", ";
          // The sign is always printed, so flexion and extension can be told apart in the list, as
          // in "+12.3, -4.0".
          theta += fixed_signed(fr.theta_deg[i], 1);
        }
        line(fmt::format("| {} | {} | {} | {} | {} | [{}] |", fr.finger, f(fr.confidence, 3),
                         f(fr.pos_err_mm, 2), f(fr.rot_err_deg, 2), fr.hyperextended ? "yes" : "—",
                         theta));
      }
      line();
      line(fmt::format(
          "**汇总**：avg_conf = {}，min_conf = {}（`{}`），avg_pos = {} mm，avg_rot = {}°",
          f(p.avg_confidence, 3), f(p.min_confidence, 3), p.min_confidence_finger,
          f(p.avg_pos_err_mm, 2), f(p.avg_rot_err_deg, 2)));
      line();
    }
  }
}

/// Section 4: the model's decision variables before and after.
void render_model(const BenchReport& r, Lines& line) {
  line("## Section 4: HandModel 决策变量优化前后对比 (61 维)");
  line();
  line("> 顺序对齐 `HandModel::to_vec()` 内存布局：emf_tx (6) + 5 finger × 11。");
  line("> 单位：mm 用于位置 / 骨长，rad 用于旋转。`Δ = opt - init`。");
  line();
  line("| 字段名 | 单位 | init | opt | Δ |");
  line("|--------|------|------|-----|---|");
  for (const ModelRow& m : r.model_rows) {
    // The difference is taken before rounding, so its last digit can differ from that of the two
    // printed columns.
    line(fmt::format("| `{}` | {} | {} | {} | {} |", m.name, m.unit, f(m.initial, 4),
                     f(m.optimised, 4), fixed_signed(m.optimised - m.initial, 4)));
  }
  line();
}

}  // namespace

// Gathers everything the renderer needs. poses and thetas must run in parallel, because one index
// reads both.
BenchReport collect_report(const ReportInputs& in) {
  BenchReport r;
  // The side is read from the final URDF itself. It decides both the mirroring in the replay and
  // the hand shown in the title and file name.
  const bool left = api::is_left_hand_urdf(in.final_urdf);
  r.timestamp = local_timestamp();
  auto evals = algo::evaluate_poses(in.tx_urdf_path, in.optimised, in.poses, in.thetas, in.weights,
                                    in.limits);
  r.weights = weight_rows(in.weights);
  r.legacy = in.weights.enable_legacy_skeleton_meta_ratio;
  for (std::size_t p = 0; p < in.poses.size(); ++p) {
    // A failed evaluation is not fatal: the null pointer leaves out the per-finger table, while
    // the cost rows are still computed from the model.
    const algo::PoseEval* eval = evals ? &(*evals)[p] : nullptr;
    r.poses.push_back(
        pose_report(in.optimised, in.poses[p], in.thetas[p], in.weights, in.limits, eval));
  }
  r.globals = global_rows(in.optimised, in.initial, in.weights);
  // Pose totals and global costs are all weighted and without units, which is what allows them to
  // be summed into one grand total.
  for (const PoseReport& p : r.poses) r.grand_total += p.total;
  for (const GlobalCostRow& g : r.globals) r.grand_total += g.value;
  r.ik = ik_replay(in, left);
  r.hand = left ? "left" : "right";
  r.model_rows = model_rows(in.initial, in.optimised);
  return r;
}

// Depends only on the collected report, so the same BenchReport gives the same text. Each step
// appends to one string, and the call order is the section order.
std::string render_report(const BenchReport& r) {
  std::string out;
  Lines line{out};
  render_title(r, line);
  render_weights(r, line);
  render_pose_costs(r, line);
  render_ik(r, line);
  render_model(r, line);
  return out;
}

// Collects and renders before touching the file system, so an exception from those steps leaves no
// directory or file behind. Directory and write errors are reported on stderr and not returned to
// the caller.
void write_report(const ReportInputs& inputs, const std::string& dir) {
  const BenchReport report = collect_report(inputs);
  const std::string text = render_report(report);
  std::string stamp;
  // Makes the timestamp fit for a file name: the space becomes a dash and colons are dropped, so a
  // time part " 03:04:05" turns into "-030405".
  for (char c : report.timestamp) {
    if (c == ' ') {
      stamp += '-';
    } else if (c != ':') {
      stamp += c;
    }
  }
  const std::filesystem::path path =
      std::filesystem::path(dir) / fmt::format("{}_{}.md", report.hand, stamp);
  std::error_code ec;
  // The error_code overload reports failure without throwing, and a directory that already exists
  // is not an error.
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    write_stderr_line(fmt::format("[telvar] basic report write failed: {}", ec.message()));
    return;
  }
  auto written = base::write_file_atomic(path, text);
  if (!written) {
    write_stderr_line(
        fmt::format("[telvar] basic report write failed: {}", written.error().system_error));
    return;
  }
  write_stderr_line(fmt::format("[telvar] basic report written: {}", path.string()));
}

}  // namespace kivo::telvar::report
