/*
 * Checks that a router withdraws what a node in another process declared once that node goes
 * silent. Each test repeats its steps for both ways of silencing: open a router here, start the
 * child against its locator, wait for the ready line, send a declaring command, see its effect,
 * silence the child, then see the effect reversed.
 */
#include <chrono>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zenoh/tests/child.hpp"
#include "zenoh/tests/nodes.hpp"

// Nodes in processes of their own, killed without a word: what they declared
// goes once the router's lease for them expires.
namespace kz {
namespace {

using namespace std::chrono_literals;

// No listen endpoints, and a lease of 1000 ms, well inside the 20 s the tests wait for a change.
test::Child node(const char* mode, const std::string& connect) {
  return test::Child({KZ_NODE_PATH, mode, "[]", connect, "1000"});
}

// Must run before the first command, since the child prints this line ahead of its answers.
void expect_ready(test::Child& c) {
  auto ready = c.line();
  ASSERT_TRUE(ready);
  ASSERT_EQ(ready->rfind("ready ", 0), 0u) << *ready;
}

struct Silence {
  const char* name;
  void (test::Child::*how)();
};
// Killed: the kernel closes its links at once. Frozen: its links stay open
// and only the lease it announced (1 s) ends them.
const Silence kSilences[] = {{"killed", &test::Child::kill}, {"frozen", &test::Child::freeze}};

TEST(ZenohProcess, SilencedPeerTokenBecomesDelete) {
  for (const Silence& s : kSilences) {
    SCOPED_TRACE(s.name);
    auto r = test::open_node("router", R"(["tcp/127.0.0.1:0"])", "[]");
    auto at = fmt::format(R"(["{}"])", r->locators().at(0));
    auto a = test::open_node("client", "", at);
    auto history = a->liveliness().declare_subscriber("kivo/*/@alive", true);
    ASSERT_TRUE(history);

    auto p = node("peer", at);
    ASSERT_TRUE(p.running());
    expect_ready(p);
    ASSERT_EQ(p.command("token kivo/p/@alive"), "ok");
    // Taking the Put off the queue first makes the next sample the Delete.
    auto put = history->receiver().recv_blocking(20s);
    ASSERT_TRUE(put);
    EXPECT_EQ(put->kind, SampleKind::Put);
    EXPECT_EQ(put->key, "kivo/p/@alive");

    (p.*s.how)();
    auto gone = history->receiver().recv_blocking(20s);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->kind, SampleKind::Delete);
    EXPECT_EQ(gone->key, "kivo/p/@alive");
    // A fresh query must agree with the subscriber: it ends without a reply.
    auto replies = a->liveliness().get("kivo/*/@alive");
    ASSERT_TRUE(replies);
    EXPECT_FALSE(replies->receiver().recv_blocking(10s));
  }
}

TEST(ZenohProcess, RouterPublisherStopsMatchingASilencedClient) {
  for (const Silence& s : kSilences) {
    SCOPED_TRACE(s.name);
    auto r = test::open_node("router", R"(["tcp/127.0.0.1:0"])", "[]");
    auto publisher = r->declare_publisher("m/key");
    ASSERT_TRUE(publisher);
    auto listener = publisher->matching_listener();
    ASSERT_TRUE(listener);

    auto a = node("client", fmt::format(R"(["{}"])", r->locators().at(0)));
    expect_ready(a);
    ASSERT_EQ(a.command("sub m/*"), "ok");
    EXPECT_EQ(listener->receiver().recv_blocking(20s), true);
    (a.*s.how)();
    // A timeout yields no value, which equals neither true nor false, so it fails here too.
    EXPECT_EQ(listener->receiver().recv_blocking(20s), false);
    EXPECT_FALSE(publisher->matching_status());
  }
}

}  // namespace
}  // namespace kz
