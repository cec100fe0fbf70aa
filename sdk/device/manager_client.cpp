#include "sdk/device/manager_client.hpp"

namespace kivo::sdk::device {

CapabilityEntry from_client(const client::CapabilityEntry& e) {
  return {e.path, e.schema_type_id, e.payload_format, e.access, e.internal};
}

}  // namespace kivo::sdk::device
