#include "sdk/devices/hand2/family.hpp"

#include <array>

#include "sdk/devices/hand2/handlers.hpp"
#include "sdk/devices/rows.hpp"

namespace kivo::sdk::hand2 {
namespace {

namespace rows = devices::rows;
namespace s = core::schema;

hub::HandlerSlot joint_states, joint_diagnostics;

constexpr std::array<std::string_view, 1> kRealtime{"realtime_stream"};

constexpr std::array<hub::VirtualResourceDescriptor, 2> kRows{
    rows::by_name(rows::stream<s::JointStateFrame>("joint_states", kRealtime, &joint_states)),
    rows::by_name(rows::stream<s::JointDiagnosticsFrame>("joint_diagnostics", kRealtime,
                                                         &joint_diagnostics)),
};

}  // namespace

const devices::Family kFamily{core::frame::DeviceKind::Hand2, "hand2", kRows,
                              &register_hand2_handlers};

void register_hand2_handlers() {
  joint_states.factory.store(&handlers::spawn_joint_states, std::memory_order_release);
  joint_diagnostics.factory.store(&handlers::spawn_joint_diagnostics, std::memory_order_release);
}

}  // namespace kivo::sdk::hand2
