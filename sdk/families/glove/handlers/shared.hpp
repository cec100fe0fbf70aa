#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "sdk/error/sdk_error.hpp"
#include "sdk/hub/handler.hpp"

/// What every glove handler factory shares: dependency lookup, the hand
/// side resolutions and the guard that keeps exceptions out of the hub.
namespace kivo::sdk::families::glove::handlers::shared {

/// Log target of this module's messages.
inline constexpr std::string_view kTarget = "kivo_sdk::devices::kivo_glove::handlers::shared";

/// The bytes stored under exactly `name`, or none.
std::optional<std::span<const std::uint8_t>> dep_param(const hub::DependencyValues& values,
                                                       std::string_view name);

/// One way of naming a frame by the glove's side: the names for "left" and
/// "right", the fallback for anything else, and the three warnings of a
/// fallback (each with one placeholder where it names a cause).
struct SideResolver {
  std::string_view left;
  std::string_view right;
  std::string_view fallback;
  std::string_view missing;      ///< no `hand_side` dependency value
  std::string_view undecodable;  ///< "{}": the decode error
  std::string_view unknown;      ///< "{}": the text received
};

/// The four resolvers of the glove handlers, one row each.
inline constexpr SideResolver kEmfTxFrame{
    "l_hand_emf_tx", "r_hand_emf_tx", "hand_emf_tx",
    R"(hand_side not available in dep_params, defaulting to Left / "hand_emf_tx")",
    R"(Failed to deserialize hand_side: {}, defaulting to Left / "hand_emf_tx")",
    R"(Unknown hand_side value "{}", defaulting to Left / "hand_emf_tx")"};
inline constexpr SideResolver kTfStaticEmfTxFrame{
    "l_hand_emf_tx", "r_hand_emf_tx", "hand_emf_tx",
    R"(hand_side not available, falling back to "hand_emf_tx")",
    R"(Failed to deserialize hand_side: {}, falling back to "hand_emf_tx")",
    R"(Unknown hand_side value "{}", falling back to "hand_emf_tx")"};
inline constexpr SideResolver kPalmImuFrame{
    "l_palm_imu_link", "r_palm_imu_link", "palm_imu_link",
    R"(hand_side not available, falling back to "palm_imu_link")",
    R"(Failed to deserialize hand_side: {}, falling back to "palm_imu_link")",
    R"(Unknown hand_side value "{}", falling back to "palm_imu_link")"};
inline constexpr SideResolver kWristFrame{
    "l_wrist", "r_wrist", "l_wrist",
    R"(tf handler: hand_side not available, falling back to "l_wrist")",
    R"(tf handler: failed to deserialize hand_side: {}, falling back to "l_wrist")",
    R"(tf handler: unknown hand_side "{}", falling back to "l_wrist")"};

/// A resolved frame name and the side flag (true: right). A fallback is
/// always the left side.
struct SideFrame {
  std::string_view frame;
  bool right = false;
};

/// Decodes `hand_side` (a postcard String) and picks the row's name; any
/// fallback logs its warning under `target`.
SideFrame resolve_side(const SideResolver& resolver,
                       std::optional<std::span<const std::uint8_t>> hand_side,
                       std::string_view target = kTarget);

/// The EMF transmitter frame and the side flag.
inline SideFrame emf_tx_frame(std::optional<std::span<const std::uint8_t>> hand_side) {
  return resolve_side(kEmfTxFrame, hand_side);
}
inline std::string_view tf_static_emf_tx_frame(
    std::optional<std::span<const std::uint8_t>> hand_side) {
  return resolve_side(kTfStaticEmfTxFrame, hand_side).frame;
}
inline std::string_view palm_imu_frame(std::optional<std::span<const std::uint8_t>> hand_side) {
  return resolve_side(kPalmImuFrame, hand_side).frame;
}
inline std::string_view wrist_frame(std::optional<std::span<const std::uint8_t>> hand_side) {
  return resolve_side(kWristFrame, hand_side).frame;
}

/// The wrist frame of a side flag, without a message of its own.
constexpr std::string_view wrist_frame_of(bool right) { return right ? "r_wrist" : "l_wrist"; }

/// Runs a factory body; an exception escaping it becomes its Internal error,
/// so nothing thrown reaches the hub or the user's interpreter.
template <class Body>
SdkResult<std::unique_ptr<hub::Handler>> guarded(Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (const std::exception& e) {
    return std::unexpected(SdkError::internal(e.what()));
  }
}

}  // namespace kivo::sdk::families::glove::handlers::shared
