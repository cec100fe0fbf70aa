#include "sdk/families/hand2/family.hpp"

#include <array>

#include "client/device/capability.hpp"
#include "sdk/families/hand2/handlers.hpp"
#include "sdk/families/rows.hpp"

namespace kivo::sdk::families::hand2 {
namespace {

namespace rows = families::rows;
namespace s = core::schema;

hub::HandlerSlot joint_states, joint_diagnostics;

constexpr std::array<std::string_view, 1> kRealtime{"realtime_stream"};

// Both decode the device's realtime frame on its receiving thread.
constexpr std::array<hub::VirtualResourceDescriptor, 2> kRows{
    rows::by_name(rows::stream<s::JointStateFrame>("joint_states", kRealtime, &joint_states,
                                                   hub::HandlerRun::Inline)),
    rows::by_name(rows::stream<s::JointDiagnosticsFrame>("joint_diagnostics", kRealtime,
                                                         &joint_diagnostics,
                                                         hub::HandlerRun::Inline)),
};

// What the rows read of the device itself; the hand gives its own catalogue.
constexpr std::array<families::DeviceResourceRow, 1> kRowInputs{{
    {"realtime_stream", s::PayloadTraits<s::RealtimeStreamFrame>::id,
     client::access::kSubscribe},
}};

}  // namespace

const families::Family kFamily{core::frame::DeviceKind::Hand2, "hand2", kRows,
                              &register_hand2_handlers, nullptr, {}, kRowInputs};

void register_hand2_handlers() {
  joint_states.factory.store(&handlers::spawn_joint_states, std::memory_order_release);
  joint_diagnostics.factory.store(&handlers::spawn_joint_diagnostics, std::memory_order_release);
}

}  // namespace kivo::sdk::families::hand2

namespace kivo::sdk::families {

// The registry takes the family from here (its generated list calls
// family_<folder>() of each family listed in sdk/families/CMakeLists.txt).
const Family& family_hand2() { return sdk::families::hand2::kFamily; }

}  // namespace kivo::sdk::families
