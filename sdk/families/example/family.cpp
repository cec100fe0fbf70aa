#include "sdk/families/example/family.hpp"

#include <array>

#include "client/device/capability.hpp"
#include "sdk/families/example/example.hpp"
#include "sdk/families/rows.hpp"

namespace kivo::sdk::families::example {
namespace {

// Filled when made: the handler needs nothing installed.
hub::HandlerSlot slot{&spawn};

constexpr std::array<std::string_view, 1> kTestSub{"test_sub"};

constexpr std::array<hub::VirtualResourceDescriptor, 1> kRows{
    rows::stream<core::schema::ExampleOutput>("example", kTestSub, &slot,
                                              hub::HandlerRun::Inline),
};

// What the row reads of the device: its bytes, whatever their type.
constexpr std::array<DeviceResourceRow, 1> kRowInputs{{
    {"test_sub", 0, client::access::kSubscribe},
}};

}  // namespace

const Family kFamily{core::frame::DeviceKind::Example, "example", kRows, nullptr, nullptr, {},
                     kRowInputs};

}  // namespace kivo::sdk::families::example

namespace kivo::sdk::families {

// The registry takes the family from here (its generated list calls
// family_<folder>() of each family listed in sdk/families/CMakeLists.txt).
const Family& family_example() { return example::kFamily; }

}  // namespace kivo::sdk::families
