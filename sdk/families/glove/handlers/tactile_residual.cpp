/*
 * Subtracts the predicted no-contact reading from each tactile frame and scores what is left.
 * Tactile frames drive step, while joint angles arrive through on_input and only the newest are
 * kept. With fresh angles, compute turns joint positions and velocities into the network input,
 * runs it, and derives residual and score; otherwise fallback gives neutral values and clears the
 * history. Velocity and smoothing link successive frames, so frames must come in order, and a
 * reload or a fallback starts both afresh.
 */
#include "sdk/families/glove/handlers/tactile_residual.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "sdk/algorithms/baseline_mlp_fast.hpp"
#include "sdk/algorithms/contact_baseline.hpp"
#include "sdk/families/glove/handlers/handler_loop.hpp"
#include "sdk/families/glove/handlers/shared.hpp"
#include "sdk/families/glove/handlers/tactile_shared.hpp"
#include "sdk/families/glove/handlers/values.hpp"

namespace kivo::sdk::families::glove::handlers::tactile_residual {
namespace {

namespace cb = algorithms::contact_baseline;
namespace mlp = algorithms::baseline_mlp_fast;
using core::schema::TactileFrame;
using core::schema::TactileResidual;

constexpr HandlerRow kRow{
    .texts = {.target = kTarget,
              .lagged = "tactile_residual handler lagged {} messages",
              .closed = "tactile_residual handler: source closed",
              .decode_failed = "tactile_residual: failed to deserialize TactileFrame: {}",
              .lagged_while_draining =
                  "tactile_residual handler lagged {} messages while draining"},
    .newest_only = true};

constexpr std::size_t kJoints = 20;
constexpr std::uint32_t kTimingWindow = 120;

// A clamp that keeps NaN, as the float clamp the model was trained with.
float clampf(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }
double clampd(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }

class Residual {
 public:
  Residual(std::shared_ptr<SdkParamStore> store, const std::optional<cb::fs::path>& dir)
      : sn_(store->device_sn()), store_(std::move(store)), watch_(cb::new_watch(dir)) {
    auto loaded = cb::load_safetensors(dir, sn_);
    compute_.emplace(std::move(loaded.value));
    fail_closed_ = loaded.fail_closed;
  }

  /// The second input, `hand_joint_angles`: the newest angles.
  void on_input(std::size_t /*input*/, const hub::HubFrame& value) {
    if (auto made = value.shared_record<core::schema::HandJointAngles>()) {
      angles_ = std::move(made);
      return;
    }
    // Bytes from a device that offers the joint angles itself.
    auto decoded = core::payload::postcard_decode<core::schema::HandJointAngles>(value.span());
    // Bytes that do not decode leave the previous angles in use until they go stale.
    if (decoded) angles_ = std::make_shared<const core::schema::HandJointAngles>(std::move(*decoded));
  }
  /// The joint angles ended: no angles from then on (fallback frames).
  void on_input_closed(std::size_t /*input*/) { angles_.reset(); }

  std::optional<ResidualValue> step(const TactileFrame& frame) {
    const std::size_t len = frame.data.size();
    if (!shared::check_tactile_len("tactile", 0x0100, shared::classify_tactile_len(len), len,
                                   sn_)) {
      return std::nullopt;
    }
    const auto& angles = angles_;
    const std::uint64_t frame_ts = frame.header.timestamp_us;
    // A missing time on either side counts as stale. Angles later than the frame are accepted, and
    // testing for that first keeps the unsigned difference from wrapping. For a frame at 1000000,
    // angles at 850000 still serve and those at 849999 do not.
    const bool stale = !angles || frame_ts == 0 || angles->header.timestamp_us == 0 ||
                       (frame_ts > angles->header.timestamp_us &&
                        frame_ts - angles->header.timestamp_us > kStaleUs);
    // Runs even while failing closed, since only a reload can end that state.
    reload_if_changed();
    if (fail_closed_) return std::nullopt;

    const auto started = std::chrono::steady_clock::now();
    if (stale || angles->fingers.size() < 5) {
      compute_->fallback(frame.data);
    } else {
      compute_->compute(*angles, frame_ts, frame.data);
    }
    note_timing(std::chrono::steady_clock::now() - started);

    // The scores travel with the residual to the binary handler.
    return ResidualValue{TactileResidual{frame.header, compute_->residual()}, compute_->score()};
  }

 private:
  void reload_if_changed() {
    auto change = cb::poll_model_change(watch_, *store_);
    if (!change) return;
    auto loaded = cb::load_safetensors(change->dir, sn_);
    // Replaces the history together with the model, so that no excess smoothed under the old
    // calibration reaches the new scores.
    compute_.emplace(std::move(loaded.value));
    fail_closed_ = loaded.fail_closed;
    KIVO_INFO(kTarget, "tactile_residual: reloaded contact model for sn={} from {}", sn_,
              cb::debug_dir(change->dir));
  }

  void note_timing(std::chrono::steady_clock::duration took) {
    const auto us = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(took).count());
    timing_total_us_ += us;
    timing_max_us_ = std::max(timing_max_us_, us);
    if (++timing_steps_ >= kTimingWindow) {
      KIVO_INFO(kTarget, "tactile_residual step timing (n=120): avg={}us max={}us",
                timing_total_us_ / kTimingWindow, timing_max_us_);
      timing_total_us_ = 0;
      timing_max_us_ = 0;
      timing_steps_ = 0;
    }
  }

  std::string sn_;
  std::shared_ptr<SdkParamStore> store_;
  cb::ModelWatch watch_;
  /// The newest joint angles.
  std::shared_ptr<const core::schema::HandJointAngles> angles_;
  std::optional<ResidualCompute> compute_;
  bool fail_closed_ = false;
  std::uint64_t timing_total_us_ = 0;
  std::uint64_t timing_max_us_ = 0;
  std::uint32_t timing_steps_ = 0;
};

}  // namespace

ResidualCompute::ResidualCompute(cb::ContactModel model)
    : model_(std::move(model)),
      excess_(shared::kTactileLen),
      residual_(shared::kTactileLen),
      score_(shared::kTactileLen) {}

void ResidualCompute::reset() {
  // Clearing the flags is enough: the old values are not read until compute has overwritten them.
  has_prev_ = false;
  has_excess_ = false;
}

void ResidualCompute::fallback(std::span<const float> a) {
  reset();
  for (std::size_t i = 0; i < shared::kTactileLen; ++i) {
    residual_[i] = a[i] < 0.0F ? -1.0F : 0.0F;
    score_[i] = residual_[i];
  }
}

void ResidualCompute::compute(const core::schema::HandJointAngles& angles, std::uint64_t frame_ts,
                              std::span<const float> a) {
  const cb::ContactCalibration& cal = model_.calibration;
  std::array<double, kJoints> q{};
  for (std::size_t f = 0; f < 5; ++f) {
    // Finger f, angle k lands at 4 * f + k: finger 2, angle 3 at 11.
    for (std::size_t k = 0; k < 4; ++k) q[4 * f + k] = angles.fingers[f].angles[k];
  }
  const double t = static_cast<double>(frame_ts) * 1e-6;
  std::array<double, kJoints> v{};
  if (has_prev_) {
    const double d = t - prev_t_;
    // A repeated or backward time would divide by zero or flip the sign, so the change then counts
    // as if over one second. A change of 0.1 in 0.01 s gives 10; 1.0 in 0.01 s gives 100, clamped
    // to 50.
    const double dt = d > 1e-6 ? d : 1.0;
    for (std::size_t i = 0; i < kJoints; ++i) v[i] = clampd((q[i] - prev_q_[i]) / dt, -50, 50);
  }
  prev_q_ = q;
  prev_t_ = t;
  has_prev_ = true;

  // Normalised in double, clamped in float.
  for (std::size_t i = 0; i < kJoints; ++i) {
    // Positions fill x_[0] to x_[19], velocities x_[20] to x_[39]. With mean 0.2 and deviation
    // 0.5, a position of 1.2 becomes 2.0; the floor of 0.001 prevents a division by a zero
    // deviation.
    x_[i] = clampf(
        static_cast<float>((q[i] - cal.state_mean[i]) / std::fmax(cal.state_std[i], 0.001)),
        -5.0F, 5.0F);
    x_[kJoints + i] = clampf(static_cast<float>((v[i] - cal.state_mean[kJoints + i]) /
                                                std::fmax(cal.state_std[kJoints + i], 0.001)),
                             -5.0F, 5.0F);
  }
  mlp::forward_into(*model_.weights, x_, scratch_);

  for (std::size_t i = 0; i < shared::kTactileLen; ++i) {
    float r = 0.0F;
    if (cal.valid_mask[i] != 0) {
      const float mu = scratch_.mu[i];
      // A non-finite prediction counts as a baseline of 0.
      const float c = std::isfinite(mu) ? clampf(mu, -2.0F, 2.0F) : 0.0F;
      if (std::isfinite(a[i]) && a[i] >= 0.0F) r = clampf(a[i] - c, -2.0F, 2.0F);
    }
    // Example: reading 0.5 and mu 0.2 leave r = 0.3, and a bias of 0.1 gives fresh = 0.2. With an
    // earlier excess of 0.7 the smoothing yields 0.08 + 0.42 = 0.5, which at sigma 0.25 scores
    // 2.0.
    const float fresh = r - cal.bias_offset[i];
    excess_[i] = has_excess_ ? 0.4F * fresh + 0.6F * excess_[i] : fresh;
    // An excess below zero scores 0, and the floor on sigma prevents a division by zero.
    const float z = std::fmax(excess_[i], 0.0F) / std::fmax(scratch_.sigma[i], 1e-6F);
    // Done only now, since fresh has already taken the bias off its own copy of r; masked taxels
    // keep a residual of 0.0.
    if (cal.valid_mask[i] != 0) r -= cal.bias_offset[i];
    residual_[i] = a[i] < 0.0F ? -1.0F : r;
    score_[i] = a[i] < 0.0F ? -1.0F : z;
  }
  has_excess_ = true;
}

SdkResult<std::unique_ptr<hub::Handler>> spawn(std::shared_ptr<SdkParamStore> store,
                                               hub::DependencyValues /*values*/) {
  return shared::guarded([&]() -> SdkResult<std::unique_ptr<hub::Handler>> {
    // Resolved before the store pointer is moved into the task, after which it is null here.
    const auto dir = cb::model_dir(*store);
    return make_handler<TactileFrame>(kRow, Residual(std::move(store), dir));
  });
}

}  // namespace kivo::sdk::families::glove::handlers::tactile_residual
