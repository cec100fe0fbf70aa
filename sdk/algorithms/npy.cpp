#include "sdk/algorithms/npy.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <string_view>

#include <fmt/core.h>

namespace kivo::sdk::algorithms::npy {
namespace {

using Err = std::unexpected<FileFormatError>;

constexpr std::string_view kMagic = "\x93NUMPY";

std::uint64_t le(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  for (std::size_t i = b.size(); i-- > 0;) v = (v << 8) | b[i];
  return v;
}

// A small reader of the header dict NumPy writes:
// {'descr': '<f4', 'fortran_order': False, 'shape': (24, 31), }
class HeaderReader {
 public:
  explicit HeaderReader(std::string_view text) : s_(text) {}

  std::expected<void, FileFormatError> read(std::string& descr, std::vector<std::uint64_t>& shape) {
    bool have_descr = false;
    bool have_shape = false;
    skip_ws();
    if (!eat('{')) return Err("header is not a dict");
    for (;;) {
      skip_ws();
      if (eat('}')) break;
      std::string key;
      if (!quoted(key)) return Err("header key is not a string");
      skip_ws();
      if (!eat(':')) return Err("header has no ':' after a key");
      skip_ws();
      if (key == "descr") {
        if (!quoted(descr)) return Err("descr is not a string");
        have_descr = true;
      } else if (key == "shape") {
        if (!tuple(shape)) return Err("shape is not a tuple of integers");
        have_shape = true;
      } else if (key == "fortran_order") {
        if (!word("True") && !word("False")) return Err("fortran_order is not a boolean");
      } else {
        return Err(fmt::format("unknown header key '{}'", key));
      }
      skip_ws();
      if (eat(',')) continue;
      skip_ws();
      if (eat('}')) break;
      return Err("header dict is not closed");
    }
    if (!have_descr) return Err("header has no descr");
    if (!have_shape) return Err("header has no shape");
    return {};
  }

 private:
  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\t')) ++pos_;
  }
  bool eat(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool word(std::string_view w) {
    if (s_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }
  bool quoted(std::string& out) {
    if (pos_ >= s_.size() || (s_[pos_] != '\'' && s_[pos_] != '"')) return false;
    const char q = s_[pos_++];
    const auto end = s_.find(q, pos_);
    if (end == std::string_view::npos || end - pos_ > 64) return false;
    out.assign(s_.substr(pos_, end - pos_));
    pos_ = end + 1;
    return true;
  }
  bool tuple(std::vector<std::uint64_t>& out) {
    if (!eat('(')) return false;
    for (;;) {
      skip_ws();
      if (eat(')')) return true;
      if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') return false;
      std::uint64_t v = 0;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
        const auto d = static_cast<std::uint64_t>(s_[pos_++] - '0');
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
        v = v * 10 + d;
      }
      if (out.size() >= 32) return false;
      out.push_back(v);
      skip_ws();
      if (eat(',')) continue;
      skip_ws();
      if (eat(')')) return true;
      return false;
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// Item size of a descr NumPy writes for a plain number ("<f4": 4), or 0.
std::size_t item_size(std::string_view descr) {
  if (descr.size() < 3) return 0;
  std::size_t n = 0;
  for (char c : descr.substr(2)) {
    if (c < '0' || c > '9' || n > 64) return 0;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

// The byte order of a descr of type `kind` and `size` bytes: true for big.
std::expected<bool, FileFormatError> order_of(const Array& a, char kind, std::size_t size) {
  const std::string_view d = a.descr;
  if (d.size() == 3 && d[1] == kind && item_size(d) == size) {
    if (d[0] == '<' || d[0] == '|' || d[0] == '=') return false;
    if (d[0] == '>') return true;
  }
  return Err(fmt::format("stored as '{}'", a.descr));
}

template <class T, class Bits>
std::expected<std::vector<T>, FileFormatError> floats(const Array& a, char size_char) {
  auto big = order_of(a, 'f', static_cast<std::size_t>(size_char - '0'));
  if (!big) return Err(std::move(big.error()));
  std::vector<T> out(a.count);
  for (std::size_t i = 0; i < out.size(); ++i) {
    Bits bits;
    std::memcpy(&bits, a.data.data() + i * sizeof(T), sizeof(T));
    if (*big) bits = std::byteswap(bits);
    out[i] = std::bit_cast<T>(bits);
  }
  return out;
}

}  // namespace

std::expected<Array, FileFormatError> parse(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 10 || std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) != 0) {
    return Err("not a .npy array (bad magic)");
  }
  const std::uint8_t major = bytes[6];
  std::size_t header_len = 0;
  std::size_t header_at = 0;
  if (major == 1) {
    header_len = static_cast<std::size_t>(le(bytes.subspan(8, 2)));
    header_at = 10;
  } else if (major == 2 || major == 3) {
    if (bytes.size() < 12) return Err("truncated header");
    header_len = static_cast<std::size_t>(le(bytes.subspan(8, 4)));
    header_at = 12;
  } else {
    return Err(fmt::format("unsupported format version {}", major));
  }
  if (header_len > bytes.size() - header_at) return Err("header extends beyond the data");
  const std::string_view header(reinterpret_cast<const char*>(bytes.data() + header_at),
                                header_len);
  Array a;
  HeaderReader reader(header);
  if (auto ok = reader.read(a.descr, a.shape); !ok) return Err(std::move(ok.error()));
  const std::size_t size = item_size(a.descr);
  if (size == 0 || size > 16) return Err(fmt::format("unsupported descr '{}'", a.descr));
  a.count = 1;
  for (std::uint64_t d : a.shape) {
    if (d != 0 && a.count > std::numeric_limits<std::uint64_t>::max() / size / d) {
      return Err("shape element count overflows");
    }
    a.count *= d;
  }
  const std::span<const std::uint8_t> data = bytes.subspan(header_at + header_len);
  if (data.size() / size != a.count || data.size() % size != 0) {
    return Err(
        fmt::format("{} data bytes for {} elements of {} bytes", data.size(), a.count, size));
  }
  a.data = data;
  return a;
}

std::expected<std::vector<float>, FileFormatError> as_f32(const Array& a) {
  return floats<float, std::uint32_t>(a, '4');
}

std::expected<std::vector<double>, FileFormatError> as_f64(const Array& a) {
  return floats<double, std::uint64_t>(a, '8');
}

std::expected<std::vector<std::uint8_t>, FileFormatError> as_u8(const Array& a) {
  if (auto big = order_of(a, 'u', 1); !big) return Err(std::move(big.error()));
  return std::vector<std::uint8_t>(a.data.begin(), a.data.end());
}

}  // namespace kivo::sdk::algorithms::npy
