#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.hpp"
#include "base/text.hpp"
#include "core/payload/errors.hpp"
#include "core/payload/types.hpp"
#include "core/varint.hpp"

/// Postcard, the positional binary payload format: fields in declaration
/// order, varints for wider integers, zigzag for signed ones, little-endian
/// floats, a count before strings and sequences, none before fixed arrays.
/// The generic field codecs here serve every type of the record table.
namespace kivo::core::payload {

template <class T>
using PostcardResult = std::expected<T, PostcardError>;

/// Writes into a caller's fixed area; a write that does not fit fails and
/// leaves the written count where it was.
class SpanWriter {
 public:
  explicit SpanWriter(std::span<std::uint8_t> out) : out_(out) {}
  [[nodiscard]] bool put(const std::uint8_t* data, std::size_t n) {
    if (out_.size() - pos_ < n) return false;
    // An empty sequence hands a null pointer; memcpy must not see it.
    if (n != 0) std::memcpy(out_.data() + pos_, data, n);
    pos_ += n;
    return true;
  }
  [[nodiscard]] bool put(std::uint8_t byte) {
    if (pos_ == out_.size()) return false;
    out_[pos_++] = byte;
    return true;
  }
  std::size_t written() const { return pos_; }

 private:
  std::span<std::uint8_t> out_;
  std::size_t pos_ = 0;
};

/// Appends to a growing vector; never fails.
class VecWriter {
 public:
  explicit VecWriter(std::vector<std::uint8_t>& out) : out_(out) {}
  [[nodiscard]] bool put(const std::uint8_t* data, std::size_t n) {
    // resize + memcpy: g++ 12 warns falsely on insert() into an empty vector.
    std::size_t old = out_.size();
    out_.resize(old + n);
    if (n != 0) std::memcpy(out_.data() + old, data, n);
    return true;
  }
  [[nodiscard]] bool put(std::uint8_t byte) {
    out_.push_back(byte);
    return true;
  }

 private:
  std::vector<std::uint8_t>& out_;
};

/// Cursor over the input; never reads past its end and never modifies it.
class PostcardReader {
 public:
  explicit PostcardReader(std::span<const std::uint8_t> in) : in_(in) {}
  std::size_t remaining() const { return in_.size() - pos_; }
  std::size_t position() const { return pos_; }

  [[nodiscard]] PostcardResult<std::uint8_t> byte() {
    if (pos_ == in_.size()) return std::unexpected(PostcardError{PostcardErrorKind::DeserializeUnexpectedEnd});
    return in_[pos_++];
  }
  /// `n` bytes at once, or kind 4 without consuming anything.
  [[nodiscard]] PostcardResult<std::span<const std::uint8_t>> take(std::size_t n) {
    if (remaining() < n) return std::unexpected(PostcardError{PostcardErrorKind::DeserializeUnexpectedEnd});
    auto s = in_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  template <std::unsigned_integral U>
  [[nodiscard]] PostcardResult<U> varint() {
    auto v = varint::decode<U>(in_, pos_);
    if (!v) {
      return std::unexpected(PostcardError{v.error() == varint::VarintError::Truncated
                                               ? PostcardErrorKind::DeserializeUnexpectedEnd
                                               : PostcardErrorKind::DeserializeBadVarint});
    }
    return *v;
  }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

/// Elements reserved up front for a sequence of `count` elements of `elem_size`
/// bytes with `remaining` input bytes left: nothing when the count exceeds the
/// input, otherwise at most 1 MiB worth of elements.
constexpr std::size_t postcard_reserve_count(std::uint64_t count, std::size_t remaining,
                                             std::size_t elem_size) {
  if (count > remaining) return 0;
  std::size_t cap = std::size_t{1} << 20;
  return static_cast<std::size_t>(std::min<std::uint64_t>(count, cap / elem_size));
}

namespace postcard_detail {

template <class T>
struct is_vector : schema::is_vector<T> {};

inline PostcardError err(PostcardErrorKind k) { return PostcardError{k}; }

template <class W, std::unsigned_integral U>
[[nodiscard]] bool put_varint(W& w, U v) {
  std::uint8_t buf[varint::kMaxBytes<U>];
  return w.put(buf, varint::encode(v, buf));
}

template <class W, Float F>
[[nodiscard]] bool put_float(W& w, F v) {
  using U = std::conditional_t<sizeof(F) == 4, std::uint32_t, std::uint64_t>;
  U bits = std::bit_cast<U>(v);
  if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
  std::uint8_t buf[sizeof(U)];
  std::memcpy(buf, &bits, sizeof(U));
  return w.put(buf, sizeof(U));
}

/// Elements whose postcard bytes are their host bytes: `u8`, `i8`, and
/// IEEE floats on little-endian hosts, and fixed arrays of those. Sequences
/// of them are written and read as one copy.
template <class E>
struct is_bulk
    : std::bool_constant<std::is_same_v<E, std::uint8_t> || std::is_same_v<E, std::int8_t> ||
                         (Float<E> && std::numeric_limits<E>::is_iec559 &&
                          std::endian::native == std::endian::little)> {};
template <class E, std::size_t N>
struct is_bulk<std::array<E, N>>
    : std::bool_constant<is_bulk<E>::value && sizeof(std::array<E, N>) == N * sizeof(E)> {};

template <class W, class E>
[[nodiscard]] bool put_bulk(W& w, const E* data, std::size_t count) {
  return w.put(reinterpret_cast<const std::uint8_t*>(data), count * sizeof(E));
}

/// Reads `count` elements into `out`, or fails with kind 4 when the input
/// holds fewer (as reading them one by one would).
template <class E>
[[nodiscard]] PostcardResult<void> take_bulk(PostcardReader& r, E* out, std::uint64_t count) {
  if (count > r.remaining() / sizeof(E)) {
    return std::unexpected(err(PostcardErrorKind::DeserializeUnexpectedEnd));
  }
  auto bytes = KIVO_TRY(r.take(static_cast<std::size_t>(count) * sizeof(E)));
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  return {};
}

}  // namespace postcard_detail

/// Writes `v` at the writer's position; false when the output is full.
template <class W, class T>
[[nodiscard]] bool postcard_write(W& w, const T& v) {
  using namespace postcard_detail;
  if constexpr (std::is_same_v<T, bool>) {
    return w.put(static_cast<std::uint8_t>(v ? 1 : 0));
  } else if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int8_t>) {
    return w.put(static_cast<std::uint8_t>(v));
  } else if constexpr (Integer<T> && std::is_unsigned_v<T>) {
    return put_varint(w, v);
  } else if constexpr (Integer<T>) {
    return put_varint(w, varint::zigzag(v));
  } else if constexpr (Float<T>) {
    return put_float(w, v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return put_varint(w, static_cast<std::uint64_t>(v.size())) &&
           w.put(reinterpret_cast<const std::uint8_t*>(v.data()), v.size());
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    return put_varint(w, static_cast<std::uint64_t>(v.size())) && w.put(v.data(), v.size());
  } else if constexpr (schema::is_vector<T>::value) {
    if (!put_varint(w, static_cast<std::uint64_t>(v.size()))) return false;
    if constexpr (is_bulk<typename T::value_type>::value) return put_bulk(w, v.data(), v.size());
    for (const auto& e : v) {
      if (!postcard_write(w, e)) return false;
    }
    return true;
  } else if constexpr (schema::is_std_array<T>::value) {
    if constexpr (is_bulk<typename T::value_type>::value) return put_bulk(w, v.data(), v.size());
    for (const auto& e : v) {
      if (!postcard_write(w, e)) return false;
    }
    return true;
  } else if constexpr (schema::is_optional<T>::value) {
    if (!v) return w.put(std::uint8_t{0});
    return w.put(std::uint8_t{1}) && postcard_write(w, *v);
  } else if constexpr (UnitEnum<T>) {
    const auto& vars = schema::EnumTraits<T>::variants;
    std::uint32_t index = 0;
    for (std::size_t i = 0; i < vars.size(); ++i) {
      if (vars[i].first == v) index = static_cast<std::uint32_t>(i);
    }
    return put_varint(w, index);
  } else if constexpr (Record<T>) {
    return std::apply(
        [&](const auto&... fd) { return (postcard_write(w, v.*(fd.member)) && ...); },
        RecordTraits<T>::fields);
  } else {
    static_assert(sizeof(T) == 0, "not a payload type");
  }
}

/// Reads one value into `out` (left unspecified on failure).
template <class T>
[[nodiscard]] PostcardResult<void> postcard_read(PostcardReader& r, T& out) {
  using namespace postcard_detail;
  if constexpr (std::is_same_v<T, bool>) {
    auto b = KIVO_TRY(r.byte());
    if (b > 1) return std::unexpected(err(PostcardErrorKind::DeserializeBadBool));
    out = b == 1;
  } else if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int8_t>) {
    out = static_cast<T>(KIVO_TRY(r.byte()));
  } else if constexpr (Integer<T> && std::is_unsigned_v<T>) {
    out = KIVO_TRY(r.template varint<T>());
  } else if constexpr (Integer<T>) {
    out = varint::unzigzag(KIVO_TRY(r.template varint<std::make_unsigned_t<T>>()));
  } else if constexpr (Float<T>) {
    using U = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    auto bytes = KIVO_TRY(r.take(sizeof(U)));
    U bits;
    std::memcpy(&bits, bytes.data(), sizeof(U));
    if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
    out = std::bit_cast<T>(bits);
  } else if constexpr (std::is_same_v<T, std::string>) {
    auto len = KIVO_TRY(r.template varint<std::uint64_t>());
    if (len > r.remaining()) return std::unexpected(err(PostcardErrorKind::DeserializeUnexpectedEnd));
    auto bytes = KIVO_TRY(r.take(static_cast<std::size_t>(len)));
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!base::is_valid_utf8(text)) {
      return std::unexpected(err(PostcardErrorKind::DeserializeBadUtf8));
    }
    out.assign(text);
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    auto len = KIVO_TRY(r.template varint<std::uint64_t>());
    if (len > r.remaining()) return std::unexpected(err(PostcardErrorKind::DeserializeUnexpectedEnd));
    auto bytes = KIVO_TRY(r.take(static_cast<std::size_t>(len)));
    out.assign(bytes.begin(), bytes.end());
  } else if constexpr (schema::is_vector<T>::value) {
    using E = typename T::value_type;
    auto count = KIVO_TRY(r.template varint<std::uint64_t>());
    out.clear();
    if constexpr (is_bulk<E>::value) {
      if (count > r.remaining() / sizeof(E)) {
        return std::unexpected(err(PostcardErrorKind::DeserializeUnexpectedEnd));
      }
      out.resize(static_cast<std::size_t>(count));
      return take_bulk(r, out.data(), count);
    }
    out.reserve(postcard_reserve_count(count, r.remaining(), sizeof(E)));
    for (std::uint64_t i = 0; i < count; ++i) {
      KIVO_TRY(postcard_read(r, out.emplace_back()));
    }
  } else if constexpr (schema::is_std_array<T>::value) {
    if constexpr (is_bulk<typename T::value_type>::value) return take_bulk(r, out.data(), out.size());
    for (auto& e : out) KIVO_TRY(postcard_read(r, e));
  } else if constexpr (schema::is_optional<T>::value) {
    auto tag = KIVO_TRY(r.byte());
    if (tag == 0) {
      out.reset();
    } else if (tag == 1) {
      KIVO_TRY(postcard_read(r, out.emplace()));
    } else {
      return std::unexpected(err(PostcardErrorKind::DeserializeBadOption));
    }
  } else if constexpr (UnitEnum<T>) {
    auto index = KIVO_TRY(r.template varint<std::uint32_t>());
    const auto& vars = schema::EnumTraits<T>::variants;
    // An index past the last variant is refused by the enum itself.
    if (index >= vars.size()) return std::unexpected(err(PostcardErrorKind::SerdeDeCustom));
    out = vars[index].first;
  } else if constexpr (Record<T>) {
    PostcardResult<void> res;
    std::apply(
        [&](const auto&... fd) {
          (void)((res = postcard_read(r, out.*(fd.member)), res.has_value()) && ...);
        },
        RecordTraits<T>::fields);
    return res;
  } else {
    static_assert(sizeof(T) == 0, "not a payload type");
  }
  return {};
}

}  // namespace kivo::core::payload
