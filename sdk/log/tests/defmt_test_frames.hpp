#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace kivo::sdk::log::test {

/// rzCOBS encoder matching the decoder's rules: groups of seven bytes with a
/// zero mask after their non-zero bytes, runs of 7..133 non-zero bytes
/// closed by a zero (0x80 | n-7), and runs of 134 (0xFF). Output may decode
/// with zero padding at the end.
inline std::vector<std::uint8_t> rzcobs_encode(const std::vector<std::uint8_t>& in) {
  std::vector<std::uint8_t> out;
  std::size_t p = 0;
  while (p < in.size()) {
    std::size_t run = 0;
    while (p + run < in.size() && in[p + run] != 0 && run < 134) ++run;
    if (run == 134) {
      out.insert(out.end(), in.begin() + static_cast<long>(p), in.begin() + static_cast<long>(p + run));
      out.push_back(0xFF);
      p += run;
    } else if (run >= 7) {
      out.insert(out.end(), in.begin() + static_cast<long>(p), in.begin() + static_cast<long>(p + run));
      out.push_back(static_cast<std::uint8_t>(0x80 | (run - 7)));
      p += run + 1;  // the closing zero (or padding past the end)
    } else {
      std::uint8_t mask = 0;
      for (std::size_t j = 0; j < 7; ++j) {
        if (p + j >= in.size() || in[p + j] == 0) {
          mask = static_cast<std::uint8_t>(mask | (1u << j));
        } else {
          out.push_back(in[p + j]);
        }
      }
      out.push_back(mask);
      p += 7;
    }
  }
  return out;
}

/// Little-endian payload builder for defmt frames.
struct Payload {
  std::vector<std::uint8_t> bytes;
  Payload& le(std::uint64_t v, int n) {
    for (int k = 0; k < n; ++k) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
    return *this;
  }
  Payload& u8(std::uint64_t v) { return le(v, 1); }
  Payload& u16(std::uint64_t v) { return le(v, 2); }
  Payload& u32(std::uint64_t v) { return le(v, 4); }
  Payload& u64(std::uint64_t v) { return le(v, 8); }
  Payload& f32(float f) {
    std::uint32_t v;
    std::memcpy(&v, &f, 4);
    return u32(v);
  }
  Payload& f64(double f) {
    std::uint64_t v;
    std::memcpy(&v, &f, 8);
    return u64(v);
  }
  Payload& str(std::string_view s) {
    u32(s.size());
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
  Payload& raw(std::initializer_list<std::uint8_t> b) {
    bytes.insert(bytes.end(), b);
    return *this;
  }
  std::vector<std::uint8_t> encoded() const { return rzcobs_encode(bytes); }
};

/// A device log stream frame: timestamp, length, data.
inline std::vector<std::uint8_t> stream_frame(std::uint64_t timestamp,
                                              const std::vector<std::uint8_t>& data) {
  Payload p;
  p.u64(timestamp).u16(data.size());
  p.bytes.insert(p.bytes.end(), data.begin(), data.end());
  return p.bytes;
}

}  // namespace kivo::sdk::log::test
