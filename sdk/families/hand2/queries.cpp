/*
 * Asks the second hand for its side, online joints, tactile state and fingertip sensor record, and
 * converts bus addresses to joint ids. The device queries block the calling thread and return at
 * the first failed exchange, with the SDK's error wrapped in a HandError. Two of them are
 * conversations whose order matters: the tactile query is started and then polled, and the
 * fingertip record is fetched piece by piece before it is decoded.
 */
#include "sdk/families/hand2/queries.hpp"

#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "core/payload/codec.hpp"

namespace kivo::sdk::families::hand2 {
namespace {

/// The state byte while the fingertip has not answered yet.
constexpr std::uint8_t kTactilePending = 255;

}  // namespace

std::expected<Handedness, HandError> handedness(const Device& device) {
  auto side = device.get<std::uint8_t>("handedness");
  if (!side) return std::unexpected(std::move(side.error()));
  if (*side == 1) return Handedness::Left;
  if (*side == 2) return Handedness::Right;
  return std::unexpected(HandError::NoHandedness{*side});
}

std::expected<std::uint64_t, HandError> online_joint_count(const Device& device) {
  auto diag = device.get<core::schema::HandCommunicationDiagnostics>("comm_diag/hand");
  if (!diag) return std::unexpected(std::move(diag.error()));
  std::uint64_t count = 0;
  for (const auto& finger : diag->fingers) {
    // Any nonzero flag counts as one joint, so a value of 3 still adds 1.
    for (std::size_t n = 0; n < 4; ++n) count += finger.nodes[n].online != 0 ? 1 : 0;
  }
  return count;
}

std::expected<TactileStatus, HandError> tactile_status(const Device& device, Finger finger,
                                                       const TactilePollOptions& options) {
  const std::string base = std::string(finger_name(finger)) + "/tactile/";
  // Starts the query on the fingertip; the state polled below is its answer, so this has to come
  // first.
  if (auto done = device.execute_action(base + "tactile_query_status"); !done) {
    return std::unexpected(std::move(done.error()));
  }
  TactileStatus status;
  for (int poll = 0;; ++poll) {
    // Checked before the read, so polls = 3 allows three reads, with a sleep after each pending
    // one, and polls = 0 times out without reading.
    if (poll == options.polls) return std::unexpected(HandError::TactileStatusTimeout{});
    auto v = device.get<std::uint8_t>(base + "tactile_state");
    if (!v) return std::unexpected(std::move(v.error()));
    // Any byte but 255 ends the polling, even one out of range: 7 leaves the loop and is refused
    // by the check after it.
    if (*v != kTactilePending) {
      status.state = *v;
      break;
    }
    // The firmware reports "pending" until the fingertip answered.
    std::this_thread::sleep_for(options.gap);
  }
  if (status.state > 1) return std::unexpected(HandError::TactileStatusInvalid{});
  auto model = device.get<std::uint8_t>(base + "tactile_type");
  if (!model) return std::unexpected(std::move(model.error()));
  if (*model > 1) return std::unexpected(HandError::TactileStatusInvalid{});
  status.model = *model;
  return status;
}

std::expected<core::schema::FingertipSensorInfo, HandError> fingertip_info(const Device& device,
                                                                           Finger finger) {
  namespace schema = core::schema;
  // The enum's numbers go out in the request, thumb 0 to pinky 4, so renumbering Finger would ask
  // for another fingertip.
  const auto id = static_cast<std::uint8_t>(finger);
  auto invalid = [](std::string text) {
    return std::unexpected(HandError::InvalidParameter{std::move(text)});
  };
  std::vector<std::uint8_t> buffer;
  std::uint16_t offset = 0;
  for (;;) {
    const auto req = core::payload::postcard_encode(schema::FingertipInfoReq{id, offset});
    // Each round writes the finger and offset wanted, then reads the chunk parameter. The two
    // steps must stay paired, since the read itself carries no offset.
    if (auto sent = device.set_raw("fingertip.info_req", req); !sent) {
      return std::unexpected(std::move(sent.error()));
    }
    auto raw = device.get_param_raw("fingertip.info_chunk");
    if (!raw) return std::unexpected(std::move(raw.error()));
    auto chunk = core::payload::postcard_decode<schema::FingertipInfoChunk>(*raw);
    if (!chunk) return invalid(fmt::format("decode info_chunk: {}", chunk.error().message()));
    // Keeps a chunk that answers another request, such as one left from an earlier offset, out of
    // the buffer.
    if (chunk->finger != id || chunk->offset != offset) {
      return invalid(fmt::format("info_chunk echo mismatch: got {}/{}, want {}/{}", chunk->finger,
                                 chunk->offset, id, offset));
    }
    // An empty chunk ends the transfer; `total` takes no part.
    if (chunk->chunk.empty()) break;
    // The sum is computed as std::size_t, so it cannot wrap: offset 65500 plus 100 bytes is 65600,
    // above 65535, and fails. This keeps the narrowing below lossless and bounds the loop, as each
    // nonempty chunk moves the offset forward.
    if (offset + chunk->chunk.size() > 0xFFFF) return invalid("info offset overflow");
    buffer.insert(buffer.end(), chunk->chunk.begin(), chunk->chunk.end());
    offset = static_cast<std::uint16_t>(offset + chunk->chunk.size());
  }
  // The chunks are slices of one encoded record, so decoding waits until all are joined.
  auto info = core::payload::postcard_decode<schema::FingertipSensorInfo>(buffer);
  if (!info) return invalid(fmt::format("decode SensorInfo: {}", info.error().message()));
  return std::move(*info);
}

std::optional<std::uint8_t> joint_id_from_bus_node(std::uint8_t bus_id, std::uint8_t node_id) {
  // Widened: (52, 1) must not wrap around to joint 4.
  const unsigned id = bus_id * 5U + node_id - 1U;
  // The largest id that fits is 255, from (51, 1). For (0, 0) the unsigned subtraction wraps to a
  // huge value, which this check also turns into nullopt.
  if (id > 0xFF) return std::nullopt;
  return static_cast<std::uint8_t>(id);
}

}  // namespace kivo::sdk::families::hand2
