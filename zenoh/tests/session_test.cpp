#include "zenoh/session.hpp"

#include <chrono>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kz {
namespace {

using namespace std::chrono_literals;
using kivo::base::Bytes;

std::shared_ptr<Session> open_ok(const std::string& listen, const std::string& connect) {
  Config cfg;
  EXPECT_TRUE(cfg.insert_json5("listen/endpoints", listen));
  EXPECT_TRUE(cfg.insert_json5("connect/endpoints", connect));
  auto s = Session::open_blocking(std::move(cfg));
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  return s ? *s : nullptr;
}

// A listening session and one connected to it over loopback TCP.
struct Pair {
  std::shared_ptr<Session> listener;
  std::shared_ptr<Session> connector;
};

Pair open_pair(const std::function<void(Session&)>& before_connect = {}) {
  Pair p;
  p.listener = open_ok(R"(["tcp/127.0.0.1:0"])", "[]");
  if (before_connect) before_connect(*p.listener);
  auto locs = p.listener->locators();
  EXPECT_EQ(locs.size(), 1u);
  p.connector = open_ok("[]", fmt::format(R"(["{}"])", locs.at(0)));
  return p;
}

std::string text(const Sample& s) { return std::string(s.payload.as_string_view()); }

TEST(ZenohSession, PutReachesMatchingSubscribersLocallyAndAcrossTransport) {
  std::optional<Subscriber> remote;
  auto p = open_pair([&](Session& s) { remote.emplace(*s.declare_subscriber("demo/**")); });
  auto local = p.connector->declare_subscriber("demo/*/temp");
  ASSERT_TRUE(local);
  auto other = p.connector->declare_subscriber("other/**");
  ASSERT_TRUE(other);
  EXPECT_NE(p.listener->zid(), p.connector->zid());

  ASSERT_TRUE(p.connector->put("demo/room/temp", Bytes::copy_from("21")));

  auto got = remote->receiver().recv_blocking(10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->key, "demo/room/temp");
  EXPECT_EQ(text(*got), "21");
  EXPECT_EQ(got->kind, SampleKind::Put);
  auto mine = local->receiver().recv_blocking(10s);
  ASSERT_TRUE(mine);
  EXPECT_EQ(text(*mine), "21");
  EXPECT_FALSE(other->receiver().try_recv());
}

TEST(ZenohSession, SubscriberDeclaredAfterConnectingIsLearnedByThePeer) {
  auto p = open_pair();
  auto sub = p.connector->declare_subscriber("late/key");
  ASSERT_TRUE(sub);
  // The declaration travels on its own; keep putting until it has arrived.
  std::optional<Sample> got;
  for (int i = 0; i < 200 && !got; ++i) {
    ASSERT_TRUE(p.listener->put("late/key", Bytes::copy_from("x")));
    if (auto r = sub->receiver().recv_blocking(50ms)) got = std::move(*r);
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(got->key, "late/key");
}

TEST(ZenohSession, FullQueueDropsIncomingSamplesAndCountsThem) {
  auto p = open_pair();
  auto sub = p.listener->declare_subscriber("q", 2);
  ASSERT_TRUE(sub);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(p.listener->put("q", Bytes::copy_from(std::to_string(i))));
  EXPECT_EQ(sub->dropped(), 3u);
  EXPECT_EQ(text(*sub->receiver().try_recv()), "0");
  EXPECT_EQ(text(*sub->receiver().try_recv()), "1");
}

TEST(ZenohSession, CloseEndsReceiversAndIsIdempotent) {
  auto p = open_pair();
  auto sub = p.listener->declare_subscriber("a/**");
  ASSERT_TRUE(sub);
  p.listener->close_blocking();
  p.listener->close_blocking();
  EXPECT_FALSE(sub->receiver().recv_blocking(10s));
  EXPECT_FALSE(p.listener->put("a/b", Bytes::copy_from("x")));
  EXPECT_FALSE(p.listener->declare_subscriber("a/b"));
}

TEST(ZenohSession, PublisherPutsAndReportsMatching) {
  struct Case {
    const char* name;
    bool express;
  };
  for (const Case& c : {Case{"batched", false}, Case{"express", true}}) {
    std::optional<Subscriber> remote;
    auto p = open_pair([&](Session& s) { remote.emplace(*s.declare_subscriber("pub/**")); });
    auto matched = p.connector->declare_publisher("pub/a", c.express);
    auto unmatched = p.connector->declare_publisher("nobody/here", c.express);
    ASSERT_TRUE(matched && unmatched) << c.name;
    // The listener's declaration arrived before open returned.
    EXPECT_TRUE(matched->matching_status()) << c.name;
    EXPECT_FALSE(unmatched->matching_status()) << c.name;

    ASSERT_TRUE(matched->put(Bytes::copy_from("v")));
    auto got = remote->receiver().recv_blocking(10s);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->key, "pub/a");
    EXPECT_EQ(text(*got), "v");

    // A local subscriber counts too; it stops counting once undeclared.
    {
      auto local = p.connector->declare_subscriber("nobody/*");
      ASSERT_TRUE(local);
      EXPECT_TRUE(unmatched->matching_status()) << c.name;
    }
    EXPECT_FALSE(unmatched->matching_status()) << c.name;

    p.connector->close_blocking();
    EXPECT_FALSE(matched->put(Bytes::copy_from("v")));
    EXPECT_FALSE(matched->matching_status());
  }
}

TEST(ZenohSession, OpenRefusals) {
  struct Case {
    const char* name;
    const char* mode;
    const char* connect;
  };
  const Case cases[] = {
      {"client without endpoint", R"("client")", "[]"},
      {"client with nothing listening", R"("client")", R"(["tcp/127.0.0.1:1"])"},
  };
  for (const Case& c : cases) {
    Config cfg;
    ASSERT_TRUE(cfg.insert_json5("mode", c.mode));
    ASSERT_TRUE(cfg.insert_json5("connect/endpoints", c.connect));
    EXPECT_FALSE(Session::open_blocking(std::move(cfg))) << c.name;
  }
}

TEST(ZenohSession, BadKeysAreRefused) {
  auto s = open_ok(R"(["tcp/127.0.0.1:0"])", "[]");
  for (const char* key : {"", "a//b", "a/", "a?b"}) {
    EXPECT_FALSE(s->put(key, Bytes::copy_from("x"))) << key;
    EXPECT_FALSE(s->declare_subscriber(key)) << key;
    EXPECT_FALSE(s->declare_publisher(key)) << key;
  }
}

}  // namespace
}  // namespace kz
