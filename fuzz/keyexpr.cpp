// Key expressions: checking, intersection and inclusion of two texts split
// at the first NUL byte. What a valid expression includes it intersects.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zenoh/keyexpr.hpp"

namespace z = kz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  auto cut = all.find('\0');
  std::string_view a = all.substr(0, cut);
  std::string_view b = cut == std::string_view::npos ? std::string_view() : all.substr(cut + 1);
  if (!z::check_keyexpr(a) || !z::check_keyexpr(b)) return 0;
  const bool includes = z::keyexpr_includes(a, b);
  const bool intersects = z::keyexpr_intersects(a, b);
  if (includes && !intersects) std::abort();
  if (!z::keyexpr_intersects(a, a) || !z::keyexpr_includes(a, a)) std::abort();
  return 0;
}
