#include "zenoh/scout.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <asio/ip/multicast.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "zenoh/scouting_msg.hpp"
#include "zenoh/tests/netns.hpp"
#include "zenoh/tests/nodes.hpp"
#include "zenoh/transport_msg.hpp"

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

// A peer on a loaded machine: it answers Scouts at once, but its half of the
// handshake comes `late`. Its id is the largest there is, so the node that
// scouted it is the one that connects.
class LatePeer {
 public:
  explicit LatePeer(std::chrono::milliseconds late)
      : late_(late), scouts_(io_), acceptor_(io_), link_(io_), timer_(io_) {
    std::array<std::uint8_t, 16> id;
    id.fill(0xff);
    zid_ = Zid::from_bytes(id).value();
    using asio::ip::udp;
    scouts_.open(udp::v4());
    scouts_.set_option(udp::socket::reuse_address(true));
    scouts_.bind({udp::v4(), kScoutPort});
    scouts_.set_option(asio::ip::multicast::join_group(asio::ip::make_address(kScoutGroup)));
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    answer_scouts();
    acceptor_.async_accept(link_, [this](asio::error_code ec) {
      if (!ec) handshake();
    });
    // Running before the node opens, so that it answers the first Scout at once.
    std::promise<void> running;
    asio::post(io_, [&running] { running.set_value(); });
    thread_ = std::thread([this] { io_.run(); });
    running.get_future().wait();
  }
  ~LatePeer() {
    io_.stop();
    thread_.join();
  }
  const Zid& zid() const { return zid_; }

 private:
  static std::vector<std::uint8_t> batch(const TransportMessage& m) {
    std::vector<std::uint8_t> body;
    Writer w(body);
    encode_transport(w, m);
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(body.size()),
                                  static_cast<std::uint8_t>(body.size() >> 8)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }
  // The next batch the node sent (its messages are not needed); false once
  // the link failed.
  bool read_batch() {
    std::array<std::uint8_t, 2> length{};
    asio::error_code ec;
    asio::read(link_, asio::buffer(length), ec);
    std::vector<std::uint8_t> body(length[0] | (length[1] << 8));
    if (!ec) asio::read(link_, asio::buffer(body), ec);
    return !ec;
  }
  bool send(const TransportMessage& m) {
    asio::error_code ec;
    asio::write(link_, asio::buffer(batch(m)), ec);
    return !ec;
  }
  void answer_scouts() {
    scouts_.async_receive_from(asio::buffer(in_), from_, [this](asio::error_code ec, std::size_t n) {
      if (ec) return;
      auto r = Reader::of(std::span<const std::uint8_t>(in_.data(), n));
      if (auto m = decode_scouting(r); m && std::holds_alternative<Scout>(*m)) {
        std::vector<std::uint8_t> hello;
        Writer w(hello);
        const auto port = acceptor_.local_endpoint().port();
        encode_scouting(w, Hello{kProtocolVersion, WhatAmI::Peer, zid_,
                                 {fmt::format("tcp/127.0.0.1:{}", port)}});
        scouts_.send_to(asio::buffer(hello), from_);
      }
      answer_scouts();
    });
  }
  void handshake() {
    if (!read_batch()) return;  // InitSyn
    timer_.expires_after(late_);
    timer_.async_wait([this](asio::error_code ec) {
      if (ec) return;
      Init ack;
      ack.ack = true;
      ack.zid = zid_;
      ack.cookie = base::Bytes::copy_from("late");
      ack.patch = kPatchCurrent;
      // OpenSyn between InitAck and OpenAck; no declarations of its own.
      (void)(send(ack) && read_batch() && send(Open{true, 10000, 0, {}}) &&
             send(Frame{true, 0, {Declare{0u, kQosDefault, DeclareFinal{}}}}));
    });
  }

  std::chrono::milliseconds late_;
  Zid zid_;
  asio::io_context io_;
  asio::ip::udp::socket scouts_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::socket link_;
  asio::steady_timer timer_;
  std::array<std::uint8_t, 2048> in_{};
  asio::ip::udp::endpoint from_;
  std::thread thread_;
};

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

// On a loaded machine a link to a peer that answered the Scouts can take
// longer than the declarations of the peers already linked: open still
// returns linked to it.
TEST(ZenohScouting, OpenWaitsForAScoutedPeerThatLinksLate) {
  KZ_IN_NETNS();
  LatePeer late(800ms);
  auto node = open_ok("peer");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->connected(), std::vector<Zid>{late.zid()});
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
