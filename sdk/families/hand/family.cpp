/*
 * Builds the constant descriptor through which the registry knows the hand family, with a fixed
 * resource table whose payload ids are resolved at compile time. `parse_path` searches the same
 * table, so its rows also decide how a request is routed.
 */
#include "sdk/families/hand/family.hpp"

#include <array>

#include "client/device/capability.hpp"
#include "core/schema/records.hpp"
#include "core/schema/visit_type_id.hpp"

namespace kivo::sdk::families::hand {
namespace {

namespace access = client::access;
namespace schema = core::schema;

template <class T>
constexpr std::uint16_t type_id() {
  return schema::PayloadTraits<T>::id;
}

// Access bits steer `parse_path` outside tactile/, with `kSet` tested before `kSubscribe`:
// "joint/states" has only the latter and becomes `JointStates`, while a new settable row would be
// handled as a joint target. More rows than the array size fail to compile; fewer leave blank ones
// at the end.
constexpr std::array<DeviceResourceRow, 13> kResources{{
    {"input_voltage", type_id<float>(), access::kGet},
    {"temperature", type_id<float>(), access::kGet},
    {"handedness", type_id<std::uint8_t>(), access::kGet},
    {"firmware_version", type_id<std::uint32_t>(), access::kGet},
    {"product_sn", type_id<std::string>(), access::kGet},
    {"joint/states", type_id<schema::HandJointStates>(), access::kGet | access::kSubscribe},
    {"joint/target_position", type_id<schema::HandJointCommand>(), access::kSet},
    {"joint_command", type_id<schema::HandJointCommand>(), access::kSet | access::kPublish},
    {"tactile/status", type_id<schema::TactileGloveStatus>(), access::kGet | access::kSubscribe},
    {"tactile/pressure_frame", type_id<schema::TactileGloveFrame>(),
     access::kGet | access::kSubscribe},
    {"tactile/device_info", type_id<schema::TactileGloveDeviceInfo>(), access::kGet},
    {"tactile/handedness", type_id<std::uint8_t>(), access::kGet},
    {"tactile/diagnostics", type_id<schema::TactileGloveDiagnostics>(), access::kGet},
}};

}  // namespace

// The `extern` declaration in the header gives this const external linkage; without it the object
// would be local to this source and `parse_path` could not link to it.
const Family kFamily{core::frame::DeviceKind::Hand, "hand", {}, nullptr, nullptr, kResources};

}  // namespace kivo::sdk::families::hand

namespace kivo::sdk::families {

// The registry takes the family from here (its generated list calls
// family_<folder>() of each family listed in sdk/families/CMakeLists.txt).
const Family& family_hand() { return hand::kFamily; }

}  // namespace kivo::sdk::families
