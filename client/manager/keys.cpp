#include "client/manager/keys.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include <fmt/format.h>

namespace kivo::client::manager {

std::string sanitize_name(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '.', '_');
  return out;
}

std::string status_key(std::string_view device_key) {
  return fmt::format("{}/{}/@status", kKeyPrefix, device_key);
}

std::string node_token_pattern(std::string_view device_key) {
  return fmt::format("{}/{}/@node/*", kKeyPrefix, device_key);
}

std::optional<std::uint32_t> parse_node_token(std::string_view key) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto slash = key.find('/', start);
    parts.push_back(key.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() != 4 || parts[0] != kKeyPrefix || parts[2] != "@node") return std::nullopt;
  std::string_view digits = parts[3];
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // from_chars would also take a "-" sign; only digits may remain.
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace kivo::client::manager
