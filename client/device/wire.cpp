#include "client/device/wire.hpp"

#include "core/frame/messages.hpp"

namespace kivo::client::wire {

namespace fr = core::frame;

Result<void> check_status(std::span<const std::uint8_t> payload) {
  auto status = fr::payload::decode_response_status(payload);
  if (!status) return std::unexpected(deserialize_error());
  if (status->code != 0) {
    return std::unexpected(
        protocol_error(fr::ProtocolError::server_error(fr::status_from_code(status->code))));
  }
  return {};
}

Result<fr::FrameBuilder> build_request(std::uint8_t msg_type, std::uint32_t session_id,
                                       std::uint16_t node_id,
                                       std::span<const std::uint8_t> payload) {
  fr::FrameBuilder b;
  b.header.msg_type = msg_type;
  b.header.session_id = session_id;
  b.header.node_id = node_id;
  if (!b.set_payload(payload)) return std::unexpected(serialize_error());
  return b;
}

}  // namespace kivo::client::wire
