/*
 * Builds UUIDs as 16 raw bytes and prints them as hex. Both makers fill in random bytes first and
 * stamp the version and variant last, since the fill would otherwise overwrite those bits. The two
 * text forms share one routine.
 */
#include "base/uuid.hpp"

#include <random>

namespace kivo::base {

namespace {

// random_device reads the kernel's generator; ids must differ across processes
// started at the same instant, which a time-seeded engine would not give.
void fill_random(std::uint8_t* out, std::size_t n) {
  thread_local std::random_device device;
  // Each draw supplies four bytes; for 10 bytes the third draw gives only its low two.
  for (std::size_t i = 0; i < n; i += 4) {
    std::uint32_t word = device();
    for (std::size_t j = 0; j < 4 && i + j < n; ++j) {
      out[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
    }
  }
}

void set_version(Uuid& b, std::uint8_t version) {
  // Only the high four bits change: with version 7, 0xAB becomes 0x7B.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | (version << 4));
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 9562 variant
}

std::string hex(const Uuid& b, bool dashes) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(dashes ? 36 : 32);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (dashes && (i == 4 || i == 6 || i == 8 || i == 10)) out += '-';
    out += kDigits[b[i] >> 4];
    out += kDigits[b[i] & 0x0F];
  }
  return out;
}

}  // namespace

Uuid uuid_v4() {
  Uuid b{};
  fill_random(b.data(), b.size());
  set_version(b, 4);
  return b;
}

Uuid uuid_v7(std::chrono::system_clock::time_point now) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  auto unix_ms = ms < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(ms);
  Uuid b{};
  // Most significant byte first (shifts 40 down to 0), so comparing UUIDs byte by byte, or as
  // text, orders them by millisecond.
  for (std::size_t i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(unix_ms >> (8 * (5 - i)));
  fill_random(b.data() + 6, b.size() - 6);
  set_version(b, 7);
  return b;
}

std::string uuid_hex(const Uuid& uuid) { return hex(uuid, false); }

std::string uuid_text(const Uuid& uuid) { return hex(uuid, true); }

std::string uuid_v4_hex() { return uuid_hex(uuid_v4()); }

}  // namespace kivo::base
