#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "base/text_formatter.hpp"
#include "sdk/device/typed.hpp"
#include "sdk/families/hand2/errors.hpp"
#include "sdk/error/sdk_error.hpp"

namespace kivo::sdk::families::hand2 {

enum class Finger : std::uint8_t { Thumb = 0, Index = 1, Middle = 2, Ring = 3, Pinky = 4 };

/// The lower-case finger name used in node paths; also the finger's display text.
std::string_view finger_name(Finger f);

inline constexpr std::size_t kJointCount = 20;

/// Checks one MIT pair (`kp`, `kd`) before it is written to a joint: both
/// finite, then both not below zero (so -0.0 passes). Fails with
/// `InvalidParameter`.
[[nodiscard]] std::expected<void, HandError> validate_mit_param(float kp, float kd);

/// One joint: its node path, e.g. "index/S2".
struct Hand2Joint {
  std::string node;
};

/// The 20 joints in flat order: finger-major, joints 1 to 4 within a finger.
class KivoHand2 {
 public:
  KivoHand2();
  const std::array<Hand2Joint, kJointCount>& joints() const { return joints_; }

 private:
  std::array<Hand2Joint, kJointCount> joints_;
};

[[nodiscard]] std::expected<const Hand2Joint*, HandError> hand_joint_record(const KivoHand2& hand,
                                                                            std::size_t index);

/// "{node}/{leaf}".
[[nodiscard]] std::string joint_resource_path(const Hand2Joint& joint, std::string_view leaf);

[[nodiscard]] SdkResult<void> joint_enable(const device::TypedTarget& d, const Hand2Joint& j);
[[nodiscard]] SdkResult<void> joint_disable(const device::TypedTarget& d, const Hand2Joint& j);
[[nodiscard]] SdkResult<void> joint_clear_fault(const device::TypedTarget& d, const Hand2Joint& j);
[[nodiscard]] SdkResult<void> joint_set_origin(const device::TypedTarget& d, const Hand2Joint& j);
[[nodiscard]] SdkResult<void> joint_clear_origin(const device::TypedTarget& d, const Hand2Joint& j);

/// A whole-hand action: an empty payload to a device-level path.
[[nodiscard]] SdkResult<void> action(const device::TypedTarget& d, std::string_view path);

}  // namespace kivo::sdk::families::hand2

/// Displays a finger as its lower-case name ("thumb" ... "pinky").
template <>
struct fmt::formatter<kivo::sdk::families::hand2::Finger> : kivo::base::TextFormatter {
  auto format(kivo::sdk::families::hand2::Finger f, fmt::format_context& ctx) const {
    return write(kivo::sdk::families::hand2::finger_name(f), ctx);
  }
};
