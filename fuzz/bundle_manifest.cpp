// The manifest of a user-data bundle, as JSON text from the archive. A
// manifest that reads writes back to a text that reads as the same
// manifest, and writing that gives the same text again.
#include <cstdint>
#include <string_view>

#include "fuzz/support.hpp"
#include "sdk/user/bundle_manifest.hpp"

namespace bd = kivo::sdk::bundle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto manifest = bd::read_manifest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!manifest) return 0;
  const std::string text = bd::write_manifest(*manifest);
  auto again = bd::read_manifest(text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *manifest);
  FUZZ_CHECK(bd::write_manifest(*again) == text);
  return 0;
}
