// Parameter files: TOML text as users write it, then each top-level value
// read as the typed parameter the first byte picks.
#include <cstdint>
#include <string_view>

#include "core/payload/param_tree.hpp"
#include "core/payload/types.hpp"
#include "core/schema/type_ids.hpp"
#include "core/schema/visit_type_id.hpp"
#include "sdk/params/param_file.hpp"

namespace pl = kivo::core::payload;
namespace sc = kivo::core::schema;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto id = sc::ALL_SCHEMA_TYPE_IDS[data[0] % sc::ALL_SCHEMA_TYPE_IDS.size()];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto table = kivo::sdk::params::parse_toml(text, "fuzz.toml");
  if (!table) return 0;
  sc::visit_type_id(id, [&]<class T>(std::type_identity<T>) {
    if constexpr (pl::StreamCodable<T>) {
      for (const auto& [key, node] : *table) (void)pl::from_param_value<T>(node);
    }
  });
  return 0;
}
