#include "core/schema/schema_registry.hpp"

#include <atomic>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/num_text.hpp"
#include "core/schema/json_schema.hpp"

namespace kivo::core::schema_registry {

namespace {
std::atomic<std::size_t> g_builds{0};
}  // namespace

SchemaTextMap build_schema_texts() {
  std::unordered_map<schema::SchemaTypeId, nlohmann::json> documents;
  documents.reserve(schema::ALL_SCHEMA_TYPE_IDS.size());
  for (const auto id : schema::ALL_SCHEMA_TYPE_IDS) {
    if (auto document = json_schema::schema_for_type_id(id)) {
      documents.insert_or_assign(id, std::move(*document));
    }
  }
  return write_schema_texts(std::move(documents));
}

SchemaTextMap write_schema_texts(
    std::unordered_map<schema::SchemaTypeId, nlohmann::json>&& documents) {
  SchemaTextMap texts;
  texts.reserve(documents.size());
  for (auto it = documents.begin(); it != documents.end(); it = documents.erase(it)) {
    const auto id = it->first;
    try {
      // Strict UTF-8: text that is not UTF-8 fails here rather than being replaced.
      texts.emplace(id, it->second.dump());
    } catch (const nlohmann::json::exception& e) {
      // Tests assert this text.
      KIVO_WARN(kLogTarget,
                "Failed to serialize JSON Schema to string, skipping schema_id={} error={}",
                base::num::hex_lower(id, 4), e.what());
    }
  }
  return texts;
}

const SchemaTextMap& SchemaTexts::get() const {
  // A function-local static is initialised once; concurrent first callers
  // block until it is ready.
  static const SchemaTextMap texts = [] {
    g_builds.fetch_add(1, std::memory_order_relaxed);
    return build_schema_texts();
  }();
  return texts;
}

namespace detail {
std::size_t schema_text_builds() { return g_builds.load(std::memory_order_relaxed); }
}  // namespace detail

}  // namespace kivo::core::schema_registry
