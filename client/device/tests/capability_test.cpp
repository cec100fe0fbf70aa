#include "client/device/capability.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.hpp"
#include "client/device/device.hpp"
#include "client/device/tests/sim_device.hpp"
#include "core/frame/messages.hpp"

namespace kivo::client {
namespace {

using Bytes = std::vector<std::uint8_t>;
using core::payload::PayloadFormat;

/// Page bytes written field by field.
struct W {
  Bytes b;
  W& u8(std::uint8_t v) {
    b.push_back(v);
    return *this;
  }
  W& raw(Bytes v) {
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
  W& varint(std::uint64_t v) {
    while (v >= 0x80) {
      b.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    b.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  W& text(const std::string& s) {
    varint(s.size());
    return raw(Bytes(s.begin(), s.end()));
  }
  W& header(std::uint64_t count) { return varint(7).u8(1).u8(0).varint(count); }
};

/// One node-type page holding one type with one resource; `patch` changes it.
Bytes type_page(const std::string& path = "rate", std::uint64_t priority = 4,
                std::uint8_t internal = 1, Bytes resource_id = {0x04}) {
  return W().header(1).u8(9).varint(1).raw(resource_id).text(path).u8(3).varint(0x105).varint(
      priority).u8(internal).b;
}

Bytes node_page(std::size_t nodes, const std::string& path = "arm") {
  W w;
  w.header(nodes);
  for (std::size_t i = 0; i < nodes; ++i) w.varint(300 + i).u8(9).text(path);
  return w.b;
}

TEST(CapabilityPages, DecoderLimits) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool node_page;
    bool ok;
  };
  Bytes truncated = type_page();
  truncated.pop_back();
  Bytes trailing = type_page();
  trailing.push_back(0xEE);
  const Case cases[] = {
      {"resource path of 32 bytes", type_page(std::string(32, 'p')), false, true},
      {"resource path of 33 bytes", type_page(std::string(33, 'p')), false, false},
      {"invalid UTF-8", type_page("a\xff"), false, false},
      {"priority 5", type_page("rate", 5), false, false},
      {"boolean byte 2", type_page("rate", 0, 2), false, false},
      {"u16 varint of 4 bytes", type_page("rate", 0, 0, {0x80, 0x80, 0x80, 0x00}), false, false},
      {"u16 varint beyond 16 bits", type_page("rate", 0, 0, {0xFF, 0xFF, 0x04}), false, false},
      {"u16 varint at the limit", type_page("rate", 0, 0, {0xFF, 0xFF, 0x03}), false, true},
      {"leading field beyond 16 bits", W().varint(0x10000).u8(1).u8(0).varint(0).b, false, false},
      {"truncated", truncated, false, false},
      {"bytes after the last entry", trailing, false, true},
      {"node path of 24 bytes", node_page(1, std::string(24, 'n')), true, true},
      {"node path of 25 bytes", node_page(1, std::string(25, 'n')), true, false},
      {"16 nodes", node_page(16), true, true},
      {"17 nodes", node_page(17), true, false},
      {"node count beyond the input", W().header(1000000).b, true, false},
      {"type count beyond the input", W().header(1000000).b, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool ok = c.node_page ? capability::decode_node_page(c.bytes).has_value()
                                : capability::decode_node_type_page(c.bytes).has_value();
    EXPECT_EQ(ok, c.ok);
  }
}

TEST(CapabilityPages, DecodedFields) {
  auto types = capability::decode_node_type_page(type_page("rate", 4, 1, {0x85, 0x02}));
  ASSERT_TRUE(types);
  EXPECT_EQ(types->total_count, 1);
  EXPECT_EQ(types->current_index, 0);
  ASSERT_EQ(types->entries.size(), 1u);
  EXPECT_EQ(types->entries[0].type_id, 9);
  EXPECT_EQ(types->entries[0].resources,
            (std::vector<ResourceInfo>{{0x105, "rate", 3, 0x105, 4, true}}));
  auto nodes = capability::decode_node_page(node_page(2));
  ASSERT_TRUE(nodes);
  EXPECT_EQ(nodes->entries,
            (std::vector<NodeInfo>{{300, 9, "arm"}, {301, 9, "arm"}}));
}

ResourceInfo res(std::uint16_t id, std::string path) {
  return ResourceInfo{id, std::move(path), access::kGet, 2, 0, false};
}

std::vector<std::string> paths(const Capability& cap) {
  std::vector<std::string> out;
  for (const auto& e : cap.resources()) out.push_back(e.path);
  return out;
}

TEST(CapabilityBuild, JoinsMergesAndIndexes) {
  log::ScopedCapture cap("debug");
  const std::vector<NodeTypeEntry> types = {
      {1, {res(1, "a"), res(2, "/b")}},
      {2, {res(7, "")}},
      {1, {res(2, "dup"), res(3, "c")}},
  };
  const std::vector<NodeInfo> nodes = {
      {10, 1, "arm"}, {11, 1, "base/"}, {12, 1, ""}, {13, 2, "//wrist"}, {14, 99, "ghost"},
      {13, 2, "wrist2"},
  };
  auto c = Capability::build(types, nodes);
  // One leading "/" of each part is read away: "//wrist" is the node "/wrist".
  EXPECT_EQ(paths(c), (std::vector<std::string>{"arm/a", "arm/b", "arm/c", "base//a", "base//b",
                                                "base//c", "a", "b", "c", "/wrist", "wrist2"}));
  EXPECT_EQ(c.node_types().at(1).size(), 3u);
  ASSERT_EQ(c.nodes().size(), 5u);
  EXPECT_EQ(c.nodes().at(13).path, "wrist2");
  EXPECT_EQ(c.nodes().at(14).path, "ghost");
  EXPECT_EQ(c.find("arm/c")->resource_id, 3);
  EXPECT_EQ(cap.find("capability dedup: type_id=1 dropped resource_id=0x0002 path='dup' (dup)",
                     "kivo_client::capability")
                .size(),
            1u);
  EXPECT_EQ(cap.find("capability dedup: type_id=1 incoming=2 before=2 after=3 dropped=1").size(),
            1u);
  EXPECT_EQ(cap.find("capability built: resource_list=11, path_index=11, nodes=5").size(), 1u);
  const auto& e = c.resources()[1];
  EXPECT_EQ(e.node_id, 10);
  EXPECT_EQ(e.resource_id, 2);
  EXPECT_EQ(e.schema_type_id, 2);
  EXPECT_EQ(e.payload_format, 0);
  EXPECT_FALSE(e.json_schema);
}

TEST(CapabilityBuild, PathCollisionKeepsBothRecordsAndFindsTheFirst) {
  log::ScopedCapture cap("warn");
  const std::vector<NodeTypeEntry> types = {{1, {res(1, "x")}}, {2, {res(2, "y/x")}}};
  const std::vector<NodeInfo> nodes = {{1, 1, "y"}, {2, 2, ""}};
  auto c = Capability::build(types, nodes);
  EXPECT_EQ(paths(c), (std::vector<std::string>{"y/x", "y/x"}));
  EXPECT_EQ(cap.find("capability path collision: 'y/x' overwritten: old_id=0x0001 -> new_id=0x0002")
                .size(),
            1u);
  EXPECT_EQ(c.find("y/x"), &c.resources()[0]);  // the first record, not the later id
}

TEST(CapabilityBuild, FindResource) {
  Capability c;
  CapabilityEntry plain;
  plain.path = "joint/state";
  plain.resource_id = 1;
  CapabilityEntry slashed;
  slashed.path = "/odd";
  slashed.resource_id = 2;
  c.add_resource(plain);
  c.add_resource(slashed);
  struct Case {
    const char* path;
    int id;  // 0: none
  };
  const Case cases[] = {{"joint/state", 1}, {"/joint/state", 1}, {"//joint/state", 0},
                        {"odd", 0},         {"//odd", 2},        {"joint", 0}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    auto found = c.find_resource(k.path);
    EXPECT_EQ(found ? found->resource_id : 0, k.id);
  }
}

TEST(CapabilityEntrySchema, AcceptsNoneTheSameOrTheByteForm) {
  struct Case {
    const char* what;
    std::uint16_t declared;
    std::uint8_t format;
    std::uint16_t wanted;
    bool le_bytes;
    bool accepted;
  };
  const Case cases[] = {
      {"no declared type takes any", 0, 0, 0x0001, false, true},
      {"the same type", 0x0003, 1, 0x0003, false, true},
      {"another type", 0x0003, 0, 0x0001, false, false},
      {"byte form on another type", 0x0042, 2, 0x0011, true, true},
      {"byte form needs the byte-form format", 0x0042, 0, 0x0011, true, false},
      {"a format byte above 2 is not the byte form here", 0x0042, 3, 0x0011, true, false},
      {"a type without a byte form", 0x0042, 2, 0x0001, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CapabilityEntry entry;
    entry.schema_type_id = c.declared;
    entry.payload_format = c.format;
    EXPECT_EQ(schema_accepts(entry, c.wanted, c.le_bytes), c.accepted);
  }
}

TEST(CapabilityBuild, PayloadFormatsAndPageIndexCheck) {
  struct Case {
    const char* path;
    std::uint16_t schema;
    const char* format;
    std::uint16_t want_schema;
    PayloadFormat want;
    bool warns;
  };
  const Case cases[] = {
      {"joint_command", 17, "json", 0x13a, PayloadFormat::LeBytes, false},
      {"joint_command", 18, "", 18, PayloadFormat::Postcard, false},
      {"other", 17, "JSON", 17, PayloadFormat::Json, false},
      {"other", 5, "Le_Bytes", 5, PayloadFormat::LeBytes, false},
      {"other", 5, "POSTCARD", 5, PayloadFormat::Postcard, false},
      {"other", 5, "CBOR", 5, PayloadFormat::Postcard, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    log::ScopedCapture cap("warn");
    auto [schema, format] = capability::parse_payload_format(c.path, c.schema, c.format);
    EXPECT_EQ(schema, c.want_schema);
    EXPECT_EQ(format, c.want);
    EXPECT_EQ(cap.find("Unknown data format 'cbor', defaulting to Postcard",
                       "kivo_client::capability")
                  .size(),
              c.warns ? 1u : 0u);
  }
  EXPECT_TRUE(capability::check_page_index("node", 3, 3));
  auto bad = capability::check_page_index("node", 3, 4);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "Protocol error: Zenoh capability node page index mismatch: requested 3, got 4");
}

// --- page loops against the simulated device --------------------------------------

ConnectOptions quick() {
  ConnectOptions o;
  o.timeout_ms = 1000;
  o.auto_time_sync_interval.reset();
  return o;
}

TEST(CapabilityNegotiation, PagesAreAskedInOrderWithOneCounter) {
  testing::SimDevice sim({"--set", R"({"cmd":"caps","page_size":1,"node_page_size":2})"});
  ASSERT_TRUE(sim.ok());
  auto dev = ClientDevice::connect_udp(sim.address(), std::nullopt, quick());
  ASSERT_TRUE(dev) << dev.error().message();
  std::atomic<std::uint16_t> counter{1};
  auto cap = capability::negotiate(**dev, counter);
  ASSERT_TRUE(cap) << cap.error().message();
  EXPECT_EQ(paths(*cap), (std::vector<std::string>{"rate", "count", "cmd", "arm/mode",
                                                   "base//locked"}));
  EXPECT_EQ(cap->find_resource("/arm/mode")->node_id, 3);
  std::vector<Bytes> asked;
  for (auto& f : sim.captured(core::frame::msg::kNodeTypes)) asked.push_back(testing::payload_of(f));
  for (auto& f : sim.captured(core::frame::msg::kNodes)) asked.push_back(testing::payload_of(f));
  EXPECT_EQ(asked, (std::vector<Bytes>{{1, 1, 0}, {1, 2, 1}, {1, 3, 2}, {1, 4, 0}, {1, 5, 1}}));
  EXPECT_EQ(counter.load(), 6);
}

TEST(CapabilityNegotiation, RefusedPagesAndDevices) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string fixture;
    const char* warn;
  };
  const std::string fixtures = KIVO_SESSION_FIXTURES;
  const Case cases[] = {
      {"endless", {"--set", R"({"cmd":"caps","endless":true})"}, fixtures + "/session.json",
       "capability node type pages: no last page after 256 pages, giving up"},
      {"17 nodes on a page", {"--set", R"({"cmd":"caps","node_page_size":17})"},
       fixtures + "/seventeen_nodes.json", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SimDevice sim(c.args, c.fixture);
    ASSERT_TRUE(sim.ok());
    auto dev = ClientDevice::connect_udp(sim.address(), std::nullopt, quick());
    ASSERT_TRUE(dev) << dev.error().message();
    log::ScopedCapture cap("warn");
    std::atomic<std::uint16_t> counter{1};
    auto r = capability::negotiate(**dev, counter);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Protocol error: Payload deserialize error");
    if (c.warn) {
      EXPECT_EQ(cap.find(c.warn, "kivo_client::manager").size(), 1u);
      EXPECT_EQ(sim.received(core::frame::msg::kNodeTypes), 256);
    }
  }
}

TEST(CapabilityNegotiation, NeedsASession) {
  testing::SimDevice sim;
  ASSERT_TRUE(sim.ok());
  auto dev = ClientDevice::connect_udp(sim.address(), std::nullopt, quick());
  ASSERT_TRUE(dev) << dev.error().message();
  ASSERT_TRUE((*dev)->close_session());
  std::atomic<std::uint16_t> counter{1};
  auto r = capability::negotiate(**dev, counter);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Session error: Session not established");
  EXPECT_EQ(counter.load(), 1);
}

}  // namespace
}  // namespace kivo::client
