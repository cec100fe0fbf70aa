#include "sdk/devices/example/family.hpp"

#include <array>

#include "sdk/devices/example/example.hpp"
#include "sdk/devices/rows.hpp"

namespace kivo::sdk::devices::example {
namespace {

// Filled when made: the handler needs nothing installed.
hub::HandlerSlot slot{&spawn};

constexpr std::array<std::string_view, 1> kTestSub{"test_sub"};

constexpr std::array<hub::VirtualResourceDescriptor, 1> kRows{
    rows::stream<core::schema::ExampleOutput>("example", kTestSub, &slot),
};

}  // namespace

const Family kFamily{core::frame::DeviceKind::Example, "example", kRows};

}  // namespace kivo::sdk::devices::example
