#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/schema/records.hpp"
#include "sdk/algorithms/baseline_mlp_fast.hpp"
#include "sdk/algorithms/contact_baseline.hpp"
#include "sdk/hub/handler.hpp"

/// The glove's `tactile_residual` resource: per taxel, the tactile reading
/// less the no-contact baseline the contact model predicts from the newest
/// joint angles (its second input), and alongside it, in the same value
/// (`ResidualValue`), the contact scores the binary handler thresholds.
namespace kivo::sdk::families::glove::handlers::tactile_residual {

inline constexpr std::string_view kTarget =
    "kivo_sdk::devices::kivo_glove::handlers::tactile_residual";

/// Joint angles older than this (µs) than the frame are stale.
inline constexpr std::uint64_t kStaleUs = 150000;

/// One frame's residual and contact scores against a contact model, with
/// the history (joint state, smoothed excess) that links frames. The task
/// owns one; it allocates nothing per frame.
class ResidualCompute {
 public:
  explicit ResidualCompute(algorithms::contact_baseline::ContactModel model);

  /// Forgets the previous joint state and the smoothed excess.
  void reset();
  /// No usable joint angles: the history is reset; residual and score are
  /// -1.0 for a negative reading and 0.0 elsewhere.
  void fallback(std::span<const float> reading);
  /// `angles` of at least five fingers, the frame's time and its 744 values.
  void compute(const core::schema::HandJointAngles& angles, std::uint64_t frame_ts,
               std::span<const float> reading);

  const std::vector<float>& residual() const { return residual_; }
  const std::vector<float>& score() const { return score_; }
  /// The network input of the last `compute`.
  std::span<const float> input() const { return x_; }
  const algorithms::contact_baseline::ContactModel& model() const { return model_; }

 private:
  algorithms::contact_baseline::ContactModel model_;
  bool has_prev_ = false;
  std::array<double, 20> prev_q_{};
  double prev_t_ = 0.0;
  bool has_excess_ = false;
  std::vector<float> excess_;
  std::vector<float> residual_;
  std::vector<float> score_;
  std::array<float, 40> x_{};
  algorithms::baseline_mlp_fast::MlpScratch scratch_;
};

/// The factory of the `tactile_residual` row: loads the contact model of the
/// store's current user (an unusable one is reported here and published
/// nothing for until a reload fixes it).
SdkResult<std::unique_ptr<hub::Handler>> spawn(std::shared_ptr<SdkParamStore> store,
                                               hub::DependencyValues values);

}  // namespace kivo::sdk::families::glove::handlers::tactile_residual
