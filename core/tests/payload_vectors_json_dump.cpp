// Writes the JSON of every accepted row of the payload vectors file that has
// a type id, as "<id> <json>" lines, for the check against the schema texts.
#include <cstdio>
#include <fstream>

#include "base/num_text.hpp"
#include "core/payload/codec.hpp"
#include "core/schema/type_ids.hpp"
#include "core/schema/visit_type_id.hpp"
#include "core/tests/payload_test_util.hpp"
#include "core/tests/payload_vectors.hpp"

int main(int argc, char** argv) {
  namespace payload = kivo::core::payload;
  namespace schema = kivo::core::schema;
  if (argc != 3) {
    std::fprintf(stderr, "usage: payload_vectors_json_dump <vectors file> <output file>\n");
    return 2;
  }
  auto rows = payload::test::load_rows(argv[1]);
  std::ofstream out(argv[2], std::ios::binary);
  int failures = 0;
  for (const auto& row : rows) {
    if (row.kind != "ok" && row.kind != "json-in") continue;
    for (schema::SchemaTypeId id : schema::ALL_SCHEMA_TYPE_IDS) {
      if (kivo::core::schemas::type_name_of(id) != row.type) continue;
      schema::visit_type_id(id, [&]<class T>(std::type_identity<T>) {
        auto v = payload::postcard_decode<T>(payload::test::from_hex(row.hex));
        if (!v) {
          std::fprintf(stderr, "line %d: %s\n", row.line, v.error().message().c_str());
          ++failures;
          return;
        }
        out << kivo::base::num::hex_lower(id, 4) << ' ' << payload::json_encode(*v) << '\n';
      });
    }
  }
  out.close();
  return failures == 0 && out && !rows.empty() ? 0 : 1;
}
