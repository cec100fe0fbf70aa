#pragma once

#include <string>

namespace kivo::retargeting {

/// The library's error value: one of six kinds with a fixed display text.
struct RetargetError {
  using IsDisplayError = void;

  enum class Kind {
    Config,            ///< "config error: " + text
    YamlParse,         ///< "yaml parse error: " + reader message
    Io,                ///< "io error reading " + path + ": " + text
    Urdf,              ///< "urdf error: " + text
    LinkNotFound,      ///< "link not found: '" + text + "'"
    InvalidKeypoints,  ///< "invalid keypoints: " + text
  };

  Kind kind = Kind::Config;
  std::string text;
  /// Only for `Io`: the file that failed.
  std::string path;

  static RetargetError config(std::string t) { return {Kind::Config, std::move(t), {}}; }
  static RetargetError yaml(std::string t) { return {Kind::YamlParse, std::move(t), {}}; }
  static RetargetError urdf(std::string t) { return {Kind::Urdf, std::move(t), {}}; }
  static RetargetError link_not_found(std::string name) {
    return {Kind::LinkNotFound, std::move(name), {}};
  }
  static RetargetError invalid_keypoints(std::string t) {
    return {Kind::InvalidKeypoints, std::move(t), {}};
  }

  std::string message() const;
};

}  // namespace kivo::retargeting
