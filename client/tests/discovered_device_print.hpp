#pragma once

#include <ostream>

#include "client/discovery/discovered_device.hpp"

namespace kivo::client {

/// Readable failure output for GoogleTest.
inline void PrintTo(const DiscoveredDevice& d, std::ostream* os) {
  *os << "{" << d.address << ", sn=" << d.sn.value_or("-")
      << ", local_ip=" << d.local_ip.value_or("-")
      << ", transport=" << static_cast<int>(d.transport_type)
      << ", type=" << static_cast<int>(d.device_type) << "}";
}

}  // namespace kivo::client
