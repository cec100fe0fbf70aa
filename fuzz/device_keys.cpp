// Key texts of devices on the pub-sub network: alive and node tokens as a
// scan and the watchers receive them, and device keys taken from them. An
// alive key gives back the id it was made of; a node token that parses is
// one our pattern for its device subscribes to; a device key that passes
// its check makes valid key expressions of one segment.
#include <cstdint>
#include <string>
#include <string_view>

#include "client/presence/keys.hpp"
#include "fuzz/support.hpp"
#include "zenoh/keyexpr.hpp"

namespace mg = kivo::client::manager;

namespace {

void check_device_key(std::string_view id) {
  if (!mg::check_device_key(id)) return;
  for (const std::string& key : {mg::status_key(id), mg::node_token_pattern(id),
                                 kivo::client::zenoh_key::alive_key(id),
                                 kivo::client::zenoh_key::resource_key(id, "/imu/data")}) {
    FUZZ_CHECK(kz::check_keyexpr(key).has_value());
  }
  FUZZ_CHECK(kivo::client::watcher::parse_alive_key(kivo::client::zenoh_key::alive_key(id)) == id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view key(reinterpret_cast<const char*>(data), size);
  if (auto id = kivo::client::watcher::parse_alive_key(key)) {
    FUZZ_CHECK(kivo::client::zenoh_key::alive_key(*id) == key);
    check_device_key(*id);
  }
  if (mg::parse_node_token(key)) {
    // "kivo/{device}/@node/{n}": the device is the second segment.
    const auto device = key.substr(5, key.find('/', 5) - 5);
    if (mg::check_device_key(device) && kz::check_keyexpr(key)) {
      FUZZ_CHECK(kz::keyexpr_includes(mg::node_token_pattern(device), key));
    }
  }
  check_device_key(key);
  FUZZ_CHECK(mg::sanitize_name(key).find('.') == std::string::npos);
  return 0;
}
