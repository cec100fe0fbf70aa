#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "telvar/algo/cost/cost_terms.hpp"

/// The Markdown "basic calibration report": weights, per-pose cost
/// breakdown, an IK replay of every pose and the model before and after.
/// Its headings and labels are partly Chinese, as the tuning team reads them.
namespace kivo::telvar::report {

struct WeightRow {
  std::string name;
  std::string unit;
  std::string purpose;
  double sigma = 0.0;
};

struct CostRow {
  std::string label;
  std::string raw;
  double weighted = 0.0;
  /// Percent of the pose total.
  double share = 0.0;
};

struct FingerCostRow {
  std::string finger;
  double pos_err_mm = 0.0;
  double rot_err_deg = 0.0;
  double weighted_pos = 0.0;
  double weighted_rot = 0.0;
  /// Percent of the pose's coil (FK) cost.
  double share = 0.0;
};

struct PoseReport {
  std::string name;
  std::vector<CostRow> table_a;
  std::vector<FingerCostRow> table_b;
  double total = 0.0;
};

struct GlobalCostRow {
  std::string name;
  double value = 0.0;
};

struct IkFingerRow {
  std::vector<double> theta_deg;
  std::string finger;
  double confidence = 0.0;
  double pos_err_mm = 0.0;
  double rot_err_deg = 0.0;
  bool hyperextended = false;
};

struct IkPoseRow {
  std::string name;
  std::array<IkFingerRow, 5> fingers;
  double avg_confidence = 0.0;
  double min_confidence = 0.0;
  std::string min_confidence_finger;
  double avg_pos_err_mm = 0.0;
  double avg_rot_err_deg = 0.0;
};

struct ModelRow {
  std::string name;
  std::string unit;
  double initial = 0.0;
  double optimised = 0.0;
};

struct BenchReport {
  /// Local time at the start of collection, "%Y-%m-%d %H:%M:%S".
  std::string timestamp;
  std::vector<WeightRow> weights;
  bool legacy = false;
  std::vector<PoseReport> poses;
  std::vector<GlobalCostRow> globals;
  double grand_total = 0.0;
  /// The IK replay's rows, or the text of the failure that ended it.
  std::variant<std::vector<IkPoseRow>, std::string> ik;
  /// "left" or "right".
  std::string hand;
  std::vector<ModelRow> model_rows;
};

/// What the calibration hands the report; everything is only read.
struct ReportInputs {
  const algo::HandModel& initial;
  const algo::HandModel& optimised;
  /// Right-hand frame, the driver's order.
  std::span<const algo::cost::CalibPose> poses;
  /// Optimised angles, one list of 21 per pose.
  std::span<const std::vector<double>> thetas;
  const algo::cost::CostWeights& weights;
  const algo::JointLimits& limits;
  /// The final wrist-base URDF (mirrored for a left hand).
  std::string_view final_urdf;
  /// The driver's transmitter-base URDF file of the optimised model.
  const std::string& tx_urdf_path;
};

/// Gathers the report's numbers; failures of the IK replay become its text.
BenchReport collect_report(const ReportInputs& inputs);

/// The Markdown text, every line ending with a line feed.
std::string render_report(const BenchReport& report);

/// Collects, renders and writes "<dir>/<hand>_<timestamp>.md" (directories
/// created as needed), then tells the outcome on standard error:
/// "[telvar] basic report written: {path}" or
/// "[telvar] basic report write failed: {error}". Never fails the caller.
void write_report(const ReportInputs& inputs, const std::string& dir);

}  // namespace kivo::telvar::report
