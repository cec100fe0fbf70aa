#include "core/frame/frame.hpp"

#include <cstring>

#include "core/frame/byte_order.hpp"

namespace kivo::core::frame {

namespace {

using Table = std::array<std::uint16_t, 256>;

// kTables[0] is the one-byte table; kTables[k][b] is the CRC of byte b
// followed by k zero bytes, so eight bytes fold into the register with eight
// independent lookups instead of a chain of eight dependent ones.
constexpr std::array<Table, 8> make_tables() {
  std::array<Table, 8> t{};
  for (unsigned i = 0; i < 256; ++i) {
    auto r = static_cast<std::uint16_t>(i << 8);
    for (int b = 0; b < 8; ++b) {
      r = static_cast<std::uint16_t>((r & 0x8000u) != 0 ? (r << 1) ^ 0x1021u : r << 1);
    }
    t[0][i] = r;
  }
  for (std::size_t k = 1; k < t.size(); ++k) {
    for (unsigned i = 0; i < 256; ++i) {
      const std::uint16_t prev = t[k - 1][i];
      t[k][i] = static_cast<std::uint16_t>((prev << 8) ^ t[0][prev >> 8]);
    }
  }
  return t;
}

constexpr std::array<Table, 8> kTables = make_tables();

inline std::uint16_t step(std::uint16_t reg, std::uint8_t byte) {
  return static_cast<std::uint16_t>((reg << 8) ^ kTables[0][((reg >> 8) ^ byte) & 0xFFu]);
}

}  // namespace

std::uint16_t crc16_plain(std::span<const std::uint8_t> bytes, std::uint16_t init) {
  std::uint16_t reg = init;
  for (std::uint8_t b : bytes) reg = step(reg, b);
  return reg;
}

std::uint16_t crc16_sliced(std::span<const std::uint8_t> bytes, std::uint16_t init) {
  std::uint16_t reg = init;
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  // The register's two bytes fold into the first two bytes of each block.
  for (; n >= 8; p += 8, n -= 8) {
    reg = static_cast<std::uint16_t>(
        kTables[7][p[0] ^ (reg >> 8)] ^ kTables[6][p[1] ^ (reg & 0xFFu)] ^ kTables[5][p[2]] ^
        kTables[4][p[3]] ^ kTables[3][p[4]] ^ kTables[2][p[5]] ^ kTables[1][p[6]] ^
        kTables[0][p[7]]);
  }
  for (; n != 0; ++p, --n) reg = step(reg, *p);
  return reg;
}

std::uint16_t crc16(std::span<const std::uint8_t> buffer) {
  if (buffer.size() < kCrcSize) return 0;
  std::uint16_t reg = crc16_sliced(buffer.first(buffer.size() - kCrcSize));
  reg = step(reg, 0);
  return step(reg, 0);
}

std::expected<std::size_t, FrameCodecError> PacketHeader::encode(
    std::span<std::uint8_t> out) const {
  if (out.size() < kHeaderSize) return std::unexpected(FrameCodecError::BufferTooSmall);
  std::uint8_t* p = out.data();
  p[0] = magic;
  p[1] = version;
  p[2] = msg_type;
  p[3] = flags;
  le::store(p + 4, session_id);
  le::store(p + 8, seq);
  p[12] = reserved[0];
  p[13] = reserved[1];
  le::store(p + 14, node_id);
  le::store(p + 16, payload_len);
  return kHeaderSize;
}

std::expected<PacketHeader, FrameCodecError> PacketHeader::decode(
    std::span<const std::uint8_t> in) {
  if (in.size() < kHeaderSize) return std::unexpected(FrameCodecError::InsufficientData);
  const std::uint8_t* p = in.data();
  if (p[0] != kMagic) return std::unexpected(FrameCodecError::InvalidMagic);
  if ((p[1] >> 4) != (kFrameVersion >> 4)) {
    return std::unexpected(FrameCodecError::UnsupportedVersion);
  }
  PacketHeader h;
  h.magic = p[0];
  h.version = p[1];
  h.msg_type = p[2];
  h.flags = p[3];
  h.session_id = le::load<std::uint32_t>(p + 4);
  h.seq = le::load<std::uint32_t>(p + 8);
  h.reserved = {p[12], p[13]};
  h.node_id = le::load<std::uint16_t>(p + 14);
  h.payload_len = le::load<std::uint16_t>(p + 16);
  return h;
}

std::expected<void, FrameCodecError> FrameBuilder::set_payload(
    std::span<const std::uint8_t> bytes) {
  len_ = 0;
  if (bytes.size() > kFrameBufferSize) return std::unexpected(FrameCodecError::PayloadTooLarge);
  if (!bytes.empty()) std::memcpy(payload_.data(), bytes.data(), bytes.size());
  len_ = bytes.size();
  header.payload_len = static_cast<std::uint16_t>(len_);
  return {};
}

bool FrameBuilder::append(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kFrameBufferSize - len_) return false;
  if (!bytes.empty()) std::memcpy(payload_.data() + len_, bytes.data(), bytes.size());
  len_ += bytes.size();
  return true;
}

std::expected<std::size_t, FrameCodecError> Frame::encode(FrameBuilder& builder,
                                                          std::span<std::uint8_t> out) {
  const std::size_t n = builder.payload_size();
  if (out.size() < n + kHeaderSize + kCrcSize) {
    return std::unexpected(FrameCodecError::BufferTooSmall);
  }
  builder.header.payload_len = static_cast<std::uint16_t>(n);
  if (auto r = builder.header.encode(out); !r) return std::unexpected(r.error());
  if (n != 0) std::memcpy(out.data() + kHeaderSize, builder.payload().data(), n);
  const std::size_t total = n + kHeaderSize + kCrcSize;
  out[kHeaderSize + n] = 0;
  out[kHeaderSize + n + 1] = 0;
  le::store(out.data() + kHeaderSize + n, crc16(out.first(total)));
  return total;
}

std::expected<PacketHeader, FrameCodecError> Frame::check(std::span<const std::uint8_t> in) {
  auto header = PacketHeader::decode(in);
  if (!header) return std::unexpected(header.error());
  const std::size_t n = header->payload_len;
  const std::size_t total = n + kHeaderSize + kCrcSize;
  if (in.size() < total) return std::unexpected(FrameCodecError::InsufficientData);
  if (n > kMaxDecodedPayload) return std::unexpected(FrameCodecError::PayloadTooLarge);
  const auto stored = le::load<std::uint16_t>(in.data() + kHeaderSize + n);
  if (crc16(in.first(total)) != stored) return std::unexpected(FrameCodecError::ChecksumError);
  return header;
}

std::expected<Frame, FrameCodecError> Frame::decode(std::span<const std::uint8_t> in) {
  auto header = check(in);
  if (!header) return std::unexpected(header.error());
  const std::size_t n = header->payload_len;
  Frame f{*header};
  // n <= 1480, so this always fits.
  (void)f.set_payload(in.subspan(kHeaderSize, n));
  return f;
}

}  // namespace kivo::core::frame
