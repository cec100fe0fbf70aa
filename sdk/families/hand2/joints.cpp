/*
 * Names the hand's joints and sends them commands. KivoHand2 builds the node paths once,
 * hand_joint_record hands out a checked pointer to one of them, and the joint commands join that
 * node with a leaf name and write raw bytes through the device target. Their results are those of
 * the device write, passed on unchanged.
 */
#include "sdk/families/hand2/joints.hpp"

#include <bit>

#include <fmt/core.h>

namespace kivo::sdk::families::hand2 {

namespace {

// Setting and clearing the origin share this leaf; only the first payload byte tells them apart.
constexpr std::string_view kOriginCtrl = "od/aux/set_origin_ctrl";

SdkResult<void> write(const device::TypedTarget& d, const Hand2Joint& j, std::string_view leaf,
                      std::span<const std::uint8_t> payload) {
  return device::set_raw(d, joint_resource_path(j, leaf), payload);
}

}  // namespace

std::string_view finger_name(Finger f) {
  switch (f) {
    case Finger::Thumb:
      return "thumb";
    case Finger::Index:
      return "index";
    case Finger::Middle:
      return "middle";
    case Finger::Ring:
      return "ring";
    case Finger::Pinky:
      return "pinky";
  }
  // Reached only by a value outside the five enumerators, for example from a cast; the name is
  // then empty.
  return {};
}

namespace {

// Reads the exponent bits, so no fast-math flag can fold the test away.
bool is_finite(float v) {
  // Infinities and NaNs have all eight exponent bits set. The mask drops the sign, so negative
  // infinity (0xFF800000) is caught too, while 1.0F (0x3F800000) passes.
  constexpr std::uint32_t kExponent = 0x7F80'0000;
  return (std::bit_cast<std::uint32_t>(v) & kExponent) != kExponent;
}

}  // namespace

std::expected<void, HandError> validate_mit_param(float kp, float kd) {
  // Must come before the sign test: NaN < 0 is false, so a NaN would pass that one.
  if (!is_finite(kp) || !is_finite(kd)) {
    return std::unexpected(
        HandError::InvalidParameter{"MitParam fields must be finite (no NaN/Infinity)"});
  }
  if (kp < 0.0F || kd < 0.0F) {
    return std::unexpected(
        HandError::InvalidParameter{"MitParam fields (kp, kd) must be non-negative"});
  }
  return {};
}

KivoHand2::KivoHand2() {
  // Four joints per finger: k = 5 gives finger 1 and joint 2, "index/S2", and k = 19 gives
  // "pinky/S4". A count above 20 would run past the last finger.
  for (std::size_t k = 0; k < kJointCount; ++k) {
    joints_[k].node = fmt::format("{}/S{}", finger_name(static_cast<Finger>(k / 4)), (k % 4) + 1);
  }
}

std::expected<const Hand2Joint*, HandError> hand_joint_record(const KivoHand2& hand,
                                                              std::size_t index) {
  // On success the pointer refers into `hand`, so it must not outlive it.
  if (index >= kJointCount) return std::unexpected(HandError::InvalidJointIndex{index});
  return &hand.joints()[index];
}

std::string joint_resource_path(const Hand2Joint& joint, std::string_view leaf) {
  return fmt::format("{}/{}", joint.node, leaf);
}

SdkResult<void> joint_enable(const device::TypedTarget& d, const Hand2Joint& j) {
  return write(d, j, "motor_enable", {});
}
SdkResult<void> joint_disable(const device::TypedTarget& d, const Hand2Joint& j) {
  return write(d, j, "motor_disable", {});
}
SdkResult<void> joint_clear_fault(const device::TypedTarget& d, const Hand2Joint& j) {
  return write(d, j, "clear_fault", {});
}
SdkResult<void> joint_set_origin(const device::TypedTarget& d, const Hand2Joint& j) {
  constexpr std::array<std::uint8_t, 4> kSet{1, 0, 0, 0};
  return write(d, j, kOriginCtrl, kSet);
}
SdkResult<void> joint_clear_origin(const device::TypedTarget& d, const Hand2Joint& j) {
  constexpr std::array<std::uint8_t, 4> kClear{2, 0, 0, 0};
  return write(d, j, kOriginCtrl, kClear);
}

// Unlike the joint commands, this sends `path` as given, with no node in front.
SdkResult<void> action(const device::TypedTarget& d, std::string_view path) {
  return device::set_raw(d, path, {});
}

}  // namespace kivo::sdk::families::hand2
