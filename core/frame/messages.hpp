#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "core/frame/errors.hpp"
#include "core/frame/frame.hpp"
#include "core/varint.hpp"

/// Message codes and payload conventions of the device link.
namespace kivo::core::frame {

/// Message codes. Every request code is even; its response is code + 1.
namespace msg {
inline constexpr std::uint8_t kDiscover = 0x00;
inline constexpr std::uint8_t kDiscoverResp = 0x01;
inline constexpr std::uint8_t kHello = 0x02;
inline constexpr std::uint8_t kHelloResp = 0x03;
inline constexpr std::uint8_t kHeartbeat = 0x04;
inline constexpr std::uint8_t kHeartbeatResp = 0x05;
inline constexpr std::uint8_t kSessionClose = 0x06;
inline constexpr std::uint8_t kSessionCloseResp = 0x07;
inline constexpr std::uint8_t kNodeTypes = 0x08;
inline constexpr std::uint8_t kNodeTypesResp = 0x09;
inline constexpr std::uint8_t kNodes = 0x0A;
inline constexpr std::uint8_t kNodesResp = 0x0B;
inline constexpr std::uint8_t kTimeSync = 0x0C;
inline constexpr std::uint8_t kTimeSyncResp = 0x0D;
inline constexpr std::uint8_t kTimeOffset = 0x0E;
inline constexpr std::uint8_t kTimeOffsetResp = 0x0F;
inline constexpr std::uint8_t kGet = 0x20;
inline constexpr std::uint8_t kGetResp = 0x21;
inline constexpr std::uint8_t kSet = 0x22;
inline constexpr std::uint8_t kSetResp = 0x23;
inline constexpr std::uint8_t kPublishOpen = 0x30;
inline constexpr std::uint8_t kPublishOpenResp = 0x31;
inline constexpr std::uint8_t kSubscribe = 0x32;
inline constexpr std::uint8_t kSubscribeResp = 0x33;
inline constexpr std::uint8_t kStreamCancel = 0x34;
inline constexpr std::uint8_t kStreamCancelResp = 0x35;
inline constexpr std::uint8_t kStreamData = 0x50;
inline constexpr std::uint8_t kStreamFragment = 0x51;

/// Requests the message actor retransmits until answered.
constexpr bool is_tracked_request(std::uint8_t t) {
  switch (t) {
    case kHello: case kSessionClose: case kNodeTypes: case kNodes: case kGet: case kSet:
    case kPublishOpen: case kSubscribe: case kStreamCancel:
      return true;
    default:
      return false;
  }
}

/// Responses that complete a waiting request (matched by seq).
constexpr bool is_response(std::uint8_t t) {
  switch (t) {
    case kDiscoverResp: case kHelloResp: case kHeartbeatResp: case kSessionCloseResp:
    case kNodeTypesResp: case kNodesResp: case kTimeSyncResp: case kTimeOffsetResp:
    case kGetResp: case kSetResp: case kPublishOpenResp: case kSubscribeResp:
    case kStreamCancelResp:
      return true;
    default:
      return false;
  }
}
}  // namespace msg

/// Version byte the client compares with the HELLO response's (by high
/// nibble). Unrelated to the frame header's `kFrameVersion`.
inline constexpr std::uint8_t kHelloVersion = 0x01;

/// First byte of every request payload the client builds.
inline constexpr std::uint8_t kRequestPrefix = 0x01;

/// Request frame builders.
namespace request {

/// DISCOVER with session 0, the given seq, node 0; payload 0x01 then the
/// reply port as a varint (0 asks the device to answer the sender).
[[nodiscard]] std::expected<FrameBuilder, ProtocolError> build_discover(std::uint32_t seq,
                                                                        std::uint16_t reply_port);

/// Largest SET value the builder accepts before the frame limit applies.
inline constexpr std::size_t kMaxSetData = 2043;
/// Largest SET value a frame carries: the frame less its header, its CRC
/// and the SET's 5-byte prefix.
inline constexpr std::size_t kSetValueCapacity = kFrameBufferSize - kHeaderSize - kCrcSize - 5;

/// SET with seq 0. Payload: 0x01, u16 LE 0, resource id u16 LE, the data
/// (fixed-width fields, not varints). Data over 1495 bytes does not fit the
/// frame: `FrameDecode(PayloadTooLarge)`.
[[nodiscard]] std::expected<FrameBuilder, ProtocolError> build_set(
    std::uint32_t session_id, std::uint16_t node_id, std::uint16_t resource_id,
    std::span<const std::uint8_t> data);

/// The requests below carry a handful of varints after the prefix and always
/// fit a frame. Each has seq 0 (the message layer numbers it) and sets
/// `header.payload_len`.

/// HELLO with session 0, node 0. Payload: 0x01, the heartbeat interval as a
/// varint, the timeout count.
FrameBuilder build_hello(std::uint16_t heartbeat_interval_ms, std::uint8_t session_timeout_count);

/// HEARTBEAT. Payload: 0x01, the sender's time (microseconds since the UNIX
/// epoch) as a varint.
FrameBuilder build_heartbeat(std::uint32_t session_id, std::uint64_t now_us);

/// SESSION_CLOSE. Payload: 0x01 0x00.
FrameBuilder build_session_close(std::uint32_t session_id);

/// TIME_SYNC. Payload: 0x01, the client's send time T1 as a varint.
FrameBuilder build_time_sync(std::uint32_t session_id, std::uint64_t t1_us);

/// TIME_OFFSET. Payload: 0x01, the offset zigzag-encoded as a varint.
FrameBuilder build_time_offset(std::uint32_t session_id, std::int64_t offset_us);

/// One capability page request, `msg_type` NODE_TYPES or NODES. Payload:
/// 0x01, the request counter as a varint, the page number.
FrameBuilder build_page_request(std::uint8_t msg_type, std::uint32_t session_id,
                                std::uint16_t counter, std::uint8_t page);

/// GET. Payload: 0x01, 0 and the resource id as varints.
FrameBuilder build_get(std::uint32_t session_id, std::uint16_t node_id, std::uint16_t resource_id);

/// The parameter every stream open sends after the resource id.
inline constexpr std::uint16_t kStreamOpenParam = 100;

/// A stream open, `msg_type` PUBLISH_OPEN or SUBSCRIBE. Payload: 0x01, the
/// request id, the resource id and `kStreamOpenParam` as varints.
FrameBuilder build_stream_open(std::uint8_t msg_type, std::uint32_t session_id,
                               std::uint16_t node_id, std::uint16_t request_id,
                               std::uint16_t resource_id);

/// STREAM_CANCEL. Payload: 0x01, the request id and the stream id as varints.
FrameBuilder build_stream_cancel(std::uint32_t session_id, std::uint16_t node_id,
                                 std::uint16_t request_id, std::uint16_t stream_id);

}  // namespace request

/// Reads and writes of payload conventions.
namespace payload {

/// Size of the response status prefix: status u16 LE, device version byte.
inline constexpr std::size_t kStatusPrefixSize = 3;
/// Offset of the value in a GET response.
inline constexpr std::size_t kGetValueOffset = 5;
/// Size of the stream-data prefix the client writes.
inline constexpr std::size_t kStreamPrefixSize = 10;

/// Status prefix of a response.
struct ResponseStatus {
  /// Raw code as received (0 = success); see `status_from_code`.
  std::uint16_t code = 0;
  /// The device's protocol version byte.
  std::uint8_t version = 0;
  friend bool operator==(const ResponseStatus&, const ResponseStatus&) = default;
};

/// The status prefix, or nothing when the payload has fewer than 3 bytes.
std::optional<ResponseStatus> parse_response_status(std::span<const std::uint8_t> payload);
/// The same as a result: fewer than 3 bytes is `DeserializeError`.
[[nodiscard]] std::expected<ResponseStatus, FrameCodecError> decode_response_status(
    std::span<const std::uint8_t> payload);

/// Checked postcard reader over a response body. Every failure is
/// `DeserializeError`.
class BodyReader {
 public:
  explicit BodyReader(std::span<const std::uint8_t> in) : in_(in) {}

  [[nodiscard]] std::expected<std::uint8_t, FrameCodecError> u8();
  template <std::unsigned_integral U>
  [[nodiscard]] std::expected<U, FrameCodecError> varint() {
    auto v = core::varint::decode<U>(in_, pos_);
    if (!v) return std::unexpected(FrameCodecError::DeserializeError);
    return *v;
  }
  template <std::size_t N>
  [[nodiscard]] std::expected<std::array<std::uint8_t, N>, FrameCodecError> fixed() {
    if (in_.size() - pos_ < N) return std::unexpected(FrameCodecError::DeserializeError);
    std::array<std::uint8_t, N> out;
    for (std::size_t i = 0; i < N; ++i) out[i] = in_[pos_ + i];
    pos_ += N;
    return out;
  }
  std::size_t position() const { return pos_; }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

/// A response record that `decode_response_body` can read: a static
/// `decode_body(BodyReader&)` returning the record or a codec error.
template <class R>
concept ResponseBody = requires(BodyReader& r) {
  { R::decode_body(r) } -> std::same_as<std::expected<R, FrameCodecError>>;
};

/// Decodes a response record from offset 3 without looking at the status.
/// Under 3 bytes: `BufferTooSmall`; a malformed record: `DeserializeError`.
/// Bytes after the record are ignored.
template <ResponseBody R>
[[nodiscard]] std::expected<R, FrameCodecError> decode_response_body(
    std::span<const std::uint8_t> payload) {
  if (payload.size() < kStatusPrefixSize) return std::unexpected(FrameCodecError::BufferTooSmall);
  BodyReader reader(payload.subspan(kStatusPrefixSize));
  return R::decode_body(reader);
}

/// Writes the stream-data prefix: stream id u16 LE, then the timestamp
/// (microseconds since the UNIX epoch) u64 LE.
void encode_stream_prefix(std::uint64_t timestamp_us, std::uint16_t stream_id,
                          std::span<std::uint8_t, kStreamPrefixSize> out);

}  // namespace payload

/// DISCOVER response record, after the status prefix.
struct DiscoverResponse {
  std::uint16_t device_type = 0;
  /// Major, minor, patch.
  std::array<std::uint8_t, 3> firmware_version{};
  /// The device's UDP port; 0 when it has no network address.
  std::uint16_t port = 0;
  /// Read as UTF-8 (invalid sequences replaced), trailing zero bytes dropped.
  std::string serial_number;
  /// Network order; 0.0.0.0 means none.
  std::array<std::uint8_t, 4> ipv4{};

  /// "1.2.3".
  std::string firmware_text() const;
  /// "192.168.1.10".
  std::string ipv4_text() const;

  [[nodiscard]] static std::expected<DiscoverResponse, FrameCodecError> decode_body(
      payload::BodyReader& r);

  friend bool operator==(const DiscoverResponse&, const DiscoverResponse&) = default;
};

/// UTF-8 text of `bytes` with each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace kivo::core::frame
