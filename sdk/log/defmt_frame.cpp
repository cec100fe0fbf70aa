/*
 * Turns the bytes of one device log frame into a level and a finished message. `read_frame` builds
 * a `FrameReader` for a single call; `frame` looks up the table entry the frame names, and
 * `format` parses that entry's text, has `value` read each argument, and renders the result. An
 * argument that is itself a format goes through `nested` back into `format`, so the two recurse
 * together. All reads advance one shared position and the bytes carry no type marks, so arguments
 * must be read in exactly the order and sizes the format string gives. The first failed read or
 * check abandons the whole frame.
 */
#include "sdk/log/defmt_frame.hpp"

#include <bit>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/text.hpp"

namespace kivo::sdk::log {

namespace {

using namespace defmt;

// Deepest `{=?}` nesting a frame may use; deeper frames are refused rather
// than recursing on device-controlled input.
constexpr int kMaxDepth = 32;

}  // namespace

// Reads one frame's bytes against the table; every read is bounds-checked.
class FrameReader {
 public:
  FrameReader(const DeviceLogDecoder& decoder, std::span<const std::uint8_t> data)
      : decoder_(decoder), data_(data) {}

  // The frame starts with a two-byte table index. The entry's tag must map to a level, so an entry
  // that is only meant to be nested cannot open a frame.
  std::expected<DecodedFrame, Reason> frame() {
    auto index = KIVO_TRY(read_u16());
    auto it = decoder_.entries_.find(index);
    if (it == decoder_.entries_.end()) return std::unexpected(Reason::Malformed);
    auto level = level_of(it->second.tag);
    if (!level) return std::unexpected(Reason::Malformed);
    if (decoder_.timestamp_format_) {
      // Sent with every log frame; the capture keeps the host's time instead.
      KIVO_TRY(format(*decoder_.timestamp_format_, false, 0));
    }
    // The timestamp's bytes must have been consumed by now, even though its text is dropped;
    // otherwise the message arguments would be read from the wrong position.
    auto message = KIVO_TRY(format(it->second.format, false, 0));
    return DecodedFrame{*level, std::move(message)};
  }

 private:
  // An empty string is still a level, that of a println entry; only nullopt means the tag is no
  // log statement. `nested` relies on this difference to refuse log entries as arguments.
  static std::optional<std::string> level_of(std::string_view tag) {
    if (tag == "defmt_trace") return "Trace";
    if (tag == "defmt_debug") return "Debug";
    if (tag == "defmt_info") return "Info";
    if (tag == "defmt_warn") return "Warn";
    if (tag == "defmt_error") return "Error";
    if (tag == "defmt_println") return "";
    return std::nullopt;
  }

  std::expected<std::span<const std::uint8_t>, Reason> take(std::size_t n) {
    // Compares with what is left instead of computing `pos_ + n`, which could wrap for a large
    // `n`. The subtraction cannot underflow because `pos_` never passes the end.
    if (data_.size() - pos_ < n) return std::unexpected(Reason::Eof);
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  std::expected<U128, Reason> read_le(std::size_t n) {
    auto bytes = KIVO_TRY(take(n));
    U128 v = 0;
    // Goes from the last byte to the first, so the bytes 34 12 give 0x1234. The result holds at
    // most 16 bytes.
    for (std::size_t k = n; k-- > 0;) v = (v << 8) | bytes[k];
    return v;
  }

  std::expected<std::uint16_t, Reason> read_u16() {
    auto v = KIVO_TRY(read_le(2));
    return static_cast<std::uint16_t>(v);
  }

  std::expected<std::size_t, Reason> read_len() {
    // usize goes on the wire as four bytes; `take` checks it against the rest.
    auto v = KIVO_TRY(read_le(4));
    return static_cast<std::size_t>(v);
  }

  // Reads the low `bytes` bytes as two's complement: for one byte 0xFF the sign bit is 0x80, and
  // 255 - 256 gives -1, while 0x7F stays 127. Sixteen bytes fill the type already, so the cast is
  // enough.
  static I128 sign_extend(U128 raw, std::size_t bytes) {
    if (bytes == 16) return static_cast<I128>(raw);
    U128 sign = U128(1) << (bytes * 8 - 1);
    if (raw & sign) return static_cast<I128>(raw) - static_cast<I128>(sign << 1);
    return static_cast<I128>(raw);
  }

  // Reads an argument that names its own table entry. The message is depth 0 and each step adds
  // one, so 32 levels below it are accepted and the next is malformed.
  std::expected<std::string, Reason> nested(int depth) {
    if (depth >= kMaxDepth) return std::unexpected(Reason::Malformed);
    auto index = KIVO_TRY(read_u16());
    auto it = decoder_.entries_.find(index);
    if (it == decoder_.entries_.end() || level_of(it->second.tag)) {
      return std::unexpected(Reason::Malformed);
    }
    // Only a derived entry may have its text split at `|`; in other entries that character is
    // plain text.
    return format(it->second.format, it->second.tag == "defmt_derived", depth + 1);
  }

  // An integer argument of `n` bytes into `v.u` (unsigned) or `v.i` (signed).
  std::expected<void, Reason> read_unsigned(Value& v, std::size_t n) {
    v.u = KIVO_TRY(read_le(n));
    return {};
  }
  std::expected<void, Reason> read_signed(Value& v, std::size_t n) {
    v.i = sign_extend(KIVO_TRY(read_le(n)), n);
    return {};
  }

  // Reads one argument as its parameter type demands and leaves it in the matching member of
  // `Value`; hints play no part until `render`. `depth` is only passed on to nested formats.
  std::expected<Value, Reason> value(const Param& p, int depth) {
    Value v;
    v.type = p.type;
    auto unsigned_of = [&](std::size_t n) { return read_unsigned(v, n); };
    auto signed_of = [&](std::size_t n) { return read_signed(v, n); };
    switch (p.type) {
      case ArgType::U8:
        KIVO_TRY(unsigned_of(1));
        break;
      case ArgType::U16:
        KIVO_TRY(unsigned_of(2));
        break;
      case ArgType::U32:
      case ArgType::Usize:
        KIVO_TRY(unsigned_of(4));
        break;
      case ArgType::U64:
        KIVO_TRY(unsigned_of(8));
        break;
      case ArgType::Uint128:
        KIVO_TRY(unsigned_of(16));
        break;
      case ArgType::I8:
        KIVO_TRY(signed_of(1));
        break;
      case ArgType::I16:
        KIVO_TRY(signed_of(2));
        break;
      case ArgType::I32:
      case ArgType::Isize:
        KIVO_TRY(signed_of(4));
        break;
      case ArgType::I64:
        KIVO_TRY(signed_of(8));
        break;
      case ArgType::Int128:
        KIVO_TRY(signed_of(16));
        break;
      case ArgType::F32:
        v.f32 = std::bit_cast<float>(static_cast<std::uint32_t>(KIVO_TRY(read_le(4))));
        break;
      case ArgType::F64:
        v.f = std::bit_cast<double>(static_cast<std::uint64_t>(KIVO_TRY(read_le(8))));
        break;
      case ArgType::Bool:
        KIVO_TRY(unsigned_of(1));
        if (v.u > 1) return std::unexpected(Reason::Malformed);
        break;
      case ArgType::Char: {
        KIVO_TRY(unsigned_of(4));
        // Surrogates and numbers above 0x10FFFF are not Unicode characters and have no valid UTF-8
        // form, so they are refused before encoding.
        if (v.u > 0x10FFFF || (v.u >= 0xD800 && v.u <= 0xDFFF)) {
          return std::unexpected(Reason::Malformed);
        }
        base::append_utf8(v.text, static_cast<char32_t>(v.u));
        break;
      }
      case ArgType::Str: {
        auto n = KIVO_TRY(read_len());
        auto bytes = KIVO_TRY(take(n));
        v.text.assign(bytes.begin(), bytes.end());
        if (!base::is_valid_utf8(v.text)) return std::unexpected(Reason::Malformed);
        break;
      }
      case ArgType::Istr: {
        auto index = KIVO_TRY(read_u16());
        auto it = decoder_.entries_.find(index);
        if (it == decoder_.entries_.end()) return std::unexpected(Reason::Malformed);
        // An interned string travels as a table index; the entry's text is taken as it stands and
        // not parsed for parameters.
        v.text = it->second.format;
        break;
      }
      case ArgType::Bytes: {
        auto n = KIVO_TRY(read_len());
        auto bytes = KIVO_TRY(take(n));
        v.bytes.assign(bytes.begin(), bytes.end());
        break;
      }
      case ArgType::ByteArray: {
        // The length comes from the format string, so no length is read from the frame.
        auto bytes = KIVO_TRY(take(p.length));
        v.bytes.assign(bytes.begin(), bytes.end());
        break;
      }
      case ArgType::Format:
        v.text = KIVO_TRY(nested(depth));
        break;
      case ArgType::FormatSlice:
      case ArgType::FormatArray: {
        std::size_t n = p.type == ArgType::FormatArray ? p.length : KIVO_TRY(read_len());
        // Each element carries at least its two-byte tag.
        if (n > (data_.size() - pos_) / 2) return std::unexpected(Reason::Eof);
        for (std::size_t k = 0; k < n; ++k) v.items.push_back(KIVO_TRY(nested(depth)));
        break;
      }
    }
    return v;
  }

  // Decodes the arguments of `format` (in index order, each index once) and
  // renders it. A derived enum ("A|B({=u8})") first reads its discriminant.
  std::expected<std::string, Reason> format(std::string_view fmt_text, bool derived, int depth) {
    if (derived && fmt_text.find('|') != std::string_view::npos) {
      std::vector<std::string_view> variants;
      std::size_t start = 0;
      for (;;) {
        auto bar = fmt_text.find('|', start);
        // For the last variant `bar` is npos, and `substr` cuts the oversized count at the end of
        // the text. "A|B({=u8})" gives "A" and "B({=u8})"; discriminant 1 picks the second.
        variants.push_back(fmt_text.substr(start, bar - start));
        if (bar == std::string_view::npos) break;
        start = bar + 1;
      }
      // One byte numbers up to 256 variants, 0 to 255; beyond that the discriminant takes two.
      auto disc = KIVO_TRY(read_le(variants.size() > 256 ? 2 : 1));
      if (disc >= variants.size()) return std::unexpected(Reason::Malformed);
      fmt_text = variants[static_cast<std::size_t>(disc)];
    }
    auto pieces = KIVO_TRY(parse_format(fmt_text));
    // Holds pointers into `pieces`, which must therefore stay unchanged until the values are read.
    std::vector<const Param*> by_index;
    for (const auto& piece : pieces) {
      if (!piece.param) continue;
      const Param& p = *piece.param;
      if (p.index >= by_index.size()) by_index.resize(p.index + 1, nullptr);
      const Param* seen = by_index[p.index];
      if (seen && (seen->type != p.type || seen->length != p.length)) {
        return std::unexpected(Reason::Malformed);
      }
      by_index[p.index] = &p;
    }
    std::vector<Value> values;
    for (const Param* p : by_index) {
      // A gap in the indices, such as 0 and 2 without 1, leaves the size of the missing argument
      // unknown, so nothing after it could be read.
      if (!p) return std::unexpected(Reason::Malformed);
      values.push_back(KIVO_TRY(value(*p, depth)));
    }
    std::string out;
    for (const auto& piece : pieces) {
      out += piece.text;
      if (!piece.param) continue;
      // Output follows the text while reading followed the indices: "{1=u8} {0=u8}" with the bytes
      // 5, 7 gives "7 5". An index used twice is rendered twice, each time with its own hint.
      auto text = render(values[piece.param->index], piece.param->hint);
      if (!text) return std::unexpected(Reason::Malformed);
      out += *text;
    }
    return out;
  }

  // Both the decoder and the bytes are borrowed and must outlive the reader.
  const DeviceLogDecoder& decoder_;
  std::span<const std::uint8_t> data_;
  // Offset of the next unread byte, at most `data_.size()`; only `take` moves it, and only on
  // success.
  std::size_t pos_ = 0;
};

namespace defmt {

std::expected<DecodedFrame, Reason> read_frame(const DeviceLogDecoder& decoder,
                                               std::span<const std::uint8_t> data) {
  return FrameReader(decoder, data).frame();
}

}  // namespace defmt
}  // namespace kivo::sdk::log
