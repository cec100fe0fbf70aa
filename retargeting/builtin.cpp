/*
 * Looks up the embedded configuration and URDF texts and hands out views into the asset tables,
 * copying and parsing nothing.
 */
#include <fmt/core.h>

#include "retargeting/builtin_assets.hpp"
#include "retargeting/config.hpp"

namespace kivo::retargeting {

// Depends on the order of `kConfigs`: entry 0 serves KivoHand, entry 1 KivoHand2.
std::string_view builtin_config_text(HandModel model) {
  switch (model) {
    case HandModel::KivoHand:
      return assets::kConfigs[0].text;
    case HandModel::KivoHand2:
      return assets::kConfigs[1].text;
  }
  return assets::kConfigs[0].text;
}

std::expected<std::string_view, RetargetError> builtin_urdf(std::string_view path) {
  for (const assets::Asset& a : assets::kUrdfs) {
    if (a.path == path) return a.text;
  }
  return std::unexpected(RetargetError::config(fmt::format("builtin urdf '{}' not found", path)));
}

}  // namespace kivo::retargeting
