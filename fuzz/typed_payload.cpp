// Typed payloads of every registered type in every format: the first two
// bytes pick the type and the format, the rest is the payload. A value that
// decodes encodes again, and that encoding decodes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/payload/codec.hpp"
#include "core/schema/type_ids.hpp"
#include "core/schema/visit_type_id.hpp"

namespace pl = kivo::core::payload;
namespace sc = kivo::core::schema;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto id = sc::ALL_SCHEMA_TYPE_IDS[data[0] % sc::ALL_SCHEMA_TYPE_IDS.size()];
  const std::uint8_t format = data[1] % 3;
  std::span<const std::uint8_t> payload(data + 2, size - 2);
  sc::visit_type_id(id, [&]<class T>(std::type_identity<T>) {
    if constexpr (pl::Decodable<T>) {
      auto value = pl::decode_typed_payload<T>(payload, format);
      if constexpr (pl::StreamCodable<T>) {
        if (!value) return;
        auto bytes = pl::encode_typed_payload(*value, format);
        // A value too large for the postcard scratch area may not encode.
        if (!bytes) return;
        if (!pl::decode_typed_payload<T>(*bytes, format)) std::abort();
      }
    }
  });
  return 0;
}
