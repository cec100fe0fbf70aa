#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "core/frame/errors.hpp"

/// Device link frames: an 18-byte header, a payload, a 2-byte CRC. Pure
/// functions over caller buffers; nothing here allocates, logs or keeps state.
namespace kivo::core::frame {

inline constexpr std::size_t kHeaderSize = 18;
inline constexpr std::size_t kCrcSize = 2;
/// Payload capacity of a builder and the size of every encode buffer.
inline constexpr std::size_t kFrameBufferSize = 1500;
/// Largest payload a frame may declare and still decode.
inline constexpr std::size_t kMaxDecodedPayload = kFrameBufferSize - kHeaderSize - kCrcSize;
inline constexpr std::uint8_t kMagic = 0x4B;
/// Version byte every frame header carries; decoders accept 0x10..0x1F.
inline constexpr std::uint8_t kFrameVersion = 0x10;

/// Frame header; all multi-byte fields little-endian on the wire.
///
///  0        1         2          3       4           8       12         14        16
/// +-------+---------+----------+-------+-----------+-------+----------+---------+-------------+
/// | magic | version | msg_type | flags | session_id| seq   | reserved | node_id | payload_len |
/// +-------+---------+----------+-------+-----------+-------+----------+---------+-------------+
///
/// flags: bit 0 (R) marks a retransmission; the other bits are zero.
struct PacketHeader {
  std::uint8_t magic = kMagic;
  std::uint8_t version = kFrameVersion;
  std::uint8_t msg_type = 0;
  std::uint8_t flags = 0;
  std::uint32_t session_id = 0;
  std::uint32_t seq = 0;
  /// Kept as found when decoding; zero in frames we build.
  std::array<std::uint8_t, 2> reserved{};
  std::uint16_t node_id = 0;
  std::uint16_t payload_len = 0;

  /// Writes the 18 header bytes at the start of `out`, unchecked; returns 18.
  [[nodiscard]] std::expected<std::size_t, FrameCodecError> encode(std::span<std::uint8_t> out) const;
  /// Reads a header from the first 18 bytes; later bytes are not looked at.
  [[nodiscard]] static std::expected<PacketHeader, FrameCodecError> decode(
      std::span<const std::uint8_t> in);

  friend bool operator==(const PacketHeader&, const PacketHeader&) = default;
};

/// Flag bit 0: retransmission of an earlier request.
inline constexpr std::uint8_t kFlagRetransmission = 0x01;

/// A frame under construction: a header and a payload of at most 1500
/// bytes in fixed storage.
class FrameBuilder {
 public:
  PacketHeader header;

  FrameBuilder() = default;
  explicit FrameBuilder(const PacketHeader& h) : header(h) {}

  /// Replaces the payload and sets `header.payload_len`. More than 1500
  /// bytes: `PayloadTooLarge`, payload left empty.
  [[nodiscard]] std::expected<void, FrameCodecError> set_payload(std::span<const std::uint8_t> bytes);
  /// Appends to the payload; false (nothing copied) when the result would
  /// pass 1500 bytes. Leaves `header.payload_len` alone.
  [[nodiscard]] bool append(std::span<const std::uint8_t> bytes);

  std::span<const std::uint8_t> payload() const { return {payload_.data(), len_}; }
  std::size_t payload_size() const { return len_; }

 private:
  std::array<std::uint8_t, kFrameBufferSize> payload_;
  std::size_t len_ = 0;
};

/// A decoded frame; usable again as a builder (the retry path rebuilds a
/// request from a stored header and payload).
class Frame : public FrameBuilder {
 public:
  using FrameBuilder::FrameBuilder;

  /// Writes the whole frame (header, payload, CRC) into `out` and returns
  /// its length, payload + 20. Sets `builder.header.payload_len` first.
  [[nodiscard]] static std::expected<std::size_t, FrameCodecError> encode(
      FrameBuilder& builder, std::span<std::uint8_t> out);
  /// Checks and parses the frame at the start of `in`; bytes after it are
  /// ignored.
  [[nodiscard]] static std::expected<Frame, FrameCodecError> decode(std::span<const std::uint8_t> in);
  /// The checks of `decode` (header, length, CRC) without building the
  /// frame; the header on success.
  [[nodiscard]] static std::expected<PacketHeader, FrameCodecError> check(
      std::span<const std::uint8_t> in);
};

/// Frame CRC of a buffer whose last two bytes are the CRC slot: CRC-16 with
/// polynomial 0x1021, initial 0xFFFF, unreflected, no final XOR, over all
/// bytes but the last two followed by two zero bytes (the slot's contents
/// are ignored). 0 for fewer than 2 bytes.
std::uint16_t crc16(std::span<const std::uint8_t> buffer);

/// Plain CRC-16/IBM-3740 of `bytes` (no augmentation); 0x29B1 for
/// "123456789". The frame CRC is this function continued over two zeros.
std::uint16_t crc16_plain(std::span<const std::uint8_t> bytes, std::uint16_t init = 0xFFFF);

/// `crc16_plain` computed eight bytes at a time (the same result for every
/// input); what `crc16` runs on.
std::uint16_t crc16_sliced(std::span<const std::uint8_t> bytes, std::uint16_t init = 0xFFFF);

}  // namespace kivo::core::frame
