/*
 * Turns the contact scores of each residual value into a per-taxel contact decision. A frame
 * passes the length check, then a poll for a changed model, then the detector, which runs
 * threshold, neighbourhood filter and two-frame confirmation in that order. The thresholds come
 * from the calibration in the model directory, the sensitivity from the parameter store. Contact
 * is slow to appear and quick to go: it needs two filtered frames in a row and ends with the first
 * one that misses.
 */
#include "sdk/families/glove/handlers/tactile_binary.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "sdk/families/glove/handlers/handler_loop.hpp"
#include "sdk/families/glove/handlers/shared.hpp"
#include "sdk/families/glove/handlers/tactile_shared.hpp"
#include "sdk/families/glove/handlers/values.hpp"
#include "sdk/params/param_store.hpp"

namespace kivo::sdk::families::glove::handlers::tactile_binary {
namespace {

namespace cb = algorithms::contact_baseline;
using core::schema::TactileBinary;
using shared::kTactileCols;
using shared::kTactileLen;
using shared::kTactileRows;

constexpr HandlerRow kRow{
    .texts = {.target = kTarget,
              .lagged = "tactile_binary handler lagged {} messages",
              .closed = "tactile_binary handler: source closed",
              .decode_failed = "",
              .lagged_while_draining = "tactile_binary handler lagged {} messages while draining"},
    .newest_only = true};
constexpr std::string_view kSensitivity = "algorithms.tactile_binary.sensitivity";

class Binary {
 public:
  Binary(std::shared_ptr<SdkParamStore> store, const std::optional<cb::fs::path>& dir)
      : sn_(store->device_sn()), store_(std::move(store)), watch_(cb::new_watch(dir)) {
    auto loaded = load_calibration(dir, sn_);
    detector_.emplace(std::move(loaded.value.z_threshold), loaded.value.thr_scale_user);
    fail_closed_ = loaded.fail_closed;
  }

  std::optional<TactileBinary> step(const ResidualValue& residual) {
    const std::vector<float>& scores = residual.scores;
    const std::size_t len = scores.size();
    if (!shared::check_tactile_len("tactile_binary", 0x8101, shared::classify_tactile_len(len),
                                   len, sn_)) {
      return std::nullopt;
    }
    // Polled ahead of the fail-closed test, so that a handler without a usable calibration can
    // recover once the model changes.
    reload_if_changed();
    if (fail_closed_) return std::nullopt;
    TactileBinary out;
    out.header = residual.residual.header;
    detector_->detect(scores, sensitivity(), out.data);
    return out;
  }

 private:
  void reload_if_changed() {
    auto change = cb::poll_model_change(watch_, *store_);
    if (!change) return;
    auto loaded = load_calibration(change->dir, sn_);
    // A new detector starts with zeroed streaks, so contacts held across a reload need two frames
    // again.
    detector_.emplace(std::move(loaded.value.z_threshold), loaded.value.thr_scale_user);
    fail_closed_ = loaded.fail_closed;
    KIVO_INFO(kTarget, "tactile_binary: reloaded calibration for sn={} from {}", sn_,
              cb::debug_dir(change->dir));
  }

  // The parameter is read on the first frame and every tenth after it.
  float sensitivity() {
    // The counter starts at 10 so that the first call reads the store; set to 0 there, it passes 9
    // again on the tenth call after. A missing or non-numeric parameter counts as 1.0.
    if (++refresh_ > 9) {
      float v = 1.0F;
      if (auto p = store_->get_checked(kSensitivity)) {
        if (const auto* i = p->as_integer()) v = static_cast<float>(*i);
        if (const auto* f = p->as_floating_point()) v = static_cast<float>(*f);
      }
      cached_ = v;
      refresh_ = 0;
    }
    return effective_sensitivity(cached_);
  }

  // Declared before store_ because members are initialised in this order and the serial number is
  // read before the store pointer is moved from.
  std::string sn_;
  std::shared_ptr<SdkParamStore> store_;
  cb::ModelWatch watch_;
  std::optional<TactileBinaryDetector> detector_;
  float cached_ = 1.0F;
  std::uint32_t refresh_ = 10;
  bool fail_closed_ = false;
};

}  // namespace

TactileBinaryDetector::TactileBinaryDetector(std::vector<float> z_threshold, float thr_scale_user)
    : z_threshold_(std::move(z_threshold)), thr_scale_user_(thr_scale_user) {}

float effective_sensitivity(float value) {
  // NaN has to be replaced first: it would pass through both std::max and std::min unchanged.
  const float s = std::isfinite(value) ? value : 1.0F;
  return std::min(std::max(s, 0.5F), 3.0F);
}

void TactileBinaryDetector::detect(std::span<const float> z, float s, std::vector<float>& out) {
  // A higher sensitivity lowers the threshold: with a user scale of 1.0 and s = 2.0, a taxel
  // threshold of 3.0 becomes 1.5.
  const float scale = thr_scale_user_ / std::max(s, 0.001F);
  const std::size_t n = std::min({z_threshold_.size(), z.size(), raw_.size()});
  for (std::size_t i = 0; i < n; ++i) {
    // A NaN score never fires, nor does an infinite threshold.
    raw_[i] = z[i] >= 0.0F && z[i] > z_threshold_[i] * scale ? 1 : 0;
  }
  neighbourhood_filter();
  out.resize(kTactileLen);
  for (std::size_t i = 0; i < kTactileLen; ++i) {
    // The streak stops at 255 instead of wrapping to 0, which would drop a contact held that long.
    streak_[i] = filtered_[i] != 0 ? static_cast<std::uint8_t>(std::min(streak_[i] + 1, 255))
                                   : std::uint8_t{0};
    state_[i] = streak_[i] >= 2 ? 1 : 0;
    // A negative score also left raw_ at 0, so the streak restarts and contact after an invalid
    // frame takes two frames.
    out[i] = i < z.size() && z[i] < 0.0F ? -1.0F : (state_[i] != 0 ? 1.0F : 0.0F);
  }
}

// A raw contact stays when at least 4 of the 9 taxels of its window are raw
// contacts (3 of 6 on an edge, 2 of 4 in a corner).
void TactileBinaryDetector::neighbourhood_filter() {
  filtered_.fill(0);
  for (std::size_t r = 0; r < kTactileRows; ++r) {
    for (std::size_t c = 0; c < kTactileCols; ++c) {
      // Only raw contacts can survive, so the filter removes isolated ones and never fills a gap.
      if (raw_[r * kTactileCols + c] == 0) continue;
      const std::size_t r0 = r == 0 ? 0 : r - 1;
      const std::size_t r1 = std::min(r + 1, kTactileRows - 1);
      const std::size_t c0 = c == 0 ? 0 : c - 1;
      const std::size_t c1 = std::min(c + 1, kTactileCols - 1);
      std::size_t count = 0;
      for (std::size_t rr = r0; rr <= r1; ++rr) {
        for (std::size_t cc = c0; cc <= c1; ++cc) count += raw_[rr * kTactileCols + cc];
      }
      const std::size_t window = (r1 - r0 + 1) * (c1 - c0 + 1);
      // Rounds 4/9 of the window up: 9 gives 44 / 9 = 4, 6 gives 32 / 9 = 3, 4 gives 24 / 9 = 2.
      // The taxel itself is in the count.
      const std::size_t need = std::min(window, std::max<std::size_t>(1, (4 * window + 8) / 9));
      if (count >= need) filtered_[r * kTactileCols + c] = 1;
    }
  }
}

cb::Loaded<cb::ContactCalibration> load_calibration(const std::optional<cb::fs::path>& dir,
                                                    std::string_view sn) {
  return cb::load_calibration(dir, sn);
}

SdkResult<std::unique_ptr<hub::Handler>> spawn(std::shared_ptr<SdkParamStore> store,
                                               hub::DependencyValues /*values*/) {
  return shared::guarded([&]() -> SdkResult<std::unique_ptr<hub::Handler>> {
    const auto dir = cb::model_dir(*store);
    return make_handler<ResidualValue>(kRow, Binary(std::move(store), dir));
  });
}

}  // namespace kivo::sdk::families::glove::handlers::tactile_binary
