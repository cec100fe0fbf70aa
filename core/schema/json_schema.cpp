/*
 * Builds the pieces of JSON Schema documents and turns a generated schema with named definitions
 * into one self-contained value. The generator keeps two tables in step, definitions by name and
 * names by type key, so that a repeated or self-containing type becomes a reference. After
 * generation the passes run in a fixed order: move_ref_siblings on the root and on each
 * definition, then root_schema_to_value, which inlines the references, then apply_title_rule.
 */
#include "core/schema/json_schema.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/core.h>

#include "core/schema/records.hpp"
#include "core/schema/visit_type_id.hpp"

namespace kivo::core::json_schema {

namespace {

// Keywords whose value is one schema, an array of schemas, or a map of them.
constexpr std::array kSchemaKeywords = {
    "items", "additionalItems", "additionalProperties", "not", "if", "then",
    "else",  "contains",        "propertyNames"};
constexpr std::array kSchemaListKeywords = {"allOf", "anyOf", "oneOf"};
constexpr std::array kSchemaMapKeywords = {"properties", "patternProperties", "definitions"};

}  // namespace

// With "ImuData" taken, the next type of that name gets "ImuData2", then "ImuData3".
std::string Generator::free_definition_name(const std::string& name) const {
  if (!definitions_.contains(name)) return name;
  for (int suffix = 2;; ++suffix) {
    std::string candidate = name + std::to_string(suffix);
    if (!definitions_.contains(candidate)) return candidate;
  }
}

std::optional<Json> Generator::known_reference(const void* key) const {
  auto known = names_.find(key);
  if (known == names_.end()) return std::nullopt;
  return reference(known->second);
}

std::string Generator::reserve_definition(const void* key, const std::string& schema_name) {
  std::string name = free_definition_name(schema_name);
  names_.emplace(key, name);
  // The empty object also holds the name: another type with the same schema name, met while this
  // body is being generated, gets the next suffix.
  definitions_[name] = Json::object();
  return name;
}

// Overwrites the placeholder from reserve_definition. References handed out in the meantime hold
// only the name, so they stay valid.
Json Generator::define(const std::string& name, Json body) {
  definitions_[name] = std::move(body);
  return reference(name);
}

namespace detail {

Json boolean_schema() { return {{"type", "boolean"}}; }

Json integer_schema(std::string_view format, bool is_unsigned) {
  Json s = {{"type", "integer"}, {"format", std::string(format)}};
  // A floating-point zero, which nlohmann writes as 0.0 rather than 0.
  if (is_unsigned) s["minimum"] = 0.0;
  return s;
}

Json number_schema(std::string_view format) {
  return {{"type", "number"}, {"format", std::string(format)}};
}

Json string_schema() { return {{"type", "string"}}; }

Json array_schema(Json items) { return {{"type", "array"}, {"items", std::move(items)}}; }

Json fixed_array_schema(Json items, std::size_t size) {
  return {{"type", "array"}, {"items", std::move(items)}, {"minItems", size}, {"maxItems", size}};
}

// Each variant becomes a one-value enum schema of its own, which gives it a place for its own
// description.
void add_enum_variant(Json& one_of, std::string_view name, std::string_view doc) {
  Json variant = {{"type", "string"}, {"enum", Json::array({std::string(name)})}};
  if (!doc.empty()) variant["description"] = std::string(doc);
  one_of.push_back(std::move(variant));
}

Json enum_schema(Json one_of, std::string_view doc) {
  Json s = {{"oneOf", std::move(one_of)}};
  if (!doc.empty()) s["description"] = std::string(doc);
  return s;
}

void ObjectSchema::add(std::string_view name, Json s, std::string_view doc,
                       std::string_view default_json, bool is_optional) {
  // When s is a reference, this puts a keyword beside "$ref", which move_ref_siblings later
  // separates.
  if (!doc.empty()) s["description"] = std::string(doc);
  // The default is parsed so that "0" is stored as the number 0, not as a string; malformed text
  // throws.
  if (!default_json.empty()) s["default"] = Json::parse(default_json);
  std::string key(name);
  if (!is_optional && default_json.empty()) required_.insert(key);
  properties_[key] = std::move(s);
}

Json ObjectSchema::finish(std::string_view doc) && {
  // required_ is a sorted set, so "required" comes out in name order, not declaration order, and
  // is written as an empty array when no field is required.
  Json s = {{"type", "object"}, {"properties", std::move(properties_)}, {"required", required_}};
  if (!doc.empty()) s["description"] = std::string(doc);
  return s;
}

}  // namespace detail

void add_null(Json& schema) {
  if (schema.is_boolean()) {
    // The schema true already accepts null; false accepts nothing, so adding null leaves null
    // alone.
    if (!schema.get<bool>()) schema = {{"type", "null"}};
    return;
  }
  if (!schema.is_object()) return;
  auto type = schema.find("type");
  if (type == schema.end()) {
    // A reference (or any schema without a type): either it or null.
    Json inner = std::move(schema);
    schema = {{"anyOf", Json::array({std::move(inner), {{"type", "null"}}})}};
  } else if (type->is_string()) {
    // "integer" becomes ["integer", "null"]; a schema that is already "null" stays as it is, so
    // null is not listed twice.
    if (*type != "null") *type = Json::array({*type, "null"});
  } else if (type->is_array()) {
    if (std::find(type->begin(), type->end(), Json("null")) == type->end()) type->push_back("null");
  }
}

void move_ref_siblings(Json& schema) {
  if (!schema.is_object()) return;
  for (const char* key : kSchemaKeywords) {
    auto it = schema.find(key);
    if (it == schema.end()) continue;
    if (it->is_array()) {
      for (auto& item : *it) move_ref_siblings(item);
    } else {
      move_ref_siblings(*it);
    }
  }
  for (const char* key : kSchemaListKeywords) {
    auto it = schema.find(key);
    if (it != schema.end() && it->is_array()) {
      for (auto& item : *it) move_ref_siblings(item);
    }
  }
  for (const char* key : kSchemaMapKeywords) {
    auto it = schema.find(key);
    if (it != schema.end() && it->is_object()) {
      for (auto& [name, item] : it->items()) move_ref_siblings(item);
    }
  }
  auto ref = schema.find("$ref");
  // Draft-07 ignores keywords beside "$ref", so a description there would be lost. {"$ref": r,
  // "description": d} becomes {"description": d, "allOf": [{"$ref": r}]}; a lone "$ref" is left
  // alone.
  if (ref != schema.end() && schema.size() > 1) {
    Json moved = {{"$ref", std::move(*ref)}};
    schema.erase("$ref");
    auto all_of = schema.find("allOf");
    if (all_of == schema.end() || !all_of->is_array()) {
      schema["allOf"] = Json::array({std::move(moved)});
    } else {
      all_of->push_back(std::move(moved));
    }
  }
}

Json root_schema_to_value(RootSchema root) {
  if (!root.schema.is_object() || !root.definitions.is_object()) {
    // Not reachable with the registered types.
    throw std::logic_error("RootSchema should serialize");
  }
  Json value = std::move(root.schema);
  value["$schema"] = std::move(root.meta_schema);
  if (!root.definitions.empty()) value["definitions"] = std::move(root.definitions);

  const auto found = value.find("definitions");
  // Must be a copy: inline_refs also walks the "definitions" held inside value, and lookups must
  // not read from the tree being rewritten.
  const Json definitions = found != value.end() ? *found : Json::object();
  std::set<std::string> inlining;
  inline_refs(value, definitions, inlining);
  if (value.is_object()) value.erase("definitions");
  return value;
}

// inlining holds the names open on the current path, not all names seen so far. If A contains a
// reference to A, the first is expanded and the one inside the copy is cut, which ends the
// recursion.
void inline_refs(Json& value, const Json& definitions, std::set<std::string>& inlining) {
  if (value.is_array()) {
    for (auto& item : value) inline_refs(item, definitions, inlining);
    return;
  }
  if (!value.is_object()) return;
  const auto ref = value.find("$ref");
  if (ref != value.end() && ref->is_string()) {
    const auto& text = ref->get_ref<const std::string&>();
    if (text.starts_with(kDefinitionsPath)) {
      // name is its own string because text points into value, which is erased from or replaced
      // below.
      std::string name = text.substr(kDefinitionsPath.size());
      if (inlining.contains(name)) {
        // A cycle: drop the reference, keep the rest as it stands.
        value.erase("$ref");
        return;
      }
      const auto definition = definitions.is_object() ? definitions.find(name) : definitions.end();
      if (definition != definitions.end()) {
        inlining.insert(name);
        Json copy = *definition;
        inline_refs(copy, definitions, inlining);
        if (copy.is_object()) {
          for (const auto& [key, sibling] : value.items()) {
            // The definition's keywords win; a sibling is added only where the copy lacks that
            // key.
            if (key != "$ref" && !copy.contains(key)) copy[key] = sibling;
          }
        }
        // Taken out again so that a second use of the same definition elsewhere is expanded too.
        inlining.erase(name);
        value = std::move(copy);
        return;
      }
    }
  }
  // Also reached by a reference whose definition is not found; its "$ref" stays unchanged.
  for (auto& [key, item] : value.items()) inline_refs(item, definitions, inlining);
}

bool starts_with_kivo_prefix(std::string_view text) {
  return text.size() >= 5 && text.substr(0, 5) == "kivo.";
}

// "ImuData" becomes "kivo.ImuData", and a second call changes nothing. Only the title of value
// itself is touched, not nested ones.
void apply_title_rule(Json& value) {
  if (!value.is_object()) return;
  const auto title = value.find("title");
  if (title == value.end() || !title->is_string()) return;
  const auto& text = title->get_ref<const std::string&>();
  if (!starts_with_kivo_prefix(text)) *title = fmt::format("kivo.{}", text);
}

std::optional<Json> schema_for_type_id(schema::SchemaTypeId id) {
  // The type arrives as an empty std::type_identity tag, so no payload object is needed to pick
  // the schema_for instance.
  return schema::visit_type_id(id, []<class T>(std::type_identity<T>) { return schema_for<T>(); });
}

}  // namespace kivo::core::json_schema
