/*
 * Builds the display text of an error value from its kind, with the path shown for `Io` errors
 * alone.
 */
#include "retargeting/error.hpp"

namespace kivo::retargeting {

std::string RetargetError::message() const {
  switch (kind) {
    case Kind::Config:
      return "config error: " + text;
    case Kind::YamlParse:
      return "yaml parse error: " + text;
    case Kind::Io:
      return "io error reading " + path + ": " + text;
    case Kind::Urdf:
      return "urdf error: " + text;
    case Kind::LinkNotFound:
      return "link not found: '" + text + "'";
    case Kind::InvalidKeypoints:
      return "invalid keypoints: " + text;
  }
  // Reached only if `kind` holds none of the enumerators.
  return text;
}

}  // namespace kivo::retargeting
