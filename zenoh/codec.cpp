/*
 * Writes and reads the basic pieces of the wire format: variable-length integers, length-prefixed
 * bytes and text, ids, extensions and key expressions. Writer appends to out_, while Reader moves
 * pos_ forward over data_ and checks the remaining size before taking anything. The bytes carry no
 * field names, so a reader must ask for the pieces in the order they were written, with flags from
 * an earlier header saying which optional ones are there. KIVO_TRY hands a failure straight to the
 * caller, and bytes consumed before it stay consumed.
 */
#include "zenoh/codec.hpp"

#include <random>

#include <fmt/core.h>

namespace kz {

void Writer::zint(std::uint64_t v) {
  // Eight groups of 7 bits with a continuation bit; a 9th byte takes the
  // remaining 8 bits whole.
  for (std::size_t i = 0; i < kZintMaxBytes - 1; ++i) {
    if (v < 0x80) {
      out_.push_back(static_cast<std::uint8_t>(v));
      return;
    }
    // The lowest 7 bits go first, marked to say that more follow. For example, 300 becomes 0xac
    // 0x02.
    out_.push_back(static_cast<std::uint8_t>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  // Eight shifts have removed 56 bits, so at most 8 are left and the cast loses nothing.
  out_.push_back(static_cast<std::uint8_t>(v));
}

void Writer::zbytes(std::span<const std::uint8_t> data) {
  zint(data.size());
  bytes(data);
}

void Writer::zstring(std::string_view text) {
  zint(text.size());
  out_.insert(out_.end(), text.begin(), text.end());
}

// Must agree with Writer::zint: 127 takes 1 byte, 128 takes 2 and 16384 takes 3. The cap reflects
// that the last byte holds 8 bits and has no continuation bit.
std::size_t zint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80 && n < kZintMaxBytes) {
    v >>= 7;
    ++n;
  }
  return n;
}

Result<std::uint8_t> Reader::u8() {
  if (pos_ >= data_.size()) return fail(ErrorKind::Truncated);
  return data_[pos_++];
}

Result<std::uint8_t> Reader::peek() const {
  if (pos_ >= data_.size()) return fail(ErrorKind::Truncated);
  return data_[pos_];
}

Result<std::uint64_t> Reader::zint() {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < kZintMaxBytes; ++i) {
    std::uint8_t b = KIVO_TRY(u8());
    // The last byte is taken whole, its top bit being data, so it is handled before the
    // continuation test.
    if (i == kZintMaxBytes - 1) return value | (static_cast<std::uint64_t>(b) << 56);
    value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) return value;
  }
  return fail(ErrorKind::BadInt);
}

Result<std::uint64_t> Reader::zint_bounded(unsigned bits) {
  std::uint64_t v = KIVO_TRY(zint());
  // Shifting a 64-bit value by 64 is undefined, so full width skips the test. With 8 bits, 255
  // passes and 256 is refused.
  if (bits < 64 && (v >> bits) != 0) {
    return fail(ErrorKind::BadInt, fmt::format("{} does not fit in {} bits", v, bits));
  }
  return v;
}

Result<std::uint16_t> Reader::z16() { return static_cast<std::uint16_t>(KIVO_TRY(zint_bounded(16))); }

Result<std::uint32_t> Reader::z32() { return static_cast<std::uint32_t>(KIVO_TRY(zint_bounded(32))); }

Result<base::Bytes> Reader::bytes(std::size_t n) {
  // Compared with what remains rather than by adding to pos_, where a huge n could overflow.
  if (n > remaining()) return fail(ErrorKind::Truncated);
  base::Bytes out = data_.slice(pos_, n);
  pos_ += n;
  return out;
}

Result<base::Bytes> Reader::zbytes(unsigned len_bits) {
  std::uint64_t n = KIVO_TRY(zint_bounded(len_bits));
  // Checked while still 64 bits wide; on a platform with a smaller size_t the cast below could
  // otherwise turn a huge length into a small one.
  if (n > remaining()) return fail(ErrorKind::Truncated);
  return bytes(static_cast<std::size_t>(n));
}

Result<std::string> Reader::zstring(unsigned len_bits) {
  base::Bytes b = KIVO_TRY(zbytes(len_bits));
  return std::string(b.as_string_view());
}

// Takes everything left, possibly nothing, and leaves the reader at its end.
base::Bytes Reader::rest() {
  base::Bytes out = data_.slice(pos_);
  pos_ = data_.size();
  return out;
}

std::string_view whatami_name(WhatAmI w) {
  switch (w) {
    case WhatAmI::Router:
      return "router";
    case WhatAmI::Peer:
      return "peer";
    case WhatAmI::Client:
      return "client";
  }
  // Reached by a value that matches none of the enumerators, which a cast from a raw number can
  // produce.
  return "unknown";
}

Result<Zid> Zid::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > 16) {
    return fail(ErrorKind::BadField, fmt::format("zid of {} bytes", bytes.size()));
  }
  Zid z;
  std::copy(bytes.begin(), bytes.end(), z.bytes_.begin());
  z.size_ = static_cast<std::uint8_t>(bytes.size());
  return z;
}

Zid Zid::random() {
  std::random_device rd;
  // Two 32-bit draws are joined into one 64-bit seed.
  std::mt19937_64 gen((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
  Zid z;
  for (auto& b : z.bytes_) b = static_cast<std::uint8_t>(gen());
  // The most significant byte stays non-zero so the id keeps its 16 bytes.
  if (z.bytes_[15] == 0) z.bytes_[15] = 1;
  z.size_ = 16;
  return z;
}

std::string Zid::to_string() const {
  std::string out;
  out.reserve(size_ * 2);
  // Bytes are stored least significant first and printed from the top, so 0x01, 0x2a gives "2a01".
  // Two digits per byte keep the leading zeros.
  for (std::size_t i = size_; i-- > 0;) out += fmt::format("{:02x}", bytes_[i]);
  return out;
}

// The more flag tells the reader that another extension follows, so the last one in a chain has to
// be written with false.
void ExtWriter::unit(std::uint8_t id, bool mandatory, bool more) {
  w_.u8(static_cast<std::uint8_t>(ext_header(id, mandatory, Ext::Enc::Unit) | (more ? kFlagZ : 0)));
}

void ExtWriter::z64(std::uint8_t id, bool mandatory, std::uint64_t value, bool more) {
  w_.u8(static_cast<std::uint8_t>(ext_header(id, mandatory, Ext::Enc::Z64) | (more ? kFlagZ : 0)));
  w_.zint(value);
}

void ExtWriter::zbuf(std::uint8_t id, bool mandatory, std::span<const std::uint8_t> body,
                     bool more) {
  w_.u8(static_cast<std::uint8_t>(ext_header(id, mandatory, Ext::Enc::ZBuf) | (more ? kFlagZ : 0)));
  w_.zbytes(body);
}

// The header holds the id in its low 4 bits, the mandatory flag in the next, then 2 bits of
// encoding. 0x31 is thus id 1, mandatory, with an integer body. A caller continues reading for as
// long as more is set.
Result<Ext> read_ext(Reader& r, bool& more) {
  std::uint8_t h = KIVO_TRY(r.u8());
  more = (h & kFlagZ) != 0;
  Ext ext;
  ext.id = h & 0x0f;
  ext.mandatory = (h & 0x10) != 0;
  switch ((h >> 5) & 0x03) {
    case 0:
      ext.enc = Ext::Enc::Unit;
      break;
    case 1:
      ext.enc = Ext::Enc::Z64;
      ext.value = KIVO_TRY(r.zint());
      break;
    case 2:
      ext.enc = Ext::Enc::ZBuf;
      ext.buf = KIVO_TRY(r.zbytes(32));
      break;
    default:
      // Without a known encoding the length of the body is unknown, so the reader could not find
      // what follows.
      return fail(ErrorKind::BadField, "reserved extension encoding");
  }
  return ext;
}

void encode_wire_expr(Writer& w, const WireExpr& e) {
  w.zint(e.scope);
  // An empty suffix writes nothing, not even a zero length. The message header must therefore
  // carry the flag that decode_wire_expr receives as named.
  if (!e.suffix.empty()) w.zstring(e.suffix);
}

Result<WireExpr> decode_wire_expr(Reader& r, bool named, bool sender_mapping) {
  WireExpr e;
  e.scope = KIVO_TRY(r.z16());
  if (named) {
    e.suffix = KIVO_TRY(r.zstring(16));
    if (e.suffix.empty()) return fail(ErrorKind::BadField, "empty key suffix");
  }
  e.sender_mapping = sender_mapping;
  return e;
}

Result<void> skip_timestamp(Reader& r) {
  KIVO_TRY(r.zint());
  base::Bytes id = KIVO_TRY(r.zbytes(8));
  // The same 1 to 16 bytes that Zid::from_bytes accepts.
  if (id.empty() || id.size() > 16) return fail(ErrorKind::BadField, "timestamp id");
  return {};
}

Result<void> skip_encoding(Reader& r) {
  std::uint32_t v = KIVO_TRY(r.z32());
  // The lowest bit says whether a length-prefixed part of up to 255 bytes follows.
  if ((v & 1u) != 0) KIVO_TRY(r.zbytes(8));
  return {};
}

// Skips an OAM: |Z|ENC|  OAM  |, id:z16, exts, then a body by ENC.
Result<void> skip_oam(Reader& r, std::uint8_t h) {
  // The header byte h has already been consumed by the caller; reading starts at the id.
  KIVO_TRY(r.z16());
  if ((h & kFlagZ) != 0) KIVO_TRY(read_exts(r, [](const Ext&) -> Result<bool> { return true; }));
  switch ((h >> 5) & 0x03) {
    case 0:
      return {};
    case 1:
      KIVO_TRY(r.zint());
      return {};
    case 2:
      KIVO_TRY(r.zbytes(32));
      return {};
    default:
      return fail(ErrorKind::BadField, "reserved OAM encoding");
  }
}

}  // namespace kz
