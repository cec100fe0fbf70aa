#pragma once

#include "sdk/families/family.hpp"

/// The example device of the device link: the smallest family, one virtual
/// resource (`example`, made from the device's `test_sub` stream). A new
/// family copies this shape: a folder, a `kFamily` given by `family_<folder>()`,
/// a line in the family list.
namespace kivo::sdk::families::example {

/// The example device's family of the registry.
extern const Family kFamily;

}  // namespace kivo::sdk::families::example
