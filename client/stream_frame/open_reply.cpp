/*
 * Checks a device's reply to a stream-opening request in order, message type, then status, then
 * body, and returns the stream id or the first failure as a ClientError.
 */
#include "client/stream_frame/open_reply.hpp"

#include <fmt/core.h>

#include "core/frame/messages.hpp"
#include "core/varint.hpp"

namespace kivo::client::stream {

namespace fr = core::frame;
namespace vi = core::varint;

Result<std::uint16_t> granted_stream_id(const fr::Frame& reply, std::uint8_t request_type) {
  auto protocol = [](std::string text) {
    return std::unexpected(ClientError::protocol(std::move(text)));
  };
  // The sum is an int, so a request type of 0xFF would match no reply instead of wrapping to 0.
  if (reply.header.msg_type != request_type + 1) {
    return protocol(fmt::format("Unexpected response type: 0x{:02X}", reply.header.msg_type));
  }
  auto payload = reply.payload();
  auto status = fr::payload::decode_response_status(payload);
  if (!status) return protocol("DeserializeError");
  if (status->code != 0) {
    return std::unexpected(ClientError::stream_refused(
        status->code, fmt::format("{} failed: status_code={}",
                                  request_type == fr::msg::kSubscribe ? "SUB" : "PUB", status->code)));
  }
  // Three varints; the second is the stream id.
  std::size_t pos = 3;
  auto first = vi::decode<std::uint16_t>(payload, pos);
  auto sid = first ? vi::decode<std::uint16_t>(payload, pos) : first;
  auto third = sid ? vi::decode<std::uint16_t>(payload, pos) : sid;
  // A failed decode is handed down the chain, so testing the last result covers all three, and a
  // reply cut off after the id is still rejected.
  if (!third) return protocol("DeserializeError");
  return *sid;
}

}  // namespace kivo::client::stream
