/*
 * Builds and parses the slash-separated keys for a device's status, nodes, liveliness and
 * resources. The parsers count segments exactly, so a device key has to be a single segment. The
 * builders insert it unchecked; check_device_key is the separate test for that.
 */
#include "client/presence/keys.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include <fmt/core.h>

#include "client/resource_path.hpp"

namespace kivo::client {
namespace {

// Empty segments are kept, so "a//b" gives three parts and an empty key gives one empty part. The
// parts are views into key and must not outlive its text.
std::vector<std::string_view> split_key(std::string_view key) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto slash = key.find('/', start);
    parts.push_back(key.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

}  // namespace

namespace manager {

// Different names can end up as one key: "a.b" and "a_b" both give "a_b".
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

Result<void> check_device_key(std::string_view device_key) {
  if (device_key.empty() || device_key.starts_with('@') ||
      device_key.find_first_of("/*$?#") != std::string_view::npos) {
    return std::unexpected(ClientError::invalid_config(fmt::format(
        "device key '{}' must not be empty, start with '@' or hold '/', '*', '$', '?' or '#'",
        device_key)));
  }
  return {};
}

std::optional<std::uint32_t> parse_node_token(std::string_view key) {
  const auto parts = split_key(key);
  // The device segment is not compared, so a token of any device passes.
  if (parts.size() != 4 || parts[0] != kKeyPrefix || parts[2] != "@node") return std::nullopt;
  std::string_view digits = parts[3];
  // from_chars takes no plus sign, so one is removed here; a second one fails the digit test
  // below.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // from_chars would also take a "-" sign; only digits may remain.
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A value too large for 32 bits is reported through ec: "4294967296" gives none, while "007"
  // gives 7.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace manager

namespace zenoh_key {

std::string alive_key(std::string_view device_key) {
  return fmt::format("{}/{}/@alive", manager::kKeyPrefix, device_key);
}

std::string resource_key(std::string_view device_key, std::string_view path) {
  // "/a/b" and "a/b" name the same resource and give the same key.
  return fmt::format("{}/{}/{}", manager::kKeyPrefix, device_key, strip_leading_slash(path));
}

}  // namespace zenoh_key

namespace watcher {

std::optional<std::string> parse_alive_key(std::string_view key) {
  const auto parts = split_key(key);
  if (parts.size() != 3 || parts[0] != manager::kKeyPrefix || parts[2] != "@alive") {
    return std::nullopt;
  }
  // Copied out because the parts only view the caller's text. An empty middle segment comes back
  // as an empty id, not as none.
  return std::string(parts[1]);
}

}  // namespace watcher
}  // namespace kivo::client
