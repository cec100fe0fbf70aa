#pragma once

#include "sdk/families/family.hpp"

/// A family that exists only in a test tree (KIVO_TEST_FAMILY): added at the
/// places the developer guide lists for a new hand type, and no other, so that its
/// tests prove that list. Its devices speak the example device's link
/// protocol under a kind of their own: one virtual resource (`frames`,
/// made from the device's `test_sub` stream) and one SDK parameter.
namespace kivo::sdk::families::test_family {

/// The SDK parameter its devices accept; no other path is theirs.
inline constexpr std::string_view kLabelParam = "test_family.label";

/// The test family of the registry.
extern const Family kFamily;

}  // namespace kivo::sdk::families::test_family
