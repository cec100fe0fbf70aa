#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sdk/algorithms/contact_baseline.hpp"
#include "sdk/hub/handler.hpp"

/// The glove's `tactile_binary` resource: per taxel 1.0 contact, 0.0 none,
/// -1.0 invalid, from the contact scores of each residual value against
/// the calibration's thresholds, confirmed by the 3 x 3 neighbourhood and by
/// two frames in a row.
namespace kivo::sdk::families::glove::handlers::tactile_binary {

inline constexpr std::string_view kTarget =
    "kivo_sdk::devices::kivo_glove::handlers::tactile_binary";

/// The per-taxel decision with its state across frames: threshold, 3 x 3
/// neighbourhood, two frames in a row.
class TactileBinaryDetector {
 public:
  TactileBinaryDetector(std::vector<float> z_threshold, float thr_scale_user);

  /// The 744 output values of one score record at sensitivity `s` (already
  /// made finite and clamped).
  void detect(std::span<const float> scores, float s, std::vector<float>& out);
  /// Restarts every streak (after a reload).
  void reset_streaks() { streak_.fill(0); }

 private:
  void neighbourhood_filter();

  std::vector<float> z_threshold_;
  std::array<std::uint8_t, 744> raw_{};
  std::array<std::uint8_t, 744> filtered_{};
  std::array<std::uint8_t, 744> state_{};
  std::array<std::uint8_t, 744> streak_{};
  float thr_scale_user_;
};

/// Sensitivity as the detector uses it: non-finite gives 1.0, then clamped
/// to [0.5, 3.0].
float effective_sensitivity(float value);

/// The factory of the `tactile_binary` row.
SdkResult<std::unique_ptr<hub::Handler>> spawn(std::shared_ptr<SdkParamStore> store,
                                               hub::DependencyValues values);

/// The calibration of the model in `dir` (the binary handler needs no
/// weights); an unusable one is reported under this handler's target.
algorithms::contact_baseline::Loaded<algorithms::contact_baseline::ContactCalibration>
load_calibration(const std::optional<algorithms::contact_baseline::fs::path>& dir,
                 std::string_view sn);

}  // namespace kivo::sdk::families::glove::handlers::tactile_binary
