#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "client/error.hpp"
#include "native/error.hpp"

/// Helpers of the first hand's backend (`KivoHandComposite`): how it reads
/// resource paths, maps the bridge's errors and stamps its records.
namespace kivo::sdk::families::hand {

/// Log target of the backend's requests and stream threads.
inline constexpr std::string_view kHandlerTarget = "kivo_sdk::devices::kivo_hand::handler";
/// Log target of the hand close inside `close`.
inline constexpr std::string_view kCompositeTarget = "kivo_sdk::devices::kivo_hand::composite";

/// A resource path as the backend classifies it; exact, case-sensitive
/// comparisons, no trimming (the `Device` validated the path already).
struct HandPath {
  enum class Kind : std::uint8_t {
    TactileStatus,  ///< "tactile/status" or "tactile.status"
    Tactile,        ///< any other "tactile/" or "tactile." path; `rest` is its sub-path
    JointStates,    ///< "joint/states"
    JointTarget,    ///< "joint/target_position" or "joint_command"
    HandValue,      ///< one of the five hand values; `rest` is its name
    Unknown,
  };
  Kind kind = Kind::Unknown;
  /// Views the path given to `parse_path`.
  std::string_view rest;
};

[[nodiscard]] HandPath parse_path(std::string_view path);

/// The device client's error for a bridge error: the USB and link-loss words
/// become "device disconnected", a closed session `Disconnected`, a time-out
/// `OperationTimeout` and a missing feature `Unsupported` (both reading as the
/// protocol errors "timeout" and "unsupported: ..." they always did).
[[nodiscard]] client::ClientError map_native_error(const native::NativeError& e);

/// Milliseconds since the Unix epoch by the system clock; 0 before the epoch.
[[nodiscard]] std::uint64_t now_ms();
/// Microseconds since the Unix epoch by the system clock; 0 before the epoch.
[[nodiscard]] std::uint64_t now_us();

/// The postcard form of a `TactileGloveStatus`.
[[nodiscard]] std::vector<std::uint8_t> encode_tactile_status(std::uint32_t last_frame_age_ms,
                                                              std::uint8_t state);

/// The status of the glove link at `now` (ms since the epoch): state 1 with
/// the age of the last frame taken (0 when none, or when the clock went back
/// before it; low 32 bits), or state 0 and age 0 without a glove.
struct TactileLinkStatus {
  std::uint8_t state = 0;
  std::uint32_t last_frame_age_ms = 0;
};
[[nodiscard]] TactileLinkStatus tactile_link_status(bool glove_present, std::uint64_t last_frame_ms,
                                                    std::uint64_t now);

}  // namespace kivo::sdk::families::hand
