#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/schema/descriptor.hpp"
#include "core/schema/type_ids.hpp"

/// Draft-07 JSON Schema documents of the payload types, generated from the
/// record descriptors: records and enums are generated once into a
/// definitions section, references with sibling keywords move into "allOf",
/// every reference is then replaced by a copy of its definition and the title
/// gets the "kivo." prefix.
namespace kivo::core::json_schema {

using Json = nlohmann::json;

/// Written as "$schema" at the root of every document.
inline constexpr std::string_view kMetaSchema = "http://json-schema.org/draft-07/schema#";
/// A reference is this prefix followed by the definition name.
inline constexpr std::string_view kDefinitionsPath = "#/definitions/";

/// A generated schema before it is made self-contained.
struct RootSchema {
  std::string meta_schema{kMetaSchema};
  /// Definition name -> schema object.
  Json definitions = Json::object();
  /// The root type's schema object.
  Json schema = Json::object();
};

/// Schema name of a type: the default title of a root and the definition
/// name of a record or enum ("uint8", "Boolean", "Array_of_int16", "ImuData").
template <class T>
std::string schema_name_of();

namespace detail {
// One address per type: tells types apart even where their names agree.
template <class T>
inline constexpr char kTypeKey = 0;

template <class T>
constexpr std::string_view int_format() {
  constexpr bool kSigned = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return kSigned ? "int8" : "uint8";
    case 2:
      return kSigned ? "int16" : "uint16";
    case 4:
      return kSigned ? "int32" : "uint32";
    default:
      return kSigned ? "int64" : "uint64";
  }
}
}  // namespace detail

/// Builds the schema of one type and the definitions of the records and
/// enums met inside it. Used for one document, then given up by
/// `into_root_schema`.
class Generator {
 public:
  /// The schema of T written in place (never a reference), titled with its
  /// schema name when it has no title.
  template <class T>
  Json root_schema_for() {
    Json schema = schema_body<T>();
    if (schema.is_object() && !schema.contains("title")) {
      schema["title"] = schema_name_of<T>();
    }
    return schema;
  }

  /// The schema of T where it is used: a reference for records and enums
  /// (generated into the definitions on first use), the schema in place for
  /// everything else.
  template <class T>
  Json subschema_for() {
    if constexpr (schema::Record<T> || schema::UnitEnum<T>) {
      const void* key = &detail::kTypeKey<T>;
      auto known = names_.find(key);
      if (known != names_.end()) return reference(known->second);
      const std::string name = free_definition_name(schema_name_of<T>());
      names_.emplace(key, name);
      // Reserve the name before generating, so a type that holds itself
      // refers to its own definition.
      definitions_[name] = Json::object();
      Json body = schema_body<T>();
      definitions_[name] = std::move(body);
      return reference(name);
    } else {
      return schema_body<T>();
    }
  }

  RootSchema into_root_schema(Json schema) && {
    return RootSchema{std::string(kMetaSchema), std::move(definitions_), std::move(schema)};
  }

 private:
  static Json reference(const std::string& name) {
    return Json::object({{"$ref", std::string(kDefinitionsPath) + name}});
  }

  /// The name itself when free, else the name followed by 2, 3, ...
  std::string free_definition_name(const std::string& name) const;

  template <class T>
  Json schema_body();

  Json definitions_ = Json::object();
  std::map<const void*, std::string> names_;
};

/// Adds null to the schema of an optional value's inner type.
void add_null(Json& schema);

/// Sibling pass: depth first, children before parents, every schema object
/// holding "$ref" beside other keywords moves the reference into "allOf".
void move_ref_siblings(Json& schema);

/// The self-contained value of a root schema: "$schema", the root's
/// keywords, every reference replaced by its definition, no "definitions".
[[nodiscard]] Json root_schema_to_value(RootSchema root);

/// Replaces every "#/definitions/<name>" reference in `value` by a copy of
/// the definition (itself inlined); a reference to a definition that is being
/// inlined on the current path loses its "$ref" instead.
void inline_refs(Json& value, const Json& definitions, std::set<std::string>& inlining);

/// True when `text` starts with the 5 bytes "kivo." (case-sensitive).
[[nodiscard]] bool starts_with_kivo_prefix(std::string_view text);

/// Prefixes a string "title" that lacks it with "kivo.".
void apply_title_rule(Json& value);

/// The finished document of type T.
template <class T>
[[nodiscard]] Json schema_for() {
  Generator generator;
  Json root = generator.root_schema_for<T>();
  RootSchema root_schema = std::move(generator).into_root_schema(std::move(root));
  move_ref_siblings(root_schema.schema);
  for (auto& [name, definition] : root_schema.definitions.items()) {
    move_ref_siblings(definition);
  }
  Json value = root_schema_to_value(std::move(root_schema));
  apply_title_rule(value);
  return value;
}

/// The document of a registered id; nothing for any other id. Keeps no
/// state between calls.
[[nodiscard]] std::optional<Json> schema_for_type_id(schema::SchemaTypeId id);

// --- template definitions ---------------------------------------------------

template <class T>
std::string schema_name_of() {
  if constexpr (std::is_same_v<T, bool>) {
    return "Boolean";
  } else if constexpr (std::is_integral_v<T>) {
    return std::string(detail::int_format<T>());
  } else if constexpr (std::is_same_v<T, float>) {
    return "float";
  } else if constexpr (std::is_same_v<T, double>) {
    return "double";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "String";
  } else if constexpr (schema::is_vector<T>::value) {
    return "Array_of_" + schema_name_of<typename T::value_type>();
  } else if constexpr (schema::is_std_array<T>::value) {
    return "Array_size_" + std::to_string(std::tuple_size_v<T>) + "_of_" +
           schema_name_of<typename T::value_type>();
  } else if constexpr (schema::is_optional<T>::value) {
    return "Nullable_" + schema_name_of<typename T::value_type>();
  } else if constexpr (schema::Record<T>) {
    return std::string(schema::RecordTraits<T>::schema_name);
  } else {
    static_assert(schema::UnitEnum<T>, "type without a JSON schema");
    return std::string(schema::EnumTraits<T>::schema_name);
  }
}

template <class T>
Json Generator::schema_body() {
  if constexpr (std::is_same_v<T, bool>) {
    return {{"type", "boolean"}};
  } else if constexpr (std::is_integral_v<T>) {
    Json s = {{"type", "integer"}, {"format", std::string(detail::int_format<T>())}};
    if constexpr (std::is_unsigned_v<T>) s["minimum"] = 0.0;
    return s;
  } else if constexpr (std::is_same_v<T, float>) {
    return {{"type", "number"}, {"format", "float"}};
  } else if constexpr (std::is_same_v<T, double>) {
    return {{"type", "number"}, {"format", "double"}};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return {{"type", "string"}};
  } else if constexpr (schema::is_vector<T>::value) {
    return {{"type", "array"}, {"items", subschema_for<typename T::value_type>()}};
  } else if constexpr (schema::is_std_array<T>::value) {
    constexpr std::size_t kN = std::tuple_size_v<T>;
    return {{"type", "array"},
            {"items", subschema_for<typename T::value_type>()},
            {"minItems", kN},
            {"maxItems", kN}};
  } else if constexpr (schema::is_optional<T>::value) {
    Json s = subschema_for<typename T::value_type>();
    add_null(s);
    return s;
  } else if constexpr (schema::Record<T>) {
    using Traits = schema::RecordTraits<T>;
    Json properties = Json::object();
    std::set<std::string> required;
    schema::for_each_field<T>([&](const auto& field) {
      using M = typename std::remove_cvref_t<decltype(field)>::Type;
      Json s = subschema_for<M>();
      if (!field.doc.empty()) s["description"] = std::string(field.doc);
      if (!field.default_json.empty()) s["default"] = Json::parse(field.default_json);
      const std::string name(field.name);
      if (!schema::is_optional<M>::value && field.default_json.empty()) required.insert(name);
      properties[name] = std::move(s);
    });
    Json s = {{"type", "object"}, {"properties", std::move(properties)}, {"required", required}};
    if (!Traits::doc.empty()) s["description"] = std::string(Traits::doc);
    return s;
  } else {
    static_assert(schema::UnitEnum<T>, "type without a JSON schema");
    using Traits = schema::EnumTraits<T>;
    Json one_of = Json::array();
    for (std::size_t i = 0; i < Traits::variants.size(); ++i) {
      Json variant = {{"type", "string"},
                      {"enum", Json::array({std::string(Traits::variants[i].second)})}};
      if (!Traits::variant_docs[i].empty()) {
        variant["description"] = std::string(Traits::variant_docs[i]);
      }
      one_of.push_back(std::move(variant));
    }
    Json s = {{"oneOf", std::move(one_of)}};
    if (!Traits::doc.empty()) s["description"] = std::string(Traits::doc);
    return s;
  }
}

}  // namespace kivo::core::json_schema
