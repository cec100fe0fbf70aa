#include "sdk/devices/hand/family.hpp"

namespace kivo::sdk::devices::kivo_hand {

const Family kFamily{core::frame::DeviceKind::Hand, "hand", {}};

}  // namespace kivo::sdk::devices::kivo_hand
