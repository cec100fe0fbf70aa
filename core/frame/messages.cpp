#include "core/frame/messages.hpp"

#include <fmt/core.h>

#include "base/result.hpp"
#include "core/frame/byte_order.hpp"

namespace kivo::core::frame {

namespace request {

namespace {

// The prefix and up to four varints; every request below fits.
class SmallPayload {
 public:
  SmallPayload() { buf_[n_++] = kRequestPrefix; }
  template <std::unsigned_integral U>
  SmallPayload& number(U v) {
    n_ += varint::encode(v, buf_.data() + n_);
    return *this;
  }
  SmallPayload& byte(std::uint8_t b) {
    buf_[n_++] = b;
    return *this;
  }
  FrameBuilder frame(std::uint8_t msg_type, std::uint32_t session_id,
                     std::uint16_t node_id = 0) const {
    FrameBuilder b;
    b.header.msg_type = msg_type;
    b.header.session_id = session_id;
    b.header.node_id = node_id;
    (void)b.set_payload(std::span(buf_).first(n_));
    return b;
  }

 private:
  std::array<std::uint8_t, 1 + 4 * varint::kMaxBytes<std::uint64_t>> buf_{};
  std::size_t n_ = 0;
};

}  // namespace

std::expected<FrameBuilder, ProtocolError> build_discover(std::uint32_t seq,
                                                          std::uint16_t reply_port) {
  FrameBuilder b = SmallPayload().number(reply_port).frame(msg::kDiscover, 0);
  b.header.seq = seq;
  return b;
}

std::expected<FrameBuilder, ProtocolError> build_set(std::uint32_t session_id,
                                                     std::uint16_t node_id,
                                                     std::uint16_t resource_id,
                                                     std::span<const std::uint8_t> data) {
  const auto too_large = std::unexpected(ProtocolError::frame_decode(FrameCodecError::PayloadTooLarge));
  if (data.size() > kMaxSetData) return too_large;
  FrameBuilder b;
  b.header.msg_type = msg::kSet;
  b.header.session_id = session_id;
  b.header.node_id = node_id;
  std::array<std::uint8_t, 5> fixed{};
  fixed[0] = kRequestPrefix;
  le::store(fixed.data() + 1, std::uint16_t{0});
  le::store(fixed.data() + 3, resource_id);
  if (!b.set_payload(fixed) || !b.append(data)) return too_large;
  b.header.payload_len = static_cast<std::uint16_t>(b.payload_size());
  return b;
}


FrameBuilder build_hello(std::uint16_t heartbeat_interval_ms, std::uint8_t session_timeout_count) {
  return SmallPayload()
      .number(heartbeat_interval_ms)
      .byte(session_timeout_count)
      .frame(msg::kHello, 0);
}

FrameBuilder build_heartbeat(std::uint32_t session_id, std::uint64_t now_us) {
  return SmallPayload().number(now_us).frame(msg::kHeartbeat, session_id);
}

FrameBuilder build_session_close(std::uint32_t session_id) {
  return SmallPayload().byte(0x00).frame(msg::kSessionClose, session_id);
}

FrameBuilder build_time_sync(std::uint32_t session_id, std::uint64_t t1_us) {
  return SmallPayload().number(t1_us).frame(msg::kTimeSync, session_id);
}

FrameBuilder build_time_offset(std::uint32_t session_id, std::int64_t offset_us) {
  return SmallPayload().number(varint::zigzag(offset_us)).frame(msg::kTimeOffset, session_id);
}

FrameBuilder build_page_request(std::uint8_t msg_type, std::uint32_t session_id,
                                std::uint16_t counter, std::uint8_t page) {
  return SmallPayload().number(counter).byte(page).frame(msg_type, session_id);
}

FrameBuilder build_get(std::uint32_t session_id, std::uint16_t node_id, std::uint16_t resource_id) {
  return SmallPayload().number(std::uint16_t{0}).number(resource_id).frame(msg::kGet, session_id,
                                                                          node_id);
}

FrameBuilder build_stream_open(std::uint8_t msg_type, std::uint32_t session_id,
                               std::uint16_t node_id, std::uint16_t request_id,
                               std::uint16_t resource_id) {
  return SmallPayload()
      .number(request_id)
      .number(resource_id)
      .number(kStreamOpenParam)
      .frame(msg_type, session_id, node_id);
}

FrameBuilder build_stream_cancel(std::uint32_t session_id, std::uint16_t node_id,
                                 std::uint16_t request_id, std::uint16_t stream_id) {
  return SmallPayload().number(request_id).number(stream_id).frame(msg::kStreamCancel, session_id,
                                                                   node_id);
}

}  // namespace request

namespace payload {

std::optional<ResponseStatus> parse_response_status(std::span<const std::uint8_t> payload) {
  if (payload.size() < kStatusPrefixSize) return std::nullopt;
  return ResponseStatus{le::load<std::uint16_t>(payload.data()), payload[2]};
}

std::expected<ResponseStatus, FrameCodecError> decode_response_status(
    std::span<const std::uint8_t> payload) {
  auto s = parse_response_status(payload);
  if (!s) return std::unexpected(FrameCodecError::DeserializeError);
  return *s;
}

std::expected<std::uint8_t, FrameCodecError> BodyReader::u8() {
  if (pos_ >= in_.size()) return std::unexpected(FrameCodecError::DeserializeError);
  return in_[pos_++];
}

void encode_stream_prefix(std::uint64_t timestamp_us, std::uint16_t stream_id,
                          std::span<std::uint8_t, kStreamPrefixSize> out) {
  le::store(out.data(), stream_id);
  le::store(out.data() + 2, timestamp_us);
}

}  // namespace payload

std::string DiscoverResponse::firmware_text() const {
  return fmt::format("{}.{}.{}", firmware_version[0], firmware_version[1], firmware_version[2]);
}

std::string DiscoverResponse::ipv4_text() const {
  return fmt::format("{}.{}.{}.{}", ipv4[0], ipv4[1], ipv4[2], ipv4[3]);
}

std::expected<DiscoverResponse, FrameCodecError> DiscoverResponse::decode_body(
    payload::BodyReader& r) {
  DiscoverResponse d;
  d.device_type = KIVO_TRY(r.varint<std::uint16_t>());
  d.firmware_version = KIVO_TRY(r.fixed<3>());
  d.port = KIVO_TRY(r.varint<std::uint16_t>());
  auto sn = KIVO_TRY(r.fixed<16>());
  std::size_t len = sn.size();
  while (len > 0 && sn[len - 1] == 0) --len;
  d.serial_number = utf8_lossy(std::span(sn).first(len));
  d.ipv4 = KIVO_TRY(r.fixed<4>());
  return d;
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const std::uint8_t b = bytes[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // Sequence length and the allowed range of the second byte; later
    // bytes are always 0x80..0xBF.
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    std::size_t good = 0;  // continuation bytes that fit
    while (good < need && i + 1 + good < n) {
      const std::uint8_t c = bytes[i + 1 + good];
      const bool ok = good == 0 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
      ++good;
    }
    if (need != 0 && good == need) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), need + 1);
    } else {
      // The lead byte and its fitting continuation bytes are one maximal
      // invalid part; a byte that did not fit starts the next sequence.
      out += kReplacement;
    }
    i += 1 + good;
  }
  return out;
}

}  // namespace kivo::core::frame
