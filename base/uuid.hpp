#pragma once

#include <string>

namespace kivo::base {

/// A fresh random (version 4) UUID written as 32 lower-case hex digits, no dashes.
std::string uuid_v4_hex();

}  // namespace kivo::base
