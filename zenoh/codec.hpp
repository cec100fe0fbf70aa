#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "zenoh/error.hpp"

/// Wire primitives shared by every message layer: zint, z-lengths, ZenohId,
/// WireExpr and extension chains. Codecs never see a socket.
namespace kz {

/// Protocol version spoken on the wire.
inline constexpr std::uint8_t kProtocolVersion = 0x09;
/// A zint takes at most 9 bytes; the 9th carries 8 bits.
inline constexpr std::size_t kZintMaxBytes = 9;

/// Appends to a growable byte buffer.
class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
  void u8(std::uint8_t v) { out_.push_back(v); }
  void zint(std::uint64_t v);
  void bytes(std::span<const std::uint8_t> data) { out_.insert(out_.end(), data.begin(), data.end()); }
  /// z-length followed by the bytes.
  void zbytes(std::span<const std::uint8_t> data);
  void zstring(std::string_view text);
  std::size_t size() const { return out_.size(); }
  std::vector<std::uint8_t>& buffer() { return out_; }

 private:
  std::vector<std::uint8_t>& out_;
};

/// Bytes a zint of `v` takes.
std::size_t zint_size(std::uint64_t v);

/// Reads from a buffer, checking the length before each read. Byte runs are
/// returned as zero-copy slices of the buffer.
class Reader {
 public:
  explicit Reader(base::Bytes data) : data_(std::move(data)) {}
  static Reader of(std::span<const std::uint8_t> data) { return Reader(base::Bytes::copy_from(data)); }

  bool empty() const { return pos_ >= data_.size(); }
  std::size_t remaining() const { return data_.size() - pos_; }
  std::size_t position() const { return pos_; }

  [[nodiscard]] Result<std::uint8_t> u8();
  [[nodiscard]] Result<std::uint8_t> peek() const;
  [[nodiscard]] Result<std::uint64_t> zint();
  /// A zint that must fit in `bits` bits (z8, z16, z32).
  [[nodiscard]] Result<std::uint64_t> zint_bounded(unsigned bits);
  [[nodiscard]] Result<std::uint16_t> z16();
  [[nodiscard]] Result<std::uint32_t> z32();
  [[nodiscard]] Result<base::Bytes> bytes(std::size_t n);
  /// A z-length (at most `len_bits` wide) followed by that many bytes.
  [[nodiscard]] Result<base::Bytes> zbytes(unsigned len_bits);
  [[nodiscard]] Result<std::string> zstring(unsigned len_bits);
  /// The rest of the buffer.
  base::Bytes rest();

 private:
  base::Bytes data_;
  std::size_t pos_ = 0;
};

/// A node's role.
enum class WhatAmI : std::uint8_t { Router = 0, Peer = 1, Client = 2 };
/// "router", "peer", "client".
std::string_view whatami_name(WhatAmI w);
/// Bit of a role in a scouting `what` mask.
inline constexpr std::uint8_t whatami_bit(WhatAmI w) {
  return static_cast<std::uint8_t>(1u << static_cast<unsigned>(w));
}

/// A ZenohId: 1 to 16 bytes, least significant first.
class Zid {
 public:
  Zid() = default;
  /// Refuses an empty id or one longer than 16 bytes.
  [[nodiscard]] static Result<Zid> from_bytes(std::span<const std::uint8_t> bytes);
  /// 16 random bytes.
  static Zid random();
  std::span<const std::uint8_t> bytes() const { return {bytes_.data(), size_}; }
  std::size_t size() const { return size_; }
  /// Lowercase hex, most significant byte first.
  std::string to_string() const;
  friend bool operator==(const Zid& a, const Zid& b) {
    return a.size_ == b.size_ && a.bytes_ == b.bytes_;
  }
  friend auto operator<=>(const Zid& a, const Zid& b) {
    if (auto c = a.size_ <=> b.size_; c != 0) return c;
    return a.bytes_ <=> b.bytes_;
  }

 private:
  std::array<std::uint8_t, 16> bytes_{};
  std::uint8_t size_ = 0;
};

/// A key expression on the wire: a numeric scope (0 = none), a suffix and
/// whose mapping the scope refers to (M flag: the sender's).
struct WireExpr {
  std::uint16_t scope = 0;
  std::string suffix;
  bool sender_mapping = false;
  friend bool operator==(const WireExpr&, const WireExpr&) = default;
};

/// Message header flags shared by all layers.
inline constexpr std::uint8_t kFlagZ = 0x80;
inline constexpr std::uint8_t kIdMask = 0x1f;

/// One extension as read from a chain.
///
///  7 6 5 4 3 2 1 0
/// +-+-+-+-+-+-+-+-+
/// |Z|ENC|M|   ID  |
/// +-+---+-+-------+
/// %    length     % -- if ENC == Z64 (the value) or ZBuf (z32 length)
/// ~     [u8]      ~ -- if ENC == ZBuf
struct Ext {
  enum class Enc : std::uint8_t { Unit = 0, Z64 = 1, ZBuf = 2 };
  std::uint8_t id = 0;
  bool mandatory = false;
  Enc enc = Enc::Unit;
  std::uint64_t value = 0;
  base::Bytes buf;
};

/// Header byte of an extension (without the Z flag).
inline constexpr std::uint8_t ext_header(std::uint8_t id, bool mandatory, Ext::Enc enc) {
  return static_cast<std::uint8_t>((static_cast<unsigned>(enc) << 5) | (mandatory ? 0x10u : 0u) |
                                   (id & 0x0fu));
}

/// Writes a chain of extensions, setting Z on all but the last.
class ExtWriter {
 public:
  explicit ExtWriter(Writer& w) : w_(w) {}
  /// Each call writes one extension; `more` says another follows.
  void unit(std::uint8_t id, bool mandatory, bool more);
  void z64(std::uint8_t id, bool mandatory, std::uint64_t value, bool more);
  void zbuf(std::uint8_t id, bool mandatory, std::span<const std::uint8_t> body, bool more);

 private:
  Writer& w_;
};

/// Reads an extension chain. `known(ext)` returns true for the extensions
/// the caller understands (and consumes their value); an unknown one is
/// skipped unless it is mandatory, which refuses the message.
template <class F>
[[nodiscard]] Result<void> read_exts(Reader& r, F&& known);

[[nodiscard]] Result<Ext> read_ext(Reader& r, bool& more);

template <class F>
Result<void> read_exts(Reader& r, F&& known) {
  bool more = true;
  while (more) {
    auto ext = KIVO_TRY(read_ext(r, more));
    bool ok = KIVO_TRY(known(ext));
    if (!ok && ext.mandatory) {
      return fail(ErrorKind::UnknownMandatoryExtension, "id " + std::to_string(ext.id));
    }
  }
  return {};
}

/// WireExpr fields: `~ key_scope:z16 ~` then `~ key_suffix ~` if `named`.
void encode_wire_expr(Writer& w, const WireExpr& e);
[[nodiscard]] Result<WireExpr> decode_wire_expr(Reader& r, bool named, bool sender_mapping);

/// A Timestamp: `time:z64` then the id as `<u8;z8>` (1-16 bytes).
[[nodiscard]] Result<void> skip_timestamp(Reader& r);
/// An Encoding: `~ id:z32 |S ~` then `<u8;z8>` schema if S.
[[nodiscard]] Result<void> skip_encoding(Reader& r);

/// Skips the rest of an OAM message whose header byte was `header`:
/// |Z|ENC|  OAM  |, id:z16, exts, then a body by ENC.
[[nodiscard]] Result<void> skip_oam(Reader& r, std::uint8_t header);

}  // namespace kz
