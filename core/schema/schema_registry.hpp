#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

#include "core/schema/type_ids.hpp"

/// The table of compact JSON Schema texts by schema type id, built once per
/// process on first use; the recorder takes each channel's schema from it.
namespace kivo::core::schema_registry {

/// Log target of the registry.
inline constexpr const char* kLogTarget = "kivo_recording::schema_registry";

using SchemaTextMap = std::unordered_map<schema::SchemaTypeId, std::string>;

/// Builds the text of every id of ALL_SCHEMA_TYPE_IDS that has a document.
[[nodiscard]] SchemaTextMap build_schema_texts();

/// `write_schema_texts`, which takes the documents: core/schema/json_schema.hpp.

/// Gives the table, building it on first access; concurrent first callers
/// wait for the one build. Read-only afterwards.
class SchemaTexts {
 public:
  const SchemaTextMap& get() const;
  const SchemaTextMap& operator*() const { return get(); }
  const SchemaTextMap* operator->() const { return &get(); }
};

inline constexpr SchemaTexts SCHEMA_TEXTS{};

namespace detail {
/// How many times the table has been built in this process (0 or 1).
std::size_t schema_text_builds();
}  // namespace detail

}  // namespace kivo::core::schema_registry
