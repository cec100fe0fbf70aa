#include "zenoh/scout.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "zenoh/tests/netns.hpp"
#include "zenoh/tests/nodes.hpp"

namespace kz {
namespace {

using namespace std::chrono_literals;
using kivo::base::Bytes;

// A node with scouting on and the default listen endpoints of its mode.
Result<std::shared_ptr<Session>> scouting_node(const char* mode,
                                               const char* autoconnect = nullptr) {
  Config cfg;
  EXPECT_TRUE(cfg.insert_json5("mode", fmt::format("\"{}\"", mode)));
  if (autoconnect != nullptr) {
    EXPECT_TRUE(cfg.insert_json5("scouting/multicast/autoconnect", autoconnect));
  }
  return Session::open_blocking(std::move(cfg));
}

std::shared_ptr<Session> open_ok(const char* mode, const char* autoconnect = nullptr) {
  auto s = scouting_node(mode, autoconnect);
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  return s ? *s : nullptr;
}

TEST(ZenohScouting, ConcreteLocatorsReplaceUnspecifiedHosts) {
  auto out = concrete_locators({"tcp/127.0.0.1:7447", "tcp/0.0.0.0:1", "tcp/[::]:2"});
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0], "tcp/127.0.0.1:7447");
  for (const auto& loc : out) {
    EXPECT_EQ(loc.find("0.0.0.0"), std::string::npos) << loc;
    EXPECT_EQ(loc.find("[::]"), std::string::npos) << loc;
  }
  EXPECT_NE(std::find(out.begin(), out.end(), "tcp/127.0.0.1:1"), out.end());
}

TEST(ZenohScouting, EndpointlessPeersFindEachOther) {
  KZ_IN_NETNS();
  auto first = open_ok("peer");
  ASSERT_TRUE(first);
  auto sub = first->declare_subscriber("scout/**");
  auto token = first->liveliness().declare_token("kivo/early/@alive");
  ASSERT_TRUE(sub && token);

  // Open returns once the peer scouting found has sent its declarations, so
  // the first put and the first liveliness get already see it.
  auto late = open_ok("peer");
  ASSERT_TRUE(late);
  ASSERT_TRUE(late->put("scout/x", Bytes::copy_from("hello")));
  auto got = sub->receiver().recv_blocking(10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(test::text(*got), "hello");
  auto replies = late->liveliness().get("kivo/*/@alive");
  ASSERT_TRUE(replies);
  auto alive = replies->receiver().recv_blocking(10s);
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->sample().key, "kivo/early/@alive");
}

TEST(ZenohScouting, ClientAttachesToAScoutedNode) {
  KZ_IN_NETNS();
  {
    // Nothing to find: the open gives up.
    auto none = scouting_node("client", R"(["router"])");
    EXPECT_FALSE(none);
  }
  auto peer = open_ok("peer");
  auto router = open_ok("router");
  ASSERT_TRUE(peer && router);
  struct Case {
    const char* name;
    const char* autoconnect;
    std::shared_ptr<Session> want;
  };
  const Case cases[] = {
      {"routers only", R"(["router"])", router},
      {"router or peer", R"(["router","peer"])", nullptr},
  };
  for (const Case& c : cases) {
    auto client = open_ok("client", c.autoconnect);
    ASSERT_TRUE(client) << c.name;
    auto connected = client->connected();
    ASSERT_EQ(connected.size(), 1u) << c.name;
    if (c.want) {
      EXPECT_EQ(connected[0], c.want->zid()) << c.name;
    } else {
      EXPECT_TRUE(connected[0] == router->zid() || connected[0] == peer->zid()) << c.name;
    }
  }
}

TEST(ZenohScouting, SecondRouterOnTheDefaultPortFails) {
  KZ_IN_NETNS();
  auto first = open_ok("router");
  ASSERT_TRUE(first);
  EXPECT_NE(first->locators().at(0).find(":7447"), std::string::npos);
  auto second = scouting_node("router");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ErrorKind::Io) << second.error().message();
}

}  // namespace
}  // namespace kz
