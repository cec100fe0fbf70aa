/*
 * Splits a stream value into encoded fragment frames and reads fragment headers and plain stream
 * values back. Header fields are varints without tags, so encoder and decoder must keep the same
 * field order. `split_into_frames` works out the fragment count first, then gives each frame a
 * header that places its slice within the whole value.
 */
#include "client/stream_frame/fragment.hpp"

#include <algorithm>
#include <array>

#include "core/frame/frame.hpp"
#include "core/frame/messages.hpp"
#include "core/varint.hpp"

namespace kivo::client::stream {

namespace fr = core::frame;
namespace vi = core::varint;

std::expected<std::size_t, fr::FrameCodecError> FragmentHeader::encode(
    std::span<std::uint8_t> out) const {
  // Asks for the full `kBufferSize` even when the varints would come out shorter, because
  // `vi::encode` gets a bare pointer and cannot see where the buffer ends.
  if (out.size() < kBufferSize) return std::unexpected(fr::FrameCodecError::SerializeError);
  std::size_t n = 0;
  n += vi::encode(stream_id, out.data() + n);
  n += vi::encode(timestamp, out.data() + n);
  n += vi::encode(total_len, out.data() + n);
  n += vi::encode(offset, out.data() + n);
  n += vi::encode(index, out.data() + n);
  n += vi::encode(count, out.data() + n);
  return n;
}

std::optional<FragmentHeader> FragmentHeader::decode(std::span<const std::uint8_t> in,
                                                     std::size_t& consumed) {
  // Reads through a local position, so `consumed` is left untouched when a field fails to decode.
  std::size_t pos = 0;
  FragmentHeader h;
  auto sid = vi::decode<std::uint16_t>(in, pos);
  if (!sid) return std::nullopt;
  auto ts = vi::decode<std::uint64_t>(in, pos);
  if (!ts) return std::nullopt;
  auto total = vi::decode<std::uint32_t>(in, pos);
  if (!total) return std::nullopt;
  auto off = vi::decode<std::uint32_t>(in, pos);
  if (!off) return std::nullopt;
  auto idx = vi::decode<std::uint16_t>(in, pos);
  if (!idx) return std::nullopt;
  auto cnt = vi::decode<std::uint16_t>(in, pos);
  if (!cnt) return std::nullopt;
  h.stream_id = *sid;
  h.timestamp = *ts;
  h.total_len = *total;
  h.offset = *off;
  h.index = *idx;
  h.count = *cnt;
  consumed = pos;
  return h;
}

std::string_view fragment_error_name(FragmentError e) {
  switch (e) {
    case FragmentError::BufferTooSmall:
      return "BufferTooSmall";
    case FragmentError::TooManyFragments:
      return "TooManyFragments";
    case FragmentError::EncodeFailed:
      return "EncodeFailed";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

std::optional<StreamValue> decode_stream_data(std::span<const std::uint8_t> payload) {
  std::size_t pos = 0;
  auto sid = vi::decode<std::uint16_t>(payload, pos);
  if (!sid) return std::nullopt;
  auto ts = vi::decode<std::uint64_t>(payload, pos);
  if (!ts) return std::nullopt;
  // The value starts where the prefix as read ends, so an over-long but
  // valid varint does not leak prefix bytes into the value.
  return StreamValue{*sid, *ts, payload.subspan(pos)};
}

namespace fragmenter {

// Rounds up: 250 bytes at a `data_size` of 100 give (250 + 99) / 100 = 3. An empty value still
// counts as one fragment, so that a frame goes out for it. `data_size` must not be 0.
std::size_t fragment_count(std::size_t data_size, std::size_t len) {
  if (len == 0) return 1;
  return (len + data_size - 1) / data_size;
}

std::expected<std::vector<std::vector<std::uint8_t>>, FragmentError> split_into_frames(
    std::size_t data_size, std::uint32_t session_id, std::uint32_t base_seq,
    std::uint16_t node_id, std::uint16_t stream_id, std::uint64_t timestamp,
    std::span<const std::uint8_t> data) {
  const std::size_t count = fragment_count(data_size, data.size());
  // Must come before the loop, which narrows `index` and `count` to 16 bits.
  if (count > kMaxFragments) return std::unexpected(FragmentError::TooManyFragments);
  std::vector<std::vector<std::uint8_t>> frames;
  frames.reserve(count);
  // Exactly the size `encode` demands. The buffer is reused, so bytes past `*hn` may be left from
  // an earlier fragment.
  std::array<std::uint8_t, FragmentHeader::kBufferSize> head{};
  for (std::size_t index = 0; index < count; ++index) {
    const std::size_t offset = index * data_size;
    // The last fragment may be short: 250 bytes at a `data_size` of 100 end at 100, 200 and 250.
    const std::size_t end = std::min(offset + data_size, data.size());
    FragmentHeader fh{stream_id,
                      timestamp,
                      static_cast<std::uint32_t>(data.size()),
                      static_cast<std::uint32_t>(offset),
                      static_cast<std::uint16_t>(index),
                      static_cast<std::uint16_t>(count)};
    auto hn = fh.encode(head);
    // A failure at any fragment discards the frames built so far; the caller gets the whole set or
    // none.
    if (!hn) return std::unexpected(FragmentError::EncodeFailed);
    fr::FrameBuilder b;
    b.header.msg_type = fr::msg::kStreamFragment;
    b.header.session_id = session_id;
    // Fragments take consecutive sequence numbers, so one call uses up `count` of them from
    // `base_seq`, wrapping past the 32-bit maximum.
    b.header.seq = base_seq + static_cast<std::uint32_t>(index);
    b.header.node_id = node_id;
    if (!b.set_payload(std::span(head).first(*hn))) {
      return std::unexpected(FragmentError::BufferTooSmall);
    }
    // For an empty value both `offset` and `end` are 0, which appends an empty slice after the
    // header.
    if (!b.append(data.subspan(std::min(offset, data.size()),
                                       end > offset ? end - offset : 0))) {
      return std::unexpected(FragmentError::BufferTooSmall);
    }
    // Encoded into a full-size buffer first, as the frame's length is known only afterwards, then
    // cut to the `*n` bytes written.
    std::vector<std::uint8_t> out(fr::kFrameBufferSize, 0);
    auto n = fr::Frame::encode(b, out);
    if (!n) return std::unexpected(FragmentError::EncodeFailed);
    out.resize(*n);
    frames.push_back(std::move(out));
  }
  return frames;
}

}  // namespace fragmenter

}  // namespace kivo::client::stream
