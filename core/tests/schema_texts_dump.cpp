// Writes SCHEMA_TEXTS as "<id> <text>" lines, ids ascending, for the Python
// checks of the documents against the draft-07 meta-schema.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <vector>

#include "base/num_text.hpp"
#include "core/schema/schema_registry.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: schema_texts_dump <output file>\n");
    return 2;
  }
  const auto& texts = *kivo::core::schema_registry::SCHEMA_TEXTS;
  std::vector<kivo::core::schema::SchemaTypeId> ids;
  for (const auto& entry : texts) ids.push_back(entry.first);
  std::sort(ids.begin(), ids.end());
  std::ofstream out(argv[1], std::ios::binary);
  for (const auto id : ids) out << kivo::base::num::hex_lower(id, 4) << ' ' << texts.at(id) << '\n';
  out.close();
  return out ? 0 : 1;
}
