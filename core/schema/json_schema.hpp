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
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/schema/descriptor.hpp"
#include "core/schema/schema_registry.hpp"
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

// The schema pieces that do not depend on the type: `schema_body` calls them
// so that the JSON each one builds is compiled once, not per type.
Json boolean_schema();
Json integer_schema(std::string_view format, bool is_unsigned);
Json number_schema(std::string_view format);
Json string_schema();
Json array_schema(Json items);
Json fixed_array_schema(Json items, std::size_t size);
void add_enum_variant(Json& one_of, std::string_view name, std::string_view doc);
Json enum_schema(Json one_of, std::string_view doc);

/// A record's schema, one field at a time.
class ObjectSchema {
 public:
  /// A field's schema `s` with its doc and default; required unless it is
  /// optional or has a default.
  void add(std::string_view name, Json s, std::string_view doc, std::string_view default_json,
           bool is_optional);
  Json finish(std::string_view doc) &&;

 private:
  Json properties_ = Json::object();
  std::set<std::string> required_;
};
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
      if (auto known = known_reference(key)) return std::move(*known);
      const std::string name = reserve_definition(key, schema_name_of<T>());
      return define(name, schema_body<T>());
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

  // The untyped steps of `subschema_for`, so that each type instantiates
  // only the calls. The reference to the type of `key` once it has a
  // definition.
  std::optional<Json> known_reference(const void* key) const;
  /// Takes a free name for the type of `key` and reserves its definition
  /// before it is generated, so a type that holds itself refers to it.
  std::string reserve_definition(const void* key, const std::string& schema_name);
  /// Stores the generated definition; the reference to it.
  Json define(const std::string& name, Json body);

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
    return detail::boolean_schema();
  } else if constexpr (std::is_integral_v<T>) {
    return detail::integer_schema(detail::int_format<T>(), std::is_unsigned_v<T>);
  } else if constexpr (std::is_same_v<T, float>) {
    return detail::number_schema("float");
  } else if constexpr (std::is_same_v<T, double>) {
    return detail::number_schema("double");
  } else if constexpr (std::is_same_v<T, std::string>) {
    return detail::string_schema();
  } else if constexpr (schema::is_vector<T>::value) {
    return detail::array_schema(subschema_for<typename T::value_type>());
  } else if constexpr (schema::is_std_array<T>::value) {
    return detail::fixed_array_schema(subschema_for<typename T::value_type>(),
                                      std::tuple_size_v<T>);
  } else if constexpr (schema::is_optional<T>::value) {
    Json s = subschema_for<typename T::value_type>();
    add_null(s);
    return s;
  } else if constexpr (schema::Record<T>) {
    detail::ObjectSchema object;
    schema::for_each_field<T>([&](const auto& field) {
      using M = typename std::remove_cvref_t<decltype(field)>::Type;
      object.add(field.name, subschema_for<M>(), field.doc, field.default_json,
                 schema::is_optional<M>::value);
    });
    return std::move(object).finish(schema::RecordTraits<T>::doc);
  } else {
    static_assert(schema::UnitEnum<T>, "type without a JSON schema");
    using Traits = schema::EnumTraits<T>;
    Json one_of = Json::array();
    for (std::size_t i = 0; i < Traits::variants.size(); ++i) {
      detail::add_enum_variant(one_of, Traits::variants[i].second, Traits::variant_docs[i]);
    }
    return detail::enum_schema(std::move(one_of), Traits::doc);
  }
}

}  // namespace kivo::core::json_schema

namespace kivo::core::schema_registry {

/// Writes each document as compact JSON text. A document that cannot be
/// written (text that is not UTF-8) is left out with a warning; the others
/// are kept.
[[nodiscard]] SchemaTextMap write_schema_texts(
    std::unordered_map<schema::SchemaTypeId, json_schema::Json>&& documents);

}  // namespace kivo::core::schema_registry
