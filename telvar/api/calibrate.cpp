#include "telvar/api/calibrate.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>

#include <fmt/core.h>
#include <nlopt.h>

#include "base/num_text.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "telvar/algo/evaluate.hpp"
#include "telvar/algo/hand_model_json.hpp"
#include "telvar/algo/model_kinematics.hpp"
#include "telvar/api/calibration_report.hpp"
#include "telvar/api/temp_file.hpp"
#include "telvar/api/urdf_mirror.hpp"
#include "telvar/api/urdf_template.hpp"
#include "telvar/internal_error.hpp"
#include "telvar/nlopt_status.hpp"
#include "telvar/stderr_line.hpp"

namespace kivo::telvar::api {

namespace {

using algo::HandModel;
using algo::kModelValues;
using algo::kThetaValues;

constexpr double kPi = std::numbers::pi;
constexpr double kThumbRxRot = 0.5235987755982988;   // 30 degrees
constexpr double kFingerRxRot = 0.2617993877991494;  // 15 degrees
constexpr double kFtolRel = 1e-10;
constexpr int kMaxEvaluations = 20000;
constexpr int kIkIterations = 40;

struct Bounds {
  std::vector<double> lower;
  std::vector<double> upper;
};

Bounds make_bounds(const std::vector<double>& x0, std::size_t poses,
                   const algo::JointLimits& limits) {
  const std::size_t n = x0.size();
  Bounds b{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0)};
  auto set = [&](std::size_t i, double lo, double hi) {
    b.lower[i] = lo;
    b.upper[i] = hi;
  };
  for (std::size_t i = 0; i < 3; ++i) set(i, x0[i] - 200.0, x0[i] + 200.0);
  for (std::size_t i = 3; i < 6; ++i) set(i, -kPi, kPi);
  for (std::size_t k = 0; k < 5; ++k) {
    const std::size_t base = 6 + 11 * k;
    set(base, x0[base] - 100.0, x0[base] + 100.0);
    set(base + 1, x0[base + 1] - 100.0, x0[base + 1] + 100.0);
    for (std::size_t s = 2; s < 5; ++s) set(base + s, 1.0, 200.0);
    if (k == 0) {
      set(base + 5, -10.0, 10.0);
      set(base + 6, -20.0, 0.0);
      set(base + 7, 0.0, 30.0);
    } else {
      set(base + 5, -5.0, 5.0);
      set(base + 6, -10.0, 0.0);
      set(base + 7, 10.0, 20.0);
    }
    const double rot = k == 0 ? kThumbRxRot : kFingerRxRot;
    for (std::size_t s = 8; s < 11; ++s) set(base + s, -rot, rot);
  }
  for (std::size_t p = 0; p < poses; ++p) {
    for (std::size_t k = 0; k < 5; ++k) {
      for (std::size_t j = 0; j < algo::theta_length(k); ++j) {
        const algo::JointRange& r = limits.at(k).at(j);
        set(kModelValues + kThetaValues * p + algo::theta_offset(k) + j, r.lower, r.upper);
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isnan(b.lower[i]) || std::isnan(b.upper[i]) || b.lower[i] > b.upper[i]) {
      throw InternalError(fmt::format("invalid bounds at index {}: lower {} upper {}", i,
                                      base::num::plain(b.lower[i]), base::num::plain(b.upper[i])));
    }
  }
  return b;
}

// Start angles of the poses that ask for them, solved on the starting model.
void initial_angles(const HandModel& model, const std::vector<algo::cost::CalibPose>& poses,
                    const algo::JointLimits& limits, std::vector<double>& x0) {
  algo::QpIkSolver solver(std::make_unique<algo::ModelFingerKinematics>(model), limits,
                          kCalibrationIkConfig, 0.001, 1000.0);
  for (std::size_t p = 0; p < poses.size(); ++p) {
    if (!poses[p].theta_init) continue;
    for (std::size_t k = 0; k < 5; ++k) {
      const algo::FingerObservation& obs = algo::cost::observation(poses[p].observations, k);
      const algo::FingerSolution s = solver.step_finger(k, {obs.position, obs.rotation},
                                                        kIkIterations, kCalibrationIkConfig.v_max);
      const std::size_t at = kModelValues + kThetaValues * p + algo::theta_offset(k);
      std::copy_n(s.angles.begin(), std::min(s.angles.size(), algo::theta_length(k)),
                  x0.begin() + static_cast<std::ptrdiff_t>(at));
      solver.reset_finger(k);
    }
  }
}

CalibrationQuality quality_of(const std::vector<algo::PoseEval>& evals) {
  CalibrationQuality q;
  for (const algo::PoseEval& e : evals) {
    q.poses.push_back({e.name, e.pos_rms_mm, e.rot_rms_deg, e.hyperext_count});
    q.mean_pos_rms_mm += e.pos_rms_mm;
    q.mean_rot_rms_deg += e.rot_rms_deg;
    q.hyperext_total += e.hyperext_count;
  }
  if (!evals.empty()) {
    q.mean_pos_rms_mm /= static_cast<double>(evals.size());
    q.mean_rot_rms_deg /= static_cast<double>(evals.size());
  }
  q.score = calibration_score(q.mean_pos_rms_mm, q.mean_rot_rms_deg, q.hyperext_total);
  q.grade = calibration_grade(q.score);
  return q;
}

CalibrateError temp_error(const TempFileError& e) {
  return CalibrateError::io_error(e.context, base::errno_text(e.error),
                                  std::error_code(e.error, std::generic_category()));
}

struct OptDeleter {
  void operator()(nlopt_opt opt) const { nlopt_destroy(opt); }
};

}  // namespace

double calibration_score(double mean_pos_rms_mm, double mean_rot_rms_deg,
                         std::size_t hyperext_total) {
  auto part = [](double v) { return std::clamp(v, 0.0, 1.0); };
  return 0.7 * part(1.0 - mean_pos_rms_mm / 5.0) + 0.15 * part(1.0 - mean_rot_rms_deg / 30.0) +
         0.15 * part(1.0 - static_cast<double>(hyperext_total) / 15.0);
}

std::string calibration_grade(double score) {
  if (score >= 0.85) return "A";
  if (score >= 0.7) return "B";
  if (score >= 0.5) return "C";
  return "D";
}

std::expected<CalibrationResult, CalibrateError> calibrate(PoseRecording poses, bool is_left,
                                                           bool first_skeleton) {
  return detail::calibrate_with(std::move(poses), is_left, first_skeleton, detail::run_nlopt);
}

namespace detail {

OptimizerOutcome run_nlopt(OptimizerRun& run, std::vector<double>& x) {
  const auto n = static_cast<unsigned>(x.size());
  std::unique_ptr<nlopt_opt_s, OptDeleter> opt(nlopt_create(NLOPT_LD_LBFGS, n));
  if (!opt) throw InternalError("NLopt could not create the optimiser");
  auto check = [](nlopt_result r, const char* what) {
    if (r < 0) throw InternalError(fmt::format("NLopt refused {}: {}", what, nlopt_result_to_string(r)));
  };
  check(nlopt_set_min_objective(opt.get(), algo::cost::nlopt_objective, &run.data), "the objective");
  check(nlopt_set_lower_bounds(opt.get(), run.lower.data()), "the lower bounds");
  check(nlopt_set_upper_bounds(opt.get(), run.upper.data()), "the upper bounds");
  check(nlopt_set_ftol_rel(opt.get(), run.ftol_rel), "the tolerance");
  check(nlopt_set_maxeval(opt.get(), run.max_evaluations), "the evaluation limit");
  run.data.handle = opt.get();
  double cost = 0.0;
  const nlopt_result code = nlopt_optimize(opt.get(), x.data(), &cost);
  run.data.handle = nullptr;
  return {static_cast<int>(code), cost};
}

namespace {

// Whether the optimiser's outcome may become the user's model. A failed run
// hands back its start or an arbitrary point; storing that as the user's
// model would replace a good one. A stalled line search (Failure) returns
// its last good point: kept when it improved on the start `x0`.
std::expected<void, CalibrateError> judge_outcome(const OptimizerOutcome& outcome,
                                                  const std::vector<double>& x0,
                                                  const algo::cost::CostContext& context) {
  const auto name = nlopt_result_name(outcome.code);
  const std::string code =
      name ? std::string(*name) : fmt::format("Unknown({})", outcome.code);
  const bool accepted = outcome.code >= NLOPT_SUCCESS && outcome.code <= NLOPT_MAXTIME_REACHED;
  if (!accepted) {
    write_stderr_line(fmt::format("[optimize] NLopt finished with code {}, cost = {}", code,
                                  base::num::fixed(outcome.cost, 4)));
  }
  bool usable = std::isfinite(outcome.cost);
  if (outcome.code == NLOPT_FAILURE) {
    usable = usable && outcome.cost < algo::cost::cost_and_gradient(x0, context).value;
  } else if (!accepted && outcome.code != NLOPT_ROUNDOFF_LIMITED) {
    usable = false;
  }
  if (!usable) return std::unexpected(CalibrateError::optimize(code, outcome.cost));
  return {};
}

// Both URDF forms of a right hand mirrored into a left one, in place.
std::expected<void, CalibrateError> mirror_back(std::string& tx_urdf, std::string& wrist) {
  auto tx_left = mirror::mirror_urdf_y(tx_urdf);
  if (!tx_left) return std::unexpected(CalibrateError::urdf_mirror(std::move(tx_left.error())));
  auto wrist_left = mirror::mirror_urdf_y(wrist);
  if (!wrist_left) {
    return std::unexpected(CalibrateError::urdf_mirror(std::move(wrist_left.error())));
  }
  tx_urdf = std::move(*tx_left);
  wrist = std::move(*wrist_left);
  return {};
}

// The EMF base pose and coil offsets of `model`, mirrored back for a left hand.
void set_emf_outputs(CalibrationResult& result, const HandModel& model, bool is_left) {
  result.emf_base = algo::emf_base_pose(model);
  for (std::size_t k = 0; k < 5; ++k) {
    for (int i = 0; i < 3; ++i) {
      result.coil_offsets[3 * k + static_cast<std::size_t>(i)] = model.finger(k).emf_rx_pos[i];
    }
  }
  if (is_left) {
    result.emf_base[1] = -result.emf_base[1];
    result.emf_base[3] = -result.emf_base[3];
    result.emf_base[5] = -result.emf_base[5];
    for (std::size_t k = 0; k < 5; ++k) result.coil_offsets[3 * k + 1] = -result.coil_offsets[3 * k + 1];
  }
}

}  // namespace

std::expected<CalibrationResult, CalibrateError> calibrate_with(PoseRecording poses, bool is_left,
                                                                bool first_skeleton,
                                                                const Optimizer& optimizer) {
  // 1. Poses, mirrored into a right hand; the recording itself is not needed after.
  auto cal_poses = KIVO_TRY(transform_poses(poses, is_left));
  PoseRecording().swap(poses);

  // 2. Starting model, also the reference of the cost and the template of from_vec.
  auto skeleton = algo::hand_json::read_skeleton(first_skeleton
                                                     ? algo::hand_json::kFirstSkeletonJson
                                                     : algo::hand_json::kSecondSkeletonJson);
  if (!skeleton) {
    return std::unexpected(CalibrateError::config(
        "skeleton_init", "failed to parse skeleton JSON string: " + skeleton.error()));
  }
  const HandModel initial = algo::hand_json::to_hand_model(*skeleton);

  // 3-5. Limits, start vector, start angles.
  const algo::JointLimits limits = algo::joint_limits::default_limits();
  const std::size_t n = kModelValues + kThetaValues * cal_poses.size();
  std::vector<double> x0(n, 0.0);
  const algo::ModelVector model0 = initial.to_vec();
  std::copy(model0.begin(), model0.end(), x0.begin());
  if (auto valid = kCalibrationIkConfig.validate(); !valid) {
    return std::unexpected(CalibrateError::config("QP solver init", valid.error()));
  }
  initial_angles(initial, cal_poses, limits, x0);

  // 6. Bounds; the start is clamped into them.
  const Bounds bounds = make_bounds(x0, cal_poses.size(), limits);
  for (std::size_t i = 0; i < n; ++i) x0[i] = std::clamp(x0[i], bounds.lower[i], bounds.upper[i]);

  // 7. Fixed parameters.
  const algo::cost::FixedProjection projection(x0, kFixedParameters);
  if (x0.size() != bounds.lower.size()) throw InternalError("x0/lower length mismatch");
  if (x0.size() != bounds.upper.size()) throw InternalError("x0/upper length mismatch");
  std::vector<double> x = projection.reduce(x0);
  const std::vector<double> lower = projection.reduce(bounds.lower);
  const std::vector<double> upper = projection.reduce(bounds.upper);
  write_stderr_line(fmt::format(
      "[optimize] fixed projection: full dims={}, optimized dims={}, fixed dims={}", n, x.size(),
      n - x.size()));

  // 8. The one optimiser run.
  const algo::cost::CostContext context{&initial, cal_poses, kCalibrationWeightsDefault, limits};
  algo::cost::ObjectiveData data;
  data.projection = &projection;
  data.context = &context;
  OptimizerRun run{data, lower, upper, kFtolRel, kMaxEvaluations};
  const auto started = std::chrono::steady_clock::now();
  const OptimizerOutcome outcome = optimizer(run, x);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (data.error) std::rethrow_exception(data.error);
  KIVO_TRY(judge_outcome(outcome, x0, context));
  write_stderr_line(fmt::format("[optimize] done: {} evals in {}s, final cost = {}",
                                data.evaluations.load(), base::num::fixed(seconds, 2),
                                base::num::fixed(outcome.cost, 4)));

  // 9-11. Calibrated model, transmitter-base URDF, pose angles.
  const std::vector<double> full = projection.expand(x);
  const HandModel model =
      HandModel::from_vec(initial, std::span<const double>(full).first(kModelValues));
  std::string tx_urdf = KIVO_TRY(patch_urdf_template(model));
  std::vector<std::vector<double>> thetas;
  for (std::size_t p = 0; p < cal_poses.size(); ++p) {
    const auto begin = full.begin() + static_cast<std::ptrdiff_t>(kModelValues + kThetaValues * p);
    thetas.emplace_back(begin, begin + kThetaValues);
  }

  // 12-13. Evaluation over the URDF, written to a temporary file.
  auto file = TempUrdf::write(tx_urdf);
  if (!file) return std::unexpected(temp_error(file.error()));
  auto evals = algo::evaluate_poses(file->path(), model, cal_poses, thetas,
                                    kCalibrationWeightsDefault, limits);
  if (!evals) return std::unexpected(CalibrateError::io_error("evaluate_poses", evals.error()));

  CalibrationResult result;
  result.quality = quality_of(*evals);

  // 15-16. Wrist-base form; a left hand mirrored back.
  auto wrist = reroot_to_wrist_base(tx_urdf);
  if (!wrist) return std::unexpected(CalibrateError::urdf_reroot(std::move(wrist.error())));
  if (is_left) KIVO_TRY(mirror_back(tx_urdf, *wrist));

  // 17. The report, when asked for; it never fails the calibration.
  if (const char* dir = std::getenv("TELVAR_REPORT_DIR"); dir != nullptr && *dir != '\0') {
    report::write_report({initial, model, cal_poses, thetas, kCalibrationWeightsDefault, limits,
                          *wrist, file->path()},
                         dir);
  }

  // 18. Outputs.
  result.wrist_urdf_xml = std::move(*wrist);
  result.tx_base_urdf_xml = std::move(tx_urdf);
  set_emf_outputs(result, model, is_left);
  return result;
}

}  // namespace detail

}  // namespace kivo::telvar::api
