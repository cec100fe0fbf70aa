/*
 * Looks up dependency values by name and turns the glove's side into a frame name and a right-hand
 * flag. The bytes dep_param finds feed resolve_side, which logs one warning and answers with the
 * fallback when the side is missing, undecodable or unknown.
 */
#include "sdk/families/glove/handlers/shared.hpp"

#include <string>

#include <fmt/core.h>

#include "base/log.hpp"
#include "core/payload/codec.hpp"

namespace kivo::sdk::families::glove::handlers::shared {

std::optional<std::span<const std::uint8_t>> dep_param(const hub::DependencyValues& values,
                                                       std::string_view name) {
  auto it = values.find(std::string(name));
  if (it == values.end()) return std::nullopt;
  // A view, not a copy: it is valid only while the entry in values exists.
  return std::span<const std::uint8_t>(it->second);
}

SideFrame resolve_side(const SideResolver& resolver,
                       std::optional<std::span<const std::uint8_t>> hand_side,
                       std::string_view target) {
  const SideFrame fallback{resolver.fallback, false};
  if (!hand_side) {
    KIVO_WARN(target, "{}", resolver.missing);
    return fallback;
  }
  // The bytes begin with postcard's length prefix, so they cannot be compared with the side names
  // directly.
  auto text = core::payload::postcard_decode<std::string>(*hand_side);
  if (!text) {
    KIVO_WARN(target, fmt::runtime(resolver.undecodable), text.error().message());
    return fallback;
  }
  // Compared exactly: "Left" is not a side.
  if (*text == "left") return {resolver.left, false};
  if (*text == "right") return {resolver.right, true};
  KIVO_WARN(target, fmt::runtime(resolver.unknown), *text);
  return fallback;
}

}  // namespace kivo::sdk::families::glove::handlers::shared
