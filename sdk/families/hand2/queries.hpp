#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>

#include "core/schema/records.hpp"
#include "sdk/device/device.hpp"
#include "sdk/families/hand2/errors.hpp"
#include "sdk/families/hand2/joints.hpp"
#include "sdk/handedness.hpp"

/// What the second hand answers beyond single resources: its side, its
/// online joints and a fingertip's tactile status.
namespace kivo::sdk::families::hand2 {

/// The hand's side from its "handedness" byte (1 left, 2 right);
/// `NoHandedness` for any other byte.
[[nodiscard]] std::expected<Handedness, HandError> handedness(const Device& device);

/// How many of the 20 joints "comm_diag/hand" reports online (each finger's
/// fifth node is its fingertip's tactile slot, not a joint).
[[nodiscard]] std::expected<std::uint64_t, HandError> online_joint_count(const Device& device);

/// A fingertip's tactile sensor: its model and state bytes, each 0 or 1.
struct TactileStatus {
  std::uint8_t model = 0;
  std::uint8_t state = 0;
};

/// How `tactile_status` waits for a fingertip's answer.
struct TactilePollOptions {
  /// GETs of the state before giving up with `TactileStatusTimeout`.
  int polls = 50;
  /// Wait between two GETs while the state reads "pending" (255).
  std::chrono::milliseconds gap{20};
};

/// Asks `finger`'s tactile sensor for its status ("tactile_query_status"),
/// then reads "tactile_state" until it is no longer pending, then
/// "tactile_type". `TactileStatusInvalid` when either byte is above 1.
/// Blocks the caller up to `polls` times `gap`.
[[nodiscard]] std::expected<TactileStatus, HandError> tactile_status(
    const Device& device, Finger finger, const TactilePollOptions& options = {});

/// A fingertip's self-describing sensor info, read in chunks: each SET of
/// "fingertip.info_req" (finger, offset) is answered by a GET of
/// "fingertip.info_chunk"; an empty chunk ends the transfer.
/// `InvalidParameter` when a chunk or the whole does not decode, a chunk
/// echoes another finger or offset, or the offset would pass 65535.
[[nodiscard]] std::expected<core::schema::FingertipSensorInfo, HandError> fingertip_info(
    const Device& device, Finger finger);

/// The joint id byte of a bus index and a 1-based node id
/// (bus_id * 5 + node_id - 1); none when it passes 255.
std::optional<std::uint8_t> joint_id_from_bus_node(std::uint8_t bus_id, std::uint8_t node_id);

}  // namespace kivo::sdk::families::hand2
