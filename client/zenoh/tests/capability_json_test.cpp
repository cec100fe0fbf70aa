// The network capability documents and the summary-form catalogue.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/zenoh/capability.hpp"

namespace kivo::client {
namespace {

// Gives the refusal text, or an empty string when the document was accepted. An accepted document
// therefore fails the table below, since no needle is found in empty text.
std::string error_of(std::string_view text) {
  auto r = capability::parse_capability_response(text);
  return r ? std::string() : r.error().text;
}

TEST(CapabilityJson, SummaryDocuments) {
  // Valid documents and what they read as.
  auto empty = capability::parse_capability_response("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->device_id, 0);
  EXPECT_TRUE(empty->serial_number.empty() && empty->firmware_version.empty());
  EXPECT_FALSE(empty->uptime_s || empty->flag);
  EXPECT_TRUE(empty->resources.empty() && empty->nodes.empty());

  // An explicit null for these two reads the same as leaving the field out.
  auto nulls = capability::parse_capability_response(R"({"uptime_s":null,"flag":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->uptime_s || nulls->flag);

  // Unknown keys are stepped over at both levels, even when their value is a nested array or
  // object.
  auto only_path = capability::parse_capability_response(
      R"({"resources":[{"path":"a","unknown":[1,{"x":2}]}],"extra":true})");
  ASSERT_TRUE(only_path);
  const auto& e = only_path->resources.at(0);
  EXPECT_EQ(e.path, "a");
  EXPECT_EQ(e.schema_id, 0);
  // An entry grants no access that it does not state: with only a path, all the rights stay off.
  EXPECT_FALSE(e.can_get || e.can_set || e.can_sub || e.can_pub || e.can_exec || e.internal);
  EXPECT_TRUE(e.serde_format.empty());
  EXPECT_FALSE(e.json_schema);

  // "encoding" is a second name for serde_format, which is why giving both is refused as a
  // duplicate below.
  auto alias = capability::parse_capability_response(
      R"({"resources":[{"path":"a","encoding":"JSON","json_schema":{"type":"object"}}]})");
  ASSERT_TRUE(alias);
  EXPECT_EQ(alias->resources[0].serde_format, "JSON");
  ASSERT_TRUE(alias->resources[0].json_schema);
  // Both sides are parsed, so spacing and key order in the kept schema text do not matter.
  EXPECT_EQ(nlohmann::json::parse(alias->resources[0].json_schema->text),
            nlohmann::json::parse(R"({"type":"object"})"));

  // An entry may also be an array read by position: "p" is the path, 261 the schema_id and true
  // can_get. Fields past the end of the array take their defaults, so can_set is false.
  auto array = capability::parse_capability_response(R"({"resources":[["p",261,true]]})");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->resources[0].path, "p");
  EXPECT_EQ(array->resources[0].schema_id, 261);
  EXPECT_TRUE(array->resources[0].can_get);
  EXPECT_FALSE(array->resources[0].can_set);

  // The whole document may be positional too, with entries nested as arrays. The leading slash of
  // "/imu" is kept here; from_summary is what removes it.
  auto whole = capability::parse_capability_response(
      R"([7,"1.2.3","SN-1",99,1,[],[["/imu"]]])");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->device_id, 7);
  EXPECT_EQ(whole->uptime_s, 99u);
  EXPECT_EQ(whole->flag, 1);
  EXPECT_EQ(whole->nodes.at(0).path, "/imu");

  // Refusals, with the reader's own texts.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"resources":[{"schema_id":1}]})", "missing field `path`"},
      {R"({"resources":[{"path":"a","serde_format":"x","encoding":"y"}]})",
       "duplicate field `serde_format`"},
      {R"({"resources":[[]]})", "invalid length 0, expected struct ZenohCapabilityEntry with 10 elements"},
      {R"({"nodes":[[]]})", "invalid length 0, expected struct ZenohNodeEntry with 1 element"},
      {R"({"nodes":[["a","b"]]})", "trailing characters"},
      {R"({"device_id":-1})", "invalid value"},
      {R"({"device_id":65536})", "invalid value"},
      {R"({"flag":1.0})", "invalid type"},
      {R"({"device_id":1,"device_id":2})", "duplicate field `device_id`"},
      {R"({} x)", "trailing characters"},
      {R"({"resources":[{"path":"a","can_get":1}]})", "invalid type"},
  };
  // The needle only has to occur somewhere in the text. The device_id cases sit just outside 0 to
  // 65535: -1 and 65536 are refused rather than wrapped.
  for (const auto& [text, needle] : bad) {
    const auto err = error_of(text);
    EXPECT_NE(err.find(needle), std::string::npos) << text << " -> " << err;
  }
}

TEST(CapabilityJson, PageDocuments) {
  // The two resources mix the forms on purpose. In the array, the fifth element (7) is
  // default_priority and the sixth (true) is internal.
  auto types = capability::parse_node_type_page(
      R"({"current_index":1,"total_count":3,"node_types":[{"type_id":4,"resources":[
          {"resource_id":9,"path":"rate","access":3,"schema_id":5},
          [10,"temp",1,2,7,true]]}]})");
  ASSERT_TRUE(types);
  EXPECT_EQ(types->current_index, 1);
  EXPECT_EQ(types->total_count, 3);
  const auto& rs = types->node_types.at(0).resources;
  EXPECT_EQ(rs[0].default_priority, 2);  // missing: the default
  EXPECT_EQ(rs[1].default_priority, 7);  // kept here; the catalogue takes 2
  EXPECT_TRUE(rs[1].internal);

  auto nodes = capability::parse_node_list_page(R"({"nodes":[[3,4,"imu"]]})");
  ASSERT_TRUE(nodes);
  EXPECT_EQ(nodes->nodes.at(0).node_id, 3);

  const std::pair<const char*, const char*> bad[] = {
      {R"({"node_types":[{}]})", "missing field `type_id`"},
      {R"({"node_types":[[4,[[1]]]]})",
       "invalid length 1, expected struct ZenohResourceInfo with 6 elements"},
      {R"({"node_types":[[]]})", "invalid length 0, expected struct ZenohNodeTypeEntry with 2 elements"},
      {R"({"current_index":256})", "invalid value"},
  };
  for (const auto& [text, needle] : bad) {
    // The result is kept instead of going through error_of, because the error kind is checked as
    // well as its text.
    auto r = capability::parse_node_type_page(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, ZenohError::Kind::BadDocument) << text;
    EXPECT_NE(r.error().text.find(needle), std::string::npos) << text << " -> " << r.error().text;
  }
  auto short_node = capability::parse_node_list_page(R"({"nodes":[[3,4]]})");
  ASSERT_FALSE(short_node);
  EXPECT_NE(short_node.error().text.find(
                "invalid length 2, expected struct ZenohNodeInfo with 3 elements"),
            std::string::npos);
}

TEST(CapabilityJson, SummaryFormCatalogue) {
  // This form carries no numeric ids, so nodes are numbered from 1 in document order: "/imu" is 1,
  // "hand" 2 and "imu" 3. Without the leading slash, the first and third have the same path.
  auto summary = capability::parse_capability_response(R"({
    "nodes":[{"path":"/imu"},{"path":"hand"},{"path":"imu"}],
    "resources":[
      {"path":"/imu/data","schema_id":261,"can_get":true,"can_sub":true,"serde_format":"JSON"},
      {"path":"imu","can_set":true,"can_pub":true,"can_exec":true,"internal":true},
      {"path":"arm/temp","schema_id":3,"serde_format":"le_bytes"},
      {"path":"joint_command","schema_id":17}]})");
  ASSERT_TRUE(summary);
  const Capability cap = capability::from_summary(*summary);
  ASSERT_EQ(cap.resources().size(), 4u);
  const auto& r = cap.resources();
  // The later "imu" node (3) replaces the first in the lookup.
  EXPECT_EQ(r[0].path, "imu/data");
  EXPECT_EQ(r[0].node_id, 3);
  EXPECT_EQ(r[0].resource_id, 1);
  // "JSON" becomes format 1 and "le_bytes" 2; an entry that names no format, like joint_command,
  // also gets 2.
  EXPECT_EQ(r[0].payload_format, 1);
  EXPECT_EQ(r[0].access, access::kGet | access::kSubscribe);
  // A resource whose whole path equals a node's path belongs to that node as well.
  EXPECT_EQ(r[1].node_id, 3);
  EXPECT_EQ(r[1].access, access::kSet | access::kPublish | access::kExecute);
  EXPECT_TRUE(r[1].internal);
  // No node "arm" is listed; the resource is kept, with node id 0.
  EXPECT_EQ(r[2].node_id, 0);
  EXPECT_EQ(r[2].payload_format, 2);
  // The 17 from the document is not carried over for joint_command: the catalogue holds 0x13a,
  // which is 314.
  EXPECT_EQ(r[3].schema_type_id, 0x13a);
  EXPECT_EQ(r[3].payload_format, 2);
  for (const auto& e : r) EXPECT_EQ(e.default_priority, 2);
  // The repeated path changes only the lookup by path; all three nodes stay, and id 1 still finds
  // the first.
  EXPECT_EQ(cap.nodes().size(), 3u);
  EXPECT_EQ(cap.nodes().at(1).path, "imu");
  // A lookup may start with a slash although the stored path has none.
  EXPECT_EQ(cap.find_resource("/imu/data")->resource_id, 1);
}

}  // namespace
}  // namespace kivo::client
