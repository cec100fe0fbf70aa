#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "sdk/device/typed.hpp"
#include "sdk/error/sdk_error.hpp"

namespace kivo::sdk::hand2 {

enum class Finger : std::uint8_t { Thumb = 0, Index = 1, Middle = 2, Ring = 3, Pinky = 4 };

/// The lower-case finger name used in node paths.
std::string_view finger_name(Finger f);

inline constexpr std::size_t kJointCount = 20;

/// Error of the hand classes.
class HandError {
 public:
  using IsDisplayError = void;

  struct InvalidJointIndex {
    std::size_t index = 0;
  };

  HandError(SdkError e) : value_(std::move(e)) {}  // NOLINT: implicit wrap
  HandError(InvalidJointIndex e) : value_(e) {}    // NOLINT: implicit wrap

  const SdkError* sdk() const { return std::get_if<SdkError>(&value_); }
  std::string message() const;

 private:
  std::variant<SdkError, InvalidJointIndex> value_;
};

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

}  // namespace kivo::sdk::hand2
