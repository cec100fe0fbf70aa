#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <variant>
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

// A key is declared to a face after its first push, and later pushes carry
// its number (M: the sender's mapping); a push in our mapping is understood.
TEST(ZenohWire, KeyIsDeclaredOnceThenSentByNumber) {
  Config cfg = test::config("peer", R"(["tcp/127.0.0.1:0"])", "[]");
  ASSERT_TRUE(cfg.insert_json5("transport/unicast/lowlatency", "true"));
  auto session = Session::open_blocking(std::move(cfg));
  ASSERT_TRUE(session);
  auto& s = **session;
  RawPeer raw(parse_endpoint(s.locators().at(0)).value().port);
  raw.handshake(true, "42 0a", "30");
  // D_FINAL for interest 0: the session has taken the router in.
  EXPECT_EQ(next_message(raw), to_hex(hx("3e 00 1a")));
  auto publisher = s.declare_publisher("k/a");
  ASSERT_TRUE(publisher);
  auto sub = s.declare_subscriber("k/a");
  ASSERT_TRUE(sub);
  ASSERT_TRUE(publisher->put(Bytes::copy_from("1")));
  ASSERT_TRUE(publisher->put(Bytes::copy_from("2")));
  std::vector<std::string> seen;
  while (seen.size() < 3) {
    std::string m = next_message(raw);
    ASSERT_FALSE(m.empty());
    // Declarations and the publisher's Interest are not what this is about.
    if (m.rfind(to_hex(hx("1e 22")), 0) == 0 || m.rfind(to_hex(hx("3e")), 0) == 0 ||
        m.rfind(to_hex(hx("79")), 0) == 0) {
      continue;
    }
    seen.push_back(m);
  }
  EXPECT_EQ(seen[0], to_hex(hx("3d 00 03 'k/a' 01 01 '1'")));
  EXPECT_EQ(seen[1], to_hex(hx("1e 20 01 00 03 'k/a'")));
  EXPECT_EQ(seen[2], to_hex(hx("5d 01 01 01 '2'")));
  for (const char* want : {"1", "2"}) {
    auto got = sub->receiver().recv_blocking(10s);
    ASSERT_TRUE(got);
    EXPECT_EQ(test::text(*got), want);
  }
  // The router answers in our mapping: scope 1 without M.
  raw.send(hx("1d 01 01 01 'x'"), true);
  auto got = sub->receiver().recv_blocking(10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->key, "k/a");
  EXPECT_EQ(test::text(*got), "x");
}

bool is_push(const NetworkMessage& m) { return std::holds_alternative<Push>(m); }

// Declarations other than the routers' initial D_FINAL for interest 0.
std::optional<Declare> next_declare(RawPeer& raw) {
  auto m = raw.next_message([](const NetworkMessage& n) {
    const auto* d = std::get_if<Declare>(&n);
    return d == nullptr || (d->interest_id == 0u && std::holds_alternative<DeclareFinal>(d->body));
  });
  if (!m) return std::nullopt;
  return std::get<Declare>(*m);
}

// A client that asked for 2048-byte batches gets 64 KiB and 1 MiB samples
// through a router in fragments that keep the length prefix within 2048.
TEST(ZenohWire, LargeSamplesReachASmallBatchClientThroughARouter) {
  auto r = test::open_node("router", R"(["tcp/127.0.0.1:0"])", "[]");
  auto a = test::open_node("client", "", fmt::format(R"(["{}"])", r->locators().at(0)));
  RawPeer raw(parse_endpoint(r->locators().at(0)).value().port);
  raw.handshake_sized(2048, "32");
  raw.send_frame("1e 22 01 00 06 'big/**'");
  auto pub = a->declare_publisher("big/data");
  ASSERT_TRUE(pub);
  auto listener = pub->matching_listener();
  ASSERT_TRUE(listener);
  while (!pub->matching_status()) ASSERT_TRUE(listener->receiver().recv_blocking(10s));

  for (std::size_t size : {std::size_t{64} << 10, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 31 + size);
    ASSERT_TRUE(pub->put(Bytes::copy_from(data)));
    auto got = raw.next_message([](const NetworkMessage& m) { return !is_push(m); });
    ASSERT_TRUE(got);
    EXPECT_EQ(std::get<Put>(std::get<Push>(*got).body).payload, Bytes::copy_from(data));
    EXPECT_LE(raw.largest_batch(), 2046u);
  }
}

// A client publisher's aggregate Interest on demo/a: while a wildcard
// subscriber matches, one D_SUBSCRIBER on demo/a itself, and its
// undeclaration when the last matching subscriber goes.
TEST(ZenohWire, AggregateInterestSeesWildcardSubscribersOnItsOwnKey) {
  auto r = test::open_node("router", R"(["tcp/127.0.0.1:0"])", "[]");
  RawPeer raw(parse_endpoint(r->locators().at(0)).value().port);
  raw.handshake_sized(2048, "32");
  // K|S|A CurrentFuture on demo/a: nothing matches yet.
  raw.send_frame("79 05 b3 00 06 'demo/a'");
  auto d = next_declare(raw);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (Declare{5u, kQosDefault, DeclareFinal{}}));

  auto b = test::open_node("client", "", fmt::format(R"(["{}"])", r->locators().at(0)));
  auto sub = b->declare_subscriber("demo/*");
  ASSERT_TRUE(sub);
  d = next_declare(raw);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->interest_id.has_value());
  const auto* declared = std::get_if<DeclareSubscriber>(&d->body);
  ASSERT_NE(declared, nullptr);
  EXPECT_EQ(declared->key, (WireExpr{0, "demo/a", false}));

  // The current part of a second aggregate Interest (K|S|A Current).
  raw.send_frame("39 06 b3 00 06 'demo/a'");
  d = next_declare(raw);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->interest_id, 6u);
  ASSERT_TRUE(std::holds_alternative<DeclareSubscriber>(d->body));
  EXPECT_EQ(std::get<DeclareSubscriber>(d->body).key, (WireExpr{0, "demo/a", false}));
  d = next_declare(raw);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (Declare{6u, kQosDefault, DeclareFinal{}}));

  // A second match changes nothing; the undeclaration comes with the last.
  auto sub2 = b->declare_subscriber("demo/**");
  ASSERT_TRUE(sub2);
  { auto gone = std::move(*sub); }
  { auto gone = std::move(*sub2); }
  d = next_declare(raw);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (Declare{std::nullopt, kQosDefault,
                         UndeclareSubscriber{declared->id, WireExpr{0, "demo/a", false}}}));
}

// A get with a payload, both ways, against hand-written bytes: the body
// extension holds the encoding and then the payload, with no length.
TEST(ZenohWire, GetWithPayloadBothWays) {
  auto r = test::open_node("router", R"(["tcp/127.0.0.1:0"])", "[]");
  auto qbl = r->declare_queryable("q/x");
  ASSERT_TRUE(qbl);
  std::thread answerer([&] {
    auto query = qbl->receiver().recv_blocking(10s);
    ASSERT_TRUE(query);
    ASSERT_TRUE(query->payload());
    EXPECT_EQ(query->payload()->as_string_view(), "abc");
    EXPECT_TRUE(query->reply("q/x", Bytes::copy_from("ok")));
  });
  RawPeer raw(parse_endpoint(r->locators().at(0)).value().port);
  raw.handshake_sized(2048, "32");
  // Request 7 on q/x with a body of encoding id 10 and payload "abc".
  raw.send_frame("3c 07 00 03 'q/x' 83 43 04 14 'abc'");
  auto reply = raw.next_message([](const NetworkMessage& m) { return !std::holds_alternative<Response>(m); });
  answerer.join();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (NetworkMessage(Response{7, WireExpr{0, "q/x", false}, kQosDefault,
                                             ReplyBody{std::nullopt, Put{Bytes::copy_from("ok"), std::nullopt}}})));

  // The other way: a queryable on the raw client gets the router's get.
  raw.send_frame("1e 24 01 00 03 'q/y'");
  // A Current Interest behind it: its answer means the declaration is in.
  raw.send_frame("39 09 35 00 03 'q/y'");
  while (auto d = next_declare(raw)) {
    if (*d == Declare{9u, kQosDefault, DeclareFinal{}}) break;
  }
  auto replies = r->get("q/y", Bytes::copy_from("xyz"), 10s);
  ASSERT_TRUE(replies);
  std::vector<std::uint8_t> batch;
  for (int i = 0; i < 100; ++i) {
    batch = raw.recv();
    if (to_hex(batch).find(to_hex(hx("'q/y'"))) != std::string::npos) break;
  }
  // The query: C and Z, consolidation none, then the body extension.
  EXPECT_NE(to_hex(batch).find(to_hex(hx("a3 01 43 04 00 'xyz'"))), std::string::npos)
      << to_hex(batch);
  auto msgs = decode_batch(Bytes::copy_from(batch)).value();
  const auto& req = std::get<Request>(std::get<Frame>(msgs.at(0)).messages.at(0));
  EXPECT_EQ(req.query.body, Bytes::copy_from("xyz"));
  raw.send_frame(fmt::format("3b {:02x} 00 03 'q/y' 04 01 02 'hi' 1a {:02x}", req.id, req.id));
  auto got = replies->receiver().recv_blocking(10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(test::text(got->sample()), "hi");
  EXPECT_FALSE(replies->receiver().recv_blocking(10s));
}

}  // namespace
}  // namespace kz
