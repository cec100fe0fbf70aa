#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/frame/errors.hpp"

namespace kivo::client::stream {

/// Values up to this many bytes travel in one stream data frame.
inline constexpr std::size_t kSingleFrameLimit = 1400;
/// Data bytes per fragment; the last takes the remainder.
inline constexpr std::size_t kFragmentDataSize = 1024;
/// Most fragments of one value, either direction.
inline constexpr std::size_t kMaxFragments = 64;
/// Fixed prefix of a host-to-device stream data payload: stream id, timestamp.
inline constexpr std::size_t kPublishPrefixSize = 10;

/// Head of every fragment payload, as varints in field order.
struct FragmentHeader {
  std::uint16_t stream_id = 0;
  std::uint64_t timestamp = 0;
  std::uint32_t total_len = 0;
  std::uint32_t offset = 0;
  std::uint16_t index = 0;
  std::uint16_t count = 0;

  static constexpr std::size_t kBufferSize = 32;

  /// Writes the header into `out` (at least `kBufferSize` bytes); the length.
  [[nodiscard]] std::expected<std::size_t, core::frame::FrameCodecError> encode(
      std::span<std::uint8_t> out) const;
  /// Reads a header from the front of `in`; `consumed` gets its length.
  [[nodiscard]] static std::optional<FragmentHeader> decode(std::span<const std::uint8_t> in,
                                                            std::size_t& consumed);

  friend bool operator==(const FragmentHeader&, const FragmentHeader&) = default;
};

enum class FragmentError : std::uint8_t { BufferTooSmall, TooManyFragments, EncodeFailed };

/// The error's name, e.g. "TooManyFragments".
std::string_view fragment_error_name(FragmentError e);

/// Stream id, timestamp and value of a device-to-host stream data payload.
struct StreamValue {
  std::uint16_t stream_id = 0;
  std::uint64_t timestamp = 0;
  std::span<const std::uint8_t> data;
};

/// Reads the varint prefix of a device-to-host stream data payload.
[[nodiscard]] std::optional<StreamValue> decode_stream_data(std::span<const std::uint8_t> payload);

namespace fragmenter {

/// Fragments a value of `len` bytes needs: 1 for an empty value.
/// `data_size` must be above 0.
std::size_t fragment_count(std::size_t data_size, std::size_t len);

/// The encoded fragment frames of one value, in index order; fragment i
/// carries seq `base_seq` + i.
[[nodiscard]] std::expected<std::vector<std::vector<std::uint8_t>>, FragmentError>
split_into_frames(std::size_t data_size, std::uint32_t session_id, std::uint32_t base_seq,
                  std::uint16_t node_id, std::uint16_t stream_id, std::uint64_t timestamp,
                  std::span<const std::uint8_t> data);

}  // namespace fragmenter

}  // namespace kivo::client::stream
