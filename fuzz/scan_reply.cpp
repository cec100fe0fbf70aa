// What a network scan reads from the replies it gets. The first byte picks:
// an alive token's key, whose id must be one the device keys accept and must
// make the same key again; or a device's first capability reply, whose serial
// number must be one a JSON document can carry back.
#include <cstdint>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/manager/keys.hpp"
#include "client/zenoh/scan.hpp"
#include "fuzz/support.hpp"

namespace scan = kivo::client::scan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    const std::string_view key(reinterpret_cast<const char*>(rest.data()), rest.size());
    if (auto id = scan::alive_device_id(key, "fuzz")) {
      FUZZ_CHECK(kivo::client::manager::check_device_key(*id).has_value());
      FUZZ_CHECK(kivo::client::zenoh_key::alive_key(*id) == key);
    }
  } else if (auto serial = scan::summary_serial_number(rest)) {
    const auto text = nlohmann::json{{"serial_number", *serial}}.dump();
    FUZZ_CHECK(scan::summary_serial_number(std::span(
                   reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) == serial);
  }
  return 0;
}
