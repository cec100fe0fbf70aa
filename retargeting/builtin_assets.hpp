#pragma once

#include <array>
#include <string_view>

/// The built-in texts, generated into the build tree and embedded.
namespace kivo::retargeting::assets {

struct Asset {
  std::string_view path;
  std::string_view text;
};

/// "kivo_hand.yaml", "kivo_hand_2.yaml".
extern const std::array<Asset, 2> kConfigs;
/// The four robot descriptions under their registered paths.
extern const std::array<Asset, 4> kUrdfs;

}  // namespace kivo::retargeting::assets
