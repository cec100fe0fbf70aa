#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zenoh/endpoint.hpp"
#include "zenoh/tests/hex.hpp"
#include "zenoh/tests/nodes.hpp"
#include "zenoh/tests/raw_peer.hpp"

namespace kz {
namespace {

using namespace std::chrono_literals;
using kivo::base::Bytes;
using test::hx;
using test::RawPeer;
using test::to_hex;

// The next batch carrying a network message (keep-alives skipped).
std::string next_message(RawPeer& raw) {
  for (;;) {
    auto batch = raw.recv(true);
    if (batch.empty() || (batch[0] & kIdMask) != 0x04) return to_hex(batch);
  }
}

// A fake router speaking raw lowlatency bytes to a peer session: what the
// session sends must equal the hand-written vectors, and what the router
// sends with numeric key scopes must reach the session's entities.
TEST(ZenohWire, FakeRouterSeesGoldenMessages) {
  Config cfg = test::config("peer", R"(["tcp/127.0.0.1:0"])", "[]");
  ASSERT_TRUE(cfg.insert_json5("transport/unicast/lowlatency", "true"));
  auto session = Session::open_blocking(std::move(cfg));
  ASSERT_TRUE(session);
  auto& s = **session;
  auto sub = s.declare_subscriber("kivo/x/state");
  ASSERT_TRUE(sub);

  RawPeer raw(parse_endpoint(s.locators().at(0)).value().port);
  raw.handshake(true, "42 0a", "30");
  // The current declarations, then D_FINAL for interest 0.
  EXPECT_EQ(next_message(raw), to_hex(hx("1e 22 01 00 0c 'kivo/x/state'")));
  EXPECT_EQ(next_message(raw), to_hex(hx("3e 00 1a")));

  auto publisher = s.declare_publisher("kivo/x/cmd", true);
  ASSERT_TRUE(publisher);
  // Interest K|S CurrentFuture on the publisher's key.
  EXPECT_EQ(next_message(raw), to_hex(hx("79 01 33 00 0a 'kivo/x/cmd'")));

  auto replies = s.liveliness().get("kivo/*/@alive");
  ASSERT_TRUE(replies);
  // Interest K|T Current on the liveliness key.
  EXPECT_EQ(next_message(raw), to_hex(hx("39 02 39 00 0d 'kivo/*/@alive'")));
  // The router maps two key expressions, answers with a token in its
  // mapping, ends the interest and pushes on a mapped key.
  raw.send(hx("1e 20 05 00 08 'kivo/dev'"), true);
  raw.send(hx("1e 20 06 00 06 'kivo/x'"), true);
  raw.send(hx("3e 02 66 07 05 07 '/@alive'"), true);
  raw.send(hx("3e 02 1a"), true);
  raw.send(hx("7d 06 06 '/state' 01 02 'hi'"), true);
  auto token = replies->receiver().recv_blocking(10s);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->sample().key, "kivo/dev/@alive");
  EXPECT_FALSE(replies->receiver().recv_blocking(10s));
  auto got = sub->receiver().recv_blocking(10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->key, "kivo/x/state");
  EXPECT_EQ(test::text(*got), "hi");

  // An express Push carries the QoS extension with E set.
  ASSERT_TRUE(publisher->put(Bytes::copy_from("go")));
  EXPECT_EQ(next_message(raw), to_hex(hx("bd 00 0a 'kivo/x/cmd' 21 15 01 02 'go'")));
}

}  // namespace
}  // namespace kz
