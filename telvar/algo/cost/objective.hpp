#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <vector>

#include "telvar/algo/cost/cost_terms.hpp"

struct nlopt_opt_s;

/// The calibration objective over the decision vector x: the 61 model
/// values of `HandModel::to_vec`, then 21 joint angles per pose.
namespace kivo::telvar::algo::cost {

/// Step of the forward differences.
inline constexpr double kFiniteDifferenceStep = 1e-6;

/// What every evaluation reads; nothing in it changes during a run.
struct CostContext {
  /// The reference model: template of `from_vec` and the regularisers' target.
  const HandModel* reference = nullptr;
  std::span<const CalibPose> poses;
  CostWeights weights;
  JointLimits limits;
};

struct CostAndGradient {
  double value = 0.0;
  /// Exactly as long as x.
  std::vector<double> gradient;
};

/// Sum of every cost term and its gradient: analytic for the coil, theta_ref,
/// hyperextension, tabletop and small global terms, forward differences for
/// the rest. Throws `InternalError` when x is too short for its poses.
CostAndGradient cost_and_gradient(std::span<const double> x, const CostContext& context);

/// Holds some entries of the full vector at their base values; the
/// optimiser sees only the free ones, in order.
class FixedProjection {
 public:
  /// Throws `InternalError` for an index out of range or given twice.
  FixedProjection(std::vector<double> base, std::span<const std::size_t> fixed_indices);

  std::size_t reduced_len() const { return reduced_len_; }
  const std::vector<double>& base() const { return base_; }

  /// The base with the free entries taken from `reduced` in order; throws
  /// `InternalError` when its length is not `reduced_len()`.
  std::vector<double> expand(std::span<const double> reduced) const;
  /// The free entries of `full`; throws `InternalError` when its length is
  /// not the base's.
  std::vector<double> reduce(std::span<const double> full) const;

 private:
  std::vector<double> base_;
  std::vector<bool> fixed_;
  std::size_t reduced_len_ = 0;
};

/// What NLopt hands back to `nlopt_objective`.
struct ObjectiveData {
  const FixedProjection* projection = nullptr;
  const CostContext* context = nullptr;
  /// Evaluations so far; the only state the callback changes.
  std::atomic<std::uint32_t> evaluations{0};
  /// The first exception met inside the callback, rethrown by the caller
  /// once the optimiser has returned (nothing may unwind through its C frames).
  std::exception_ptr error;
  /// The running optimiser, stopped when the callback fails; may be null.
  nlopt_opt_s* handle = nullptr;
};

/// NLopt objective: expands x, evaluates, reduces the gradient into `grad`
/// (when asked) and logs "[optimize] eval #{k}, cost = {value:.4}" for every
/// 1000th evaluation, starting with the first.
double nlopt_objective(unsigned n, const double* x, double* grad, void* data) noexcept;

}  // namespace kivo::telvar::algo::cost
