#pragma once

#include "base/testing/support.hpp"

namespace kivo::sdk::testing {

using kivo::testing::TempHomeTest;

}  // namespace kivo::sdk::testing
