// The firmware web service's list of firmwares, read to find the symbol
// file of one version. A successful reply yields the id or says why not,
// in one of the list's own failures.
#include <cstdint>
#include <string_view>

#include "fuzz/support.hpp"
#include "sdk/log/elf_manager.hpp"

namespace lg = kivo::sdk::log;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto id = lg::firmware_id_from_list(body, 200, "KGLV", "1.2.3");
  if (id) return 0;
  using Kind = lg::ElfError::Kind;
  const Kind kind = id.error().kind;
  FUZZ_CHECK(kind == Kind::Network || kind == Kind::NoPublishedFirmware ||
             kind == Kind::NoSymbolFile);
  return 0;
}
