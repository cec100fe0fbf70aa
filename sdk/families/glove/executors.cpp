#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/frame/device_kind.hpp"
#include "sdk/families/glove/calibrate/entry.hpp"
#include "sdk/executor/executor.hpp"

namespace kivo::sdk::families {

namespace {

constexpr std::array<std::string_view, 2> kCalibrateAllowed{"skip_constraints", "hand_profile"};
constexpr std::array<std::uint8_t, 1> kGlove{core::frame::kind_code(core::frame::DeviceKind::Glove)};

// The glove's calibration runs on gloves alone.
constexpr std::array<executor::ExecutorRow, 1> kRows{{
    {"calibrate", &glove::calibrate::factory, kCalibrateAllowed, {}, kGlove},
}};

}  // namespace

// Called by the generated list of the families' executor rows
// (family_executors).
std::span<const executor::ExecutorRow> family_executors_glove() { return kRows; }

}  // namespace kivo::sdk::families
