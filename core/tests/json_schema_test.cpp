/*
 * Tests how record types become JSON Schema documents and how the registry stores their text. A
 * Generator first makes a schema with $ref links into a set of definitions; later steps move
 * keywords beside a $ref into allOf, replace the links by the definitions, and add $schema and a
 * prefixed title. Some tests run single steps on small literals, others check finished documents
 * looked up by type id. SCHEMA_TEXTS is built on first access and then shared by the whole
 * process, so the test that counts builds needs a process of its own.
 */
#include "core/schema/json_schema.hpp"

#include <functional>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/testing/fresh_process.hpp"
#include "core/schema/records.hpp"
#include "core/schema/schema_registry.hpp"
#include "core/schema/visit_type_id.hpp"

// Test records: two types sharing a schema name, and one that holds itself.
namespace schema_test {
struct First {
  std::uint8_t a{};
};
struct Second {
  bool b{};
};
struct Holder {
  First first;
  Second second;
  First again;
};
// Since C++17 std::vector accepts an element type that is still incomplete, which is what lets
// Node hold a list of itself.
struct Node {
  std::vector<Node> children;
};
}  // namespace schema_test

namespace kivo::core::schema {
// An explicit specialisation must be declared before anything instantiates the trait for that
// type, so these stand ahead of the tests. The third argument of field is its description, and an
// empty one puts no description key in the schema.
template <>
struct RecordTraits<schema_test::First> {
  static constexpr std::string_view schema_name = "Same";
  static constexpr std::string_view doc = "";
  static constexpr auto fields = std::make_tuple(field("a", &schema_test::First::a, ""));
};
// Uses the same schema_name as First on purpose, to force a name clash between two different
// types.
template <>
struct RecordTraits<schema_test::Second> {
  static constexpr std::string_view schema_name = "Same";
  static constexpr std::string_view doc = "";
  static constexpr auto fields = std::make_tuple(field("b", &schema_test::Second::b, ""));
};
// Uses First twice and Second once, so both reuse of a definition and renaming show up in one
// schema.
template <>
struct RecordTraits<schema_test::Holder> {
  static constexpr std::string_view schema_name = "Holder";
  static constexpr std::string_view doc = "";
  static constexpr auto fields =
      std::make_tuple(field("first", &schema_test::Holder::first, ""),
                      field("second", &schema_test::Holder::second, "the second"),
                      field("again", &schema_test::Holder::again, ""));
};
template <>
struct RecordTraits<schema_test::Node> {
  static constexpr std::string_view schema_name = "Node";
  static constexpr std::string_view doc = "";
  static constexpr auto fields =
      std::make_tuple(field("children", &schema_test::Node::children, ""));
};
}  // namespace kivo::core::schema

namespace {

using namespace kivo::core;
using json_schema::Json;
using schema::SchemaTypeId;

// A piece of JSON without its outer braces, to be joined into the expected texts. It can stand
// directly after the opening brace because keys are written in sorted order and $ sorts before the
// letters.
constexpr const char* kMeta = R"("$schema":"http://json-schema.org/draft-07/schema#")";

// value() throws for an id without a document, so a wrong id fails the test at this point instead
// of comparing an empty text.
std::string text_of(SchemaTypeId id) { return json_schema::schema_for_type_id(id).value().dump(); }

Json doc_of(SchemaTypeId id) { return json_schema::schema_for_type_id(id).value(); }

// Returns the keys in the order in which the object yields them, which is sorted.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Calls f on every object and array element of the value, depth first.
void walk(const Json& value, const std::function<void(const Json&)>& f) {
  f(value);
  // Iterating an object yields its values without their keys, so f can test an object for a key
  // but is not told under which key a value was found.
  if (value.is_structured()) {
    for (const auto& item : value) walk(item, f);
  }
}

TEST(JsonSchema, WholeDocuments) {
  struct Case {
    SchemaTypeId id;
    std::string body;
  };
  // The minimum is a floating-point zero and has to be written as 0.0. Unsigned types carry it,
  // while the int8 and int16 cases below have none.
  const std::string u8 = R"({"format":"uint8","minimum":0.0,"type":"integer"})";
  const Case cases[] = {
      {0x011B,
       std::string("{") + kMeta + R"(,"properties":{"major":)" + u8 + R"(,"minor":)" + u8 +
           R"(,"patch":)" + u8 +
           R"(},"required":["major","minor","patch"],"title":"kivo.HwVersion","type":"object"})"},
      {0x0001, std::string("{") + kMeta +
                   R"(,"format":"uint8","minimum":0.0,"title":"kivo.uint8","type":"integer"})"},
      {0x0005,
       std::string("{") + kMeta + R"(,"format":"int8","title":"kivo.int8","type":"integer"})"},
      {0x000B, std::string("{") + kMeta + R"(,"title":"kivo.Boolean","type":"boolean"})"},
      {0x000C, std::string("{") + kMeta + R"(,"title":"kivo.String","type":"string"})"},
      {0x0013,
       std::string("{") + kMeta +
           R"(,"items":{"format":"int16","type":"integer"},"title":"kivo.Array_of_int16","type":"array"})"},
      {0x0011, std::string("{") + kMeta + R"(,"items":)" + u8 +
                   R"(,"title":"kivo.Array_of_uint8","type":"array"})"},
  };
  for (const auto& c : cases) {
    // Compares text and not parsed values, because the JSON library treats 0 and 0.0 as equal and
    // ignores the key order of the input.
    EXPECT_EQ(text_of(c.id), c.body) << std::hex << c.id;
  }
}

TEST(JsonSchema, UnregisteredIdsHaveNoDocument) {
  const auto& texts = *schema_registry::SCHEMA_TEXTS;
  // The generator and the stored texts must agree on what is missing, so each id is looked up in
  // both.
  for (SchemaTypeId id : {0x0000, 0x000D, 0x010C, 0x0111, 0x0213, 0xFFFF}) {
    EXPECT_FALSE(json_schema::schema_for_type_id(id).has_value()) << std::hex << id;
    EXPECT_FALSE(texts.contains(id)) << std::hex << id;
  }
}

TEST(JsonSchema, EveryRegisteredDocument) {
  // Documents that hold a description: the quaternion's users, the upgrade
  // records and the example output.
  const std::set<SchemaTypeId> described = {0x0105, 0x0107, 0x0108, 0x0109, 0x8001,
                                            0x8002, 0x8003, 0x8004, 0x8006, 0x9001};
  const auto& texts = *schema_registry::SCHEMA_TEXTS;
  // A fixed count that changes with each type registered or removed. The concurrency test at the
  // end repeats it.
  EXPECT_EQ(texts.size(), 105U);
  for (const SchemaTypeId id : schema::ALL_SCHEMA_TYPE_IDS) {
    const Json doc = doc_of(id);
    EXPECT_EQ(doc.at("$schema"), std::string(json_schema::kMetaSchema));
    // visit_type_id turns the runtime id into its C++ type and calls the lambda with it. The
    // result is dereferenced at once, which requires every id in the list to be known.
    const auto schema_name = *schema::visit_type_id(id, []<class T>(std::type_identity<T>) {
      return std::string(schema::PayloadTraits<T>::schema_name);
    });
    EXPECT_EQ(doc.at("title"), "kivo." + schema_name) << std::hex << id;
    bool has_description = false;
    walk(doc, [&](const Json& v) {
      if (!v.is_object()) return;
      // No link may survive at any depth. The walk also enters the properties objects, whose keys
      // are field names, so a field called definitions or description would count here too.
      EXPECT_FALSE(v.contains("definitions")) << std::hex << id;
      EXPECT_FALSE(v.contains("$ref")) << std::hex << id;
      has_description = has_description || v.contains("description");
    });
    EXPECT_EQ(has_description, described.contains(id)) << std::hex << id;
    ASSERT_TRUE(texts.contains(id)) << std::hex << id;
    // The stored text must equal a document generated afresh, so both routes have to give the same
    // keys and number formats.
    EXPECT_EQ(texts.at(id), doc.dump()) << std::hex << id;
  }
}

TEST(JsonSchema, UpgradeRecords) {
  const Json status = doc_of(0x0108);
  const Json& error_code = status["properties"]["error_code"];
  // A value that may be absent gets null added to its type and is left out of required.
  EXPECT_EQ(error_code["type"], Json::array({"integer", "null"}));
  EXPECT_EQ(error_code["format"], "uint16");
  EXPECT_EQ(status["required"], Json::array({"progress", "state"}));
  const Json& state = status["properties"]["state"];
  // The field has its own description beside a link to the state type. Since the link was moved
  // into allOf before being replaced, the description stays outside and the type's alternatives
  // sit in the single allOf entry.
  EXPECT_EQ(keys_of(state), (std::vector<std::string>{"allOf", "description"}));
  EXPECT_EQ(state["description"], "Upgrade state.");
  ASSERT_EQ(state["allOf"].size(), 1U);
  const Json& one_of = state["allOf"][0]["oneOf"];
  ASSERT_EQ(one_of.size(), 8U);
  EXPECT_EQ(one_of[7],
            Json::parse(R"j({"description":"Upgrade completed without reboot (e.g. all )j"
                        R"j(targets version-matched)","enum":["Completed"],"type":"string"})j"));

  const Json data = doc_of(0x0107);
  const Json& total_size = data["properties"]["total_size"];
  // Checked separately because comparing with 0 would also accept 0.0.
  EXPECT_TRUE(total_size["default"].is_number_unsigned());
  EXPECT_EQ(total_size["default"], 0);
  // total_size has a default in this record and so is not required. In the control record below
  // the same name has none and is.
  EXPECT_EQ(data["required"], Json::array({"data", "is_last", "offset"}));

  const Json control = doc_of(0x0109);
  EXPECT_EQ(control["properties"]["action"]["allOf"][0]["oneOf"].size(), 3U);
  EXPECT_EQ(control["required"], Json::array({"action", "total_size"}));
}

TEST(JsonSchema, NestedRecordsAreInlinedAtEveryUse) {
  const Json frame = doc_of(0x014A);
  EXPECT_EQ(keys_of(frame["properties"]),
            (std::vector<std::string>{"header", "joints", "num_joints"}));
  EXPECT_EQ(frame["required"], Json::array({"header", "joints", "num_joints"}));
  EXPECT_EQ(frame["properties"]["joints"]["items"]["required"],
            Json::array({"effort", "nid", "position", "velocity"}));
  // Only the outermost schema keeps a title; a record placed inside another one loses it.
  EXPECT_FALSE(frame["properties"]["header"].contains("title"));

  const Json imu = doc_of(0x0105);
  const Json& props = imu["properties"];
  const Json vector3_f64 = Json::parse(
      R"({"properties":{"x":{"format":"double","type":"number"},"y":{"format":"double","type":"number"},)"
      R"("z":{"format":"double","type":"number"}},"required":["x","y","z"],"type":"object"})");
  // Both vectors must hold the full definition, which shows that inlining it once does not use it
  // up.
  EXPECT_EQ(props["angular_velocity"], vector3_f64);
  EXPECT_EQ(props["linear_acceleration"], vector3_f64);
  for (const char* cov : {"orientation_covariance", "angular_velocity_covariance",
                          "linear_acceleration_covariance"}) {
    // A fixed-size array is expressed by equal lower and upper limits.
    EXPECT_EQ(props[cov]["minItems"], 9);
    EXPECT_EQ(props[cov]["maxItems"], 9);
    EXPECT_EQ(props[cov]["items"]["format"], "double");
  }
  // This text comes from the record type's own doc, not from the field that uses it.
  EXPECT_EQ(props["orientation"]["description"],
            std::string(schema::RecordTraits<schema::Quaternion<double>>::doc));
  EXPECT_EQ(props["orientation"]["required"], Json::array({"w", "x", "y", "z"}));

  const Json diag = doc_of(0x011A);
  const Json& finger = diag["properties"]["fingers"];
  EXPECT_EQ(finger["minItems"], 5);
  EXPECT_EQ(finger["items"]["properties"]["nodes"]["maxItems"], 5);
}

TEST(JsonSchema, DefinitionNamesAndSelfReference) {
  json_schema::Generator generator;
  // This is the state before the later steps: the title has no prefix yet, links are still present
  // and a description may stand right beside one.
  const Json root = generator.root_schema_for<schema_test::Holder>();
  EXPECT_EQ(root["title"], "Holder");
  EXPECT_EQ(root["properties"]["first"], Json::parse(R"({"$ref":"#/definitions/Same"})"));
  // Definitions are found by type, so the second use of First gives the same link. Second is
  // another type with the same name and gets a number added: Same2.
  EXPECT_EQ(root["properties"]["again"], Json::parse(R"({"$ref":"#/definitions/Same"})"));
  EXPECT_EQ(root["properties"]["second"],
            Json::parse(R"({"$ref":"#/definitions/Same2","description":"the second"})"));
  // Hands the collected definitions over, so the generator is moved from and not used again.
  // Holder is the root and does not appear among them.
  const auto root_schema = std::move(generator).into_root_schema(root);
  EXPECT_EQ(keys_of(root_schema.definitions), (std::vector<std::string>{"Same", "Same2"}));

  // The referenced definition of a type holding itself is inlined one level.
  const Json node = json_schema::schema_for<schema_test::Node>();
  // The root's items link to Node and are replaced by its definition. Inside that copy the link to
  // Node meets itself, so it is removed, and since nothing stood beside it an empty object is
  // left, which allows any value.
  EXPECT_EQ(node["properties"]["children"]["items"]["properties"]["children"]["items"],
            Json::object());
  EXPECT_EQ(node["title"], "kivo.Node");
}

TEST(JsonSchema, InlineRefs) {
  struct Case {
    const char* what;
    const char* value;
    const char* definitions;
    const char* expected;
  };
  // Each row is a value, the definitions and the result. In the two-step cycle, A is replaced and
  // contains B, and B points back to A; A is still being inlined, so that link is dropped and only
  // its neighbour k remains. Where link and definition both give a keyword the definition wins, so
  // type stays string. A definition of plain true replaces the whole object, description included.
  const Case cases[] = {
      {"missing definition keeps $ref and visits the rest",
       R"({"$ref":"#/definitions/Missing","items":{"$ref":"#/definitions/A"}})",
       R"({"A":{"type":"string"}})",
       R"({"$ref":"#/definitions/Missing","items":{"type":"string"}})"},
      {"self reference inlines one level", R"({"$ref":"#/definitions/A"})",
       R"({"A":{"items":{"$ref":"#/definitions/A","title":"t"},"type":"array"}})",
       R"({"items":{"title":"t"},"type":"array"})"},
      {"siblings are added only where the definition lacks them",
       R"({"$ref":"#/definitions/A","description":"d","type":"number"})",
       R"({"A":{"type":"string"}})", R"({"description":"d","type":"string"})"},
      {"one definition inlined at two places",
       R"([{"$ref":"#/definitions/A"},{"x":{"$ref":"#/definitions/A"}}])",
       R"({"A":{"b":{"$ref":"#/definitions/B"}},"B":{"type":"null"}})",
       R"([{"b":{"type":"null"}},{"x":{"b":{"type":"null"}}}])"},
      {"reference outside the definitions", R"({"$ref":"other.json#/definitions/A"})",
       R"({"A":{"type":"string"}})", R"({"$ref":"other.json#/definitions/A"})"},
      {"two-step cycle", R"({"$ref":"#/definitions/A"})",
       R"({"A":{"next":{"$ref":"#/definitions/B"}},"B":{"back":{"$ref":"#/definitions/A","k":1}}})",
       R"({"next":{"back":{"k":1}}})"},
      {"definition that is not an object", R"({"$ref":"#/definitions/A","description":"d"})",
       R"({"A":true})", R"(true)"},
  };
  for (const auto& c : cases) {
    Json value = Json::parse(c.value);
    // Holds the names being inlined at the moment, which is how a cycle is noticed.
    std::set<std::string> inlining;
    json_schema::inline_refs(value, Json::parse(c.definitions), inlining);
    EXPECT_EQ(value, Json::parse(c.expected)) << c.what;
    // Each name must be taken out again once its definition is done. If one stayed, a second use
    // elsewhere would look like a cycle and lose its content.
    EXPECT_TRUE(inlining.empty()) << c.what;
  }
}

TEST(JsonSchema, RootSchemaToValue) {
  json_schema::RootSchema root;
  root.definitions = Json::parse(R"({"A":{"type":"string"}})");
  root.schema = Json::parse(R"({"properties":{"a":{"$ref":"#/definitions/A"}},"type":"object"})");
  // The definitions are used for inlining but are not written to the result, and $schema is added.
  EXPECT_EQ(json_schema::root_schema_to_value(root).dump(),
            std::string("{") + kMeta + R"(,"properties":{"a":{"type":"string"}},"type":"object"})");
  // An array has no place for the $schema key, so a root that is not an object is refused with an
  // exception.
  root.schema = Json::array();
  EXPECT_THROW((void)json_schema::root_schema_to_value(root), std::logic_error);
}

TEST(JsonSchema, SiblingPassAndNull) {
  struct Case {
    const char* before;
    const char* after;
  };
  // Draft-07 ignores keywords beside a $ref, so a link with neighbours is moved into allOf, at the
  // end if the list already exists. A link that stands alone is left as it is. The last row shows
  // the pass going down into both objects and arrays.
  const Case siblings[] = {
      {R"({"$ref":"r"})", R"({"$ref":"r"})"},
      {R"({"$ref":"r","description":"d"})", R"({"allOf":[{"$ref":"r"}],"description":"d"})"},
      {R"({"$ref":"r","allOf":[{"type":"string"}]})",
       R"({"allOf":[{"type":"string"},{"$ref":"r"}]})"},
      {R"({"properties":{"a":{"$ref":"r","default":0}},"items":[{"$ref":"s","title":"t"}]})",
       R"({"properties":{"a":{"allOf":[{"$ref":"r"}],"default":0}},"items":[{"allOf":[{"$ref":"s"}],"title":"t"}]})"},
  };
  for (const auto& c : siblings) {
    Json value = Json::parse(c.before);
    json_schema::move_ref_siblings(value);
    EXPECT_EQ(value, Json::parse(c.after)) << c.before;
  }
  // true already accepts null and stays, while false accepts nothing and becomes a schema for null
  // alone. A type gets null appended unless it is there already, so no duplicate arises. A schema
  // without a type, such as a link, is wrapped in anyOf.
  const Case nulls[] = {
      {"true", "true"},
      {"false", R"({"type":"null"})"},
      {R"({"type":"integer"})", R"({"type":["integer","null"]})"},
      {R"({"type":"null"})", R"({"type":"null"})"},
      {R"({"type":["string"]})", R"({"type":["string","null"]})"},
      {R"({"type":["null","string"]})", R"({"type":["null","string"]})"},
      {R"({"$ref":"r"})", R"({"anyOf":[{"$ref":"r"},{"type":"null"}]})"},
  };
  for (const auto& c : nulls) {
    Json value = Json::parse(c.before);
    json_schema::add_null(value);
    EXPECT_EQ(value, Json::parse(c.after)) << c.before;
  }
}

TEST(JsonSchema, KivoPrefixAndTitleRule) {
  struct Case {
    std::string_view text;
    bool prefixed;
  };
  // The prefix includes the dot, must be at the very start and is case-sensitive, so kivo alone
  // does not count.
  const Case cases[] = {{"", false},      {"kivo", false},   {"kivo.", true},
                        {"kivo.X", true}, {"Kivo.X", false}, {"kivoX", false},
                        {"KIVO.", false}, {"xkivo.", false}, {"kivo.kivo.", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(json_schema::starts_with_kivo_prefix(c.text), c.prefixed) << c.text;
  }
  // Here prefixed says whether the title already has the prefix. Such a title must stay as it is,
  // so applying the rule twice does not give kivo.kivo.X.
  const Case titles[] = {{R"({"title":"X"})", false}, {R"({"title":"kivo.X"})", true}};
  for (const auto& c : titles) {
    Json value = Json::parse(c.text);
    json_schema::apply_title_rule(value);
    EXPECT_EQ(value["title"], c.prefixed ? Json::parse(c.text)["title"] : Json("kivo.X"));
  }
  // A title that is not a string, an object without a title and a value that is not an object all
  // pass through unchanged.
  for (const char* untouched : {R"({"title":5})", R"({"type":"string"})", R"(["title"])"}) {
    Json value = Json::parse(untouched);
    json_schema::apply_title_rule(value);
    EXPECT_EQ(value, Json::parse(untouched));
  }
}

TEST(SchemaRegistry, WritesCompactTextAndSkipsWhatCannotBeWritten) {
  // Has to exist before the texts are written, or the warning would be logged without being
  // captured.
  kivo::log::ScopedCapture capture("warn");
  std::unordered_map<SchemaTypeId, Json> documents;
  // 0xFF can never occur in UTF-8, so the JSON library refuses to write this string. The entry is
  // skipped with a warning, and the other document must still be written.
  documents[0x0105] = Json{{"title", std::string("bad \xff text")}};
  documents[0x0001] = Json{{"title", "caf\xc3\xa9\x01\t\"\\"}, {"n", 0.0}};
  const auto texts = schema_registry::write_schema_texts(std::move(documents));
  EXPECT_EQ(texts.size(), 1U);
  EXPECT_EQ(texts.at(0x0001), "{\"n\":0.0,\"title\":\"caf\xc3\xa9\\u0001\\t\\\"\\\\\"}");
  const auto warnings =
      capture.find("Failed to serialize JSON Schema to string, skipping schema_id=0x0105 error=",
                   "kivo_recording::schema_registry");
  EXPECT_EQ(warnings.size(), 1U);
}

KIVO_FRESH_TEST(SchemaRegistry, ConcurrentFirstAccessBuildsOnce) {
  // Only the first access builds: the eight threads must race for that one.
  ASSERT_EQ(schema_registry::detail::schema_text_builds(), 0U);
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  // Sized in advance so that each thread writes its own element and no lock is needed; growing the
  // vector during the run would break that.
  std::vector<const schema_registry::SchemaTextMap*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop changes it while the threads are running.
    threads.emplace_back([&, i] {
      // Nobody passes until all eight have arrived, which brings the first accesses as close
      // together as possible.
      start.arrive_and_wait();
      seen[static_cast<std::size_t>(i)] = &schema_registry::SCHEMA_TEXTS.get();
    });
  }
  // Joining must come before reading seen, since it makes the threads' writes visible here.
  for (auto& t : threads) t.join();
  // Equal addresses show that all threads got the same map, not merely maps with equal content.
  for (const auto* map : seen) EXPECT_EQ(map, seen.front());
  EXPECT_EQ(seen.front()->size(), 105U);
  EXPECT_EQ(schema_registry::detail::schema_text_builds(), 1U);
}

}  // namespace
