/*
 * Drives TransportManager over loopback sockets and checks handshakes, framing, ordering, leases,
 * limits and shutdown from the outside. Some cases join two managers, each wrapped in a Node that
 * gathers what the callbacks report on the io thread; others put a RawPeer at one end to send and
 * compare exact bytes. A test usually listens on port 0, hands the returned locator or its port to
 * the other end, then waits on the Node before it reads an entry. The wait matters because
 * callbacks and messages arrive asynchronously.
 */
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/testing/support.hpp"
#include "zenoh/endpoint.hpp"
#include "zenoh/tests/hex.hpp"
#include "zenoh/tests/raw_peer.hpp"
#include "zenoh/transport.hpp"

namespace kz {
namespace {

using namespace std::chrono_literals;
using test::hx;
using test::RawPeer;
using test::to_hex;

// The 3000 ms handshake timeouts lie below the 5000 ms a Node waits by default, so a stuck
// handshake fails with its own error first.
TransportManagerOptions opts(WhatAmI w = WhatAmI::Peer, bool lowlatency = false,
                             std::uint64_t lease_ms = 10000) {
  TransportManagerOptions o;
  o.whatami = w;
  o.lowlatency = lowlatency;
  o.lease_ms = lease_ms;
  o.open_timeout = 3000ms;
  o.accept_timeout = 3000ms;
  return o;
}

NetworkMessage push(std::string key, base::Bytes payload) {
  return Push{WireExpr{0, std::move(key), false}, kQosDefault, Put{std::move(payload), std::nullopt}};
}

base::Bytes text(std::string_view s) { return base::Bytes::copy_from(s); }

// Returns a reference into `m`, so the message must outlive the use; std::get throws
// std::bad_variant_access when it isn't a Push that holds a Put.
const base::Bytes& payload_of(const NetworkMessage& m) {
  return std::get<Put>(std::get<Push>(m).body).payload;
}

// A manager with everything its callbacks report.
class Node {
 public:
  // The callbacks capture `this` and run on the manager's io thread while the test thread reads,
  // so they record under mu_ and notify after releasing it.
  explicit Node(TransportManagerOptions o) {
    TransportCallbacks cb;
    cb.on_open = [this](const std::shared_ptr<Transport>& t) -> MessageHandler {
      {
        std::lock_guard lock(mu_);
        opened_.push_back(t);
      }
      cv_.notify_all();
      // The zid is copied out so the handler doesn't capture `t`: the transport owns its handler,
      // and a shared_ptr back to it would keep both alive for good.
      Zid from = t->remote_zid();
      return [this, from](NetworkMessage&& m) {
        {
          std::lock_guard lock(mu_);
          received_.emplace_back(from, std::move(m));
        }
        cv_.notify_all();
      };
    };
    cb.on_close = [this](const std::shared_ptr<Transport>& t, const TransportEnd& e) {
      {
        std::lock_guard lock(mu_);
        closed_.emplace_back(t->remote_zid(), e);
      }
      cv_.notify_all();
    };
    mgr_ = std::make_unique<TransportManager>(std::move(o), std::move(cb));
  }
  // The transports in `opened_` outlive their manager on purpose.
  ~Node() { mgr_.reset(); }

  TransportManager& mgr() { return *mgr_; }

  // `pred` runs with mu_ held, so it must read the vectors directly; calling received_count() or
  // another locking accessor from it would lock the same std::mutex twice. Returns false when the
  // timeout passes first.
  template <class P>
  bool wait(P pred, std::chrono::milliseconds timeout = 5000ms) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(); });
  }
  bool wait_opened(std::size_t n) { return wait([&] { return opened_.size() >= n; }); }
  bool wait_received(std::size_t n, std::chrono::milliseconds t = 5000ms) {
    return wait([&] { return received_.size() >= n; }, t);
  }
  bool wait_closed(std::size_t n) { return wait([&] { return closed_.size() >= n; }); }

  // The accessors return copies made under the lock. at() throws for an index not reported yet, so
  // wait for the count first.
  std::shared_ptr<Transport> opened(std::size_t i) {
    std::lock_guard lock(mu_);
    return opened_.at(i);
  }
  std::pair<Zid, NetworkMessage> received(std::size_t i) {
    std::lock_guard lock(mu_);
    return received_.at(i);
  }
  std::size_t received_count() {
    std::lock_guard lock(mu_);
    return received_.size();
  }
  std::pair<Zid, TransportEnd> closed(std::size_t i) {
    std::lock_guard lock(mu_);
    return closed_.at(i);
  }
  std::size_t closed_count() {
    std::lock_guard lock(mu_);
    return closed_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Transport>> opened_;
  std::vector<std::pair<Zid, NetworkMessage>> received_;
  std::vector<std::pair<Zid, TransportEnd>> closed_;
  // Declared after the members its callbacks use, so it would be destroyed ahead of them even
  // without the reset in the destructor.
  std::unique_ptr<TransportManager> mgr_;
};

std::uint16_t port_of(const std::string& locator) { return parse_endpoint(locator).value().port; }

TEST(ZenohTransport, TwoManagersConnectOverEachLinkKind) {
  for (const char* ep : {"tcp/127.0.0.1:0", "tcp/[::1]:0", "udp/127.0.0.1:0"}) {
    SCOPED_TRACE(ep);
    Node a(opts(WhatAmI::Router));
    Node b(opts(WhatAmI::Client));
    auto loc = a.mgr().listen(ep);
    ASSERT_TRUE(loc.has_value()) << loc.error().message();
    auto t = b.mgr().connect(*loc);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ((*t)->remote_zid(), a.mgr().zid());
    EXPECT_EQ((*t)->remote_whatami(), WhatAmI::Router);
    // connect returns once OpenAck is read, while the accepting side calls on_open only after it
    // has written that message, so its transport may show up a moment later.
    ASSERT_TRUE(a.wait_opened(1));
    EXPECT_EQ(a.opened(0)->remote_zid(), b.mgr().zid());
    EXPECT_EQ(a.opened(0)->remote_whatami(), WhatAmI::Client);

    ASSERT_TRUE((*t)->send(push("kivo/x/joint", text("to a"))).has_value());
    ASSERT_TRUE(a.opened(0)->send(push("kivo/x/joint", text("to b"))).has_value());
    ASSERT_TRUE(a.wait_received(1));
    ASSERT_TRUE(b.wait_received(1));
    EXPECT_EQ(payload_of(a.received(0).second), text("to a"));
    EXPECT_EQ(payload_of(b.received(0).second), text("to b"));
  }
}

TEST(ZenohTransport, DualStackListenerTakesIpv4PeersWithoutBlocking) {
  Node a(opts());
  Node b(opts());
  auto loc = a.mgr().listen("tcp/[::]:0");
  ASSERT_TRUE(loc.has_value()) << loc.error().message();
  std::promise<Result<std::shared_ptr<Transport>>> done;
  b.mgr().connect_async(fmt::format("tcp/127.0.0.1:{}", port_of(*loc)),
                        [&](Result<std::shared_ptr<Transport>> r) { done.set_value(std::move(r)); });
  auto t = done.get_future().get();
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ((*t)->remote_zid(), a.mgr().zid());
}

TEST(ZenohTransport, UdpListenerKeepsTwoPeersApart) {
  Node a(opts());
  Node b(opts());
  Node c(opts());
  auto loc = a.mgr().listen("udp/127.0.0.1:0").value();
  auto tb = b.mgr().connect(loc).value();
  auto tc = c.mgr().connect(loc).value();
  ASSERT_TRUE(a.wait_opened(2));
  EXPECT_NE(a.opened(0)->remote_zid(), a.opened(1)->remote_zid());
  ASSERT_TRUE(tb->send(push("k", text("b"))).has_value());
  ASSERT_TRUE(tc->send(push("k", text("c"))).has_value());
  ASSERT_TRUE(a.wait_received(2));
  // The two peers' messages can arrive in either order, so each is matched by the zid its handler
  // was bound to: data mixed up between peers would pair b's zid with "c".
  for (std::size_t i = 0; i < 2; ++i) {
    auto [from, msg] = a.received(i);
    EXPECT_EQ(payload_of(msg), text(from == b.mgr().zid() ? "b" : "c"));
  }
}

TEST(ZenohTransport, FullQueueRefusesPushesOnly) {
  auto tiny = opts();
  tiny.max_queued_bytes = 1;  // every message is larger: the queue is always full
  Node a(opts());
  Node b(tiny);
  auto t = b.mgr().connect(a.mgr().listen("tcp/127.0.0.1:0").value()).value();
  // The limit holds even for an empty queue: 0 queued bytes plus the encoded push is more than 1,
  // so nothing is queued.
  auto refused = t->send(push("k", text("x")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Congested);
  // A Declare is exempt from the queue limit. It arrives as the first message, which also shows
  // that the refused push never left.
  NetworkMessage decl = Declare{std::nullopt, kQosDefault, DeclareToken{1, WireExpr{0, "k", false}}};
  ASSERT_TRUE(t->send(decl));
  ASSERT_TRUE(a.wait_received(1));
  EXPECT_EQ(a.received(0).second, decl);
}

TEST(ZenohTransport, LowLatencyOnlyWhenBothAsk) {
  struct Case {
    bool a, b;
    TransportMode want;
  };
  const Case cases[] = {
      {true, true, TransportMode::LowLatency},
      {true, false, TransportMode::Universal},
      {false, true, TransportMode::Universal},
      {false, false, TransportMode::Universal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " " << c.b);
    Node a(opts(WhatAmI::Peer, c.a));
    Node b(opts(WhatAmI::Peer, c.b));
    // Node a accepts and b opens, so the two mixed rows cover a refusal by either role.
    auto t = b.mgr().connect(a.mgr().listen("tcp/127.0.0.1:0").value()).value();
    EXPECT_EQ(t->mode(), c.want);
    ASSERT_TRUE(a.wait_opened(1));
    EXPECT_EQ(a.opened(0)->mode(), c.want);
    ASSERT_TRUE(t->send(push("k", text("x"))).has_value());
    ASSERT_TRUE(a.wait_received(1));
  }
}

TEST(ZenohTransport, RawPeerSeesTwoByteHandshakeThenFourByteFraming) {
  Node a(opts(WhatAmI::Router, true));
  auto loc = a.mgr().listen("tcp/127.0.0.1:0").value();
  RawPeer raw(port_of(loc));
  Init ack = raw.handshake(true, "42 0a");
  EXPECT_TRUE(ack.lowlatency);
  EXPECT_EQ(ack.patch, 1u);
  EXPECT_EQ(ack.zid, a.mgr().zid());
  ASSERT_TRUE(a.wait_opened(1));
  auto t = a.opened(0);
  EXPECT_EQ(t->mode(), TransportMode::LowLatency);
  EXPECT_EQ(t->remote_lease_ms(), 10000u);

  ASSERT_TRUE(t->send(push("kivo/x/joint", text("abc"))).has_value());
  // A lowlatency message travels bare, with no frame header or sequence number. 0x0c is the 12
  // bytes of the key and 0x03 the 3 bytes of payload; `true` makes the peer use the four-byte
  // length.
  EXPECT_EQ(to_hex(raw.recv(true)), to_hex(hx("3d 00 0c 'kivo/x/joint' 01 03 'abc'")));
  raw.send(hx("3d 00 0c 'kivo/x/joint' 01 02 'hi'"), true);
  ASSERT_TRUE(a.wait_received(1));
  EXPECT_EQ(payload_of(a.received(0).second), text("hi"));
}

TEST(ZenohTransport, LargeMessagesFragmentInUniversalAndFailInLowLatency) {
  {
    Node a(opts());
    Node b(opts());
    auto t = b.mgr().connect(a.mgr().listen("tcp/127.0.0.1:0").value()).value();
    // 200 KiB is 204800 bytes, more than a 16-bit batch size can express, so the message has to be
    // cut whatever was negotiated.
    std::vector<std::uint8_t> big(200 * 1024);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_TRUE(t->send(push("kivo/x/big", base::Bytes::copy_from(big))).has_value());
    ASSERT_TRUE(t->send(push("kivo/x/small", text("after"))).has_value());
    ASSERT_TRUE(a.wait_received(2, 10000ms));
    EXPECT_EQ(payload_of(a.received(0).second), base::Bytes::copy_from(big));
    EXPECT_EQ(payload_of(a.received(1).second), text("after"));
  }
  {
    Node a(opts(WhatAmI::Peer, true));
    Node b(opts(WhatAmI::Peer, true));
    auto t = b.mgr().connect(a.mgr().listen("tcp/127.0.0.1:0").value()).value();
    ASSERT_EQ(t->mode(), TransportMode::LowLatency);
    // The payload alone is one byte over the limit of 65535, before key and headers are added.
    // send refuses it before queueing, so the transport stays usable for the next message.
    auto r = t->send(push("kivo/x/value", base::Bytes(std::vector<std::uint8_t>(65536, 1))));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::TooLarge);
    EXPECT_NE(r.error().message().find("exceeds the lowlatency limit of 65535 bytes"),
              std::string::npos)
        << r.error().message();
    EXPECT_TRUE(t->is_open());
    ASSERT_TRUE(t->send(push("kivo/x/value", text("small"))).has_value());
    ASSERT_TRUE(a.wait_received(1));
    EXPECT_EQ(payload_of(a.received(0).second), text("small"));
  }
}

// A peer that asked for 2048-byte batches over TCP reads the 2-byte length,
// then at most 2046 bytes: a frame of 2046 bytes goes whole, one of 2047 or
// 2048 in fragments.
TEST(ZenohTransport, StreamBatchesKeepTheLengthPrefixWithinTheNegotiatedSize) {
  Node a(opts());
  RawPeer raw(port_of(a.mgr().listen("tcp/127.0.0.1:0").value()));
  Open ack = raw.handshake_sized(2048);
  ASSERT_TRUE(a.wait_opened(1));
  auto t = a.opened(0);
  EXPECT_EQ(t->batch_size(), 2048u);
  auto msg = [](std::size_t len) {
    return push("kivo/x/big", base::Bytes(std::vector<std::uint8_t>(len, 0x5a)));
  };
  std::uint64_t sn = ack.initial_sn;
  const std::size_t frames[] = {2046, 2047, 2048};
  for (std::size_t frame : frames) {
    SCOPED_TRACE(frame);
    // The payload that makes a frame of exactly `frame` bytes.
    std::size_t n = frame;
    while (1 + zint_size(sn) + network_size(msg(n)) > frame) --n;
    // The loop steps down from `frame`, since the header and the payload's length prefix vary in
    // size; the assertion catches a size that no payload hits exactly.
    ASSERT_EQ(1 + zint_size(sn) + network_size(msg(n)), frame);
    ASSERT_TRUE(t->send(msg(n)));
    // The predicate names the messages to skip; returning false takes the first one.
    auto got = raw.next_message([](const NetworkMessage&) { return false; });
    ASSERT_TRUE(got);
    EXPECT_EQ(payload_of(*got), base::Bytes(std::vector<std::uint8_t>(n, 0x5a)));
    EXPECT_LE(raw.largest_batch(), 2046u);
    if (frame == 2046) {
      EXPECT_EQ(raw.largest_batch(), 2046u);  // the whole frame, not cut
    }
    // A fragmented message uses one number per piece, so the next expected number follows the last
    // one read rather than `sn` + 1.
    sn = raw.last_sn() + 1;
  }
}

// A Declare that does not decode, between two good Pushes: the Pushes
// arrive, the bad message costs one warning and the transport stays.
TEST(ZenohTransport, UndecodableMessageIsDroppedAndTheTransportStays) {
  kivo::log::ScopedCapture cap("warn");
  Node a(opts());
  RawPeer raw(port_of(a.mgr().listen("tcp/127.0.0.1:0").value()));
  raw.handshake_sized(2048);
  ASSERT_TRUE(a.wait_opened(1));
  raw.send_frame("3d 00 01 'k' 01 05 'first'");
  // D_SUBSCRIBER with an unknown mandatory extension.
  raw.send_frame("1e a2 01 00 01 'k' 3a 05");
  raw.send_frame("3d 00 01 'k' 01 06 'second'");
  ASSERT_TRUE(a.wait_received(2));
  EXPECT_EQ(payload_of(a.received(0).second), text("first"));
  EXPECT_EQ(payload_of(a.received(1).second), text("second"));
  EXPECT_TRUE(a.opened(0)->is_open());
  EXPECT_EQ(a.closed_count(), 0u);
  EXPECT_EQ(cap.find("dropping an undecodable message", "zenoh_transport").size(), 1u);
}

// Reassembly holds up to 16 MiB: a chain of fragments that makes a message of
// exactly that is delivered, one a byte longer is dropped with a warning, and
// the transport carries on.
TEST(ZenohTransport, ReassemblyTakesSixteenMebibytesAndDropsALargerMessage) {
  constexpr std::size_t kCap = 16u << 20;
  kivo::log::ScopedCapture cap("warn");
  // A push whose encoding takes `size` bytes: its length prefix is as long for
  // `size` bytes of payload as for a few less.
  auto push_of_size = [](std::size_t size) {
    const auto as_large = push("kivo/x/big", base::Bytes(std::vector<std::uint8_t>(size)));
    const std::size_t payload = size - (network_size(as_large) - size);
    return push("kivo/x/big", base::Bytes(std::vector<std::uint8_t>(payload, 0x5a)));
  };
  auto encoded = [](const NetworkMessage& m) {
    std::vector<std::uint8_t> out;
    Writer w(out);
    encode_network(w, m);
    return out;
  };
  const auto at_cap = push_of_size(kCap);
  const auto at_cap_bytes = encoded(at_cap);
  const auto over = encoded(push_of_size(kCap + 1));
  ASSERT_EQ(at_cap_bytes.size(), kCap);
  ASSERT_EQ(over.size(), kCap + 1);
  // The messages are made before the transport opens: under ThreadSanitizer on a loaded
  // machine making them took longer than the lease, in which the node heard nothing.
  Node a(opts());
  RawPeer raw(port_of(a.mgr().listen("tcp/127.0.0.1:0").value()));
  raw.handshake_sized(0xffff);
  ASSERT_TRUE(a.wait_opened(1));
  // The oversize chain goes first, so the next two messages also show that dropping it leaves
  // reassembly ready for a new chain.
  raw.send_fragments(over);
  raw.send_fragments(at_cap_bytes);
  raw.send_frame("3d 00 01 'k' 01 05 'after'");
  ASSERT_TRUE(a.wait_received(2, 60000ms));
  EXPECT_TRUE(a.received(0).second == at_cap);
  EXPECT_EQ(payload_of(a.received(1).second), text("after"));
  EXPECT_EQ(a.received_count(), 2u);
  EXPECT_TRUE(a.opened(0)->is_open());
  EXPECT_EQ(cap.find("larger than 16777216 bytes", "zenoh_transport").size(), 1u);
}

// Senders on several threads race the writer for the link (writes in place
// while it is idle, batches while it is busy): nothing is lost, and each
// sender's messages arrive in its order, large ones (fragments) among them.
TEST(ZenohTransport, ConcurrentSendersKeepTheirOrder) {
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  Node a(opts());
  Node b(opts());
  auto t = b.mgr().connect(a.mgr().listen("tcp/127.0.0.1:0").value()).value();
  std::vector<std::thread> senders;
  for (int k = 0; k < kThreads; ++k) {
    senders.emplace_back([&, k] {
      for (int i = 0; i < kEach; ++i) {
        std::string text = fmt::format("{}:{}", k, i);
        // Hits i = 7, 507, 1007 and 1507, four times per sender. Padding to 102400 bytes forces
        // fragments and keeps the "k:i" prefix that the check below parses.
        if (i % 500 == 7) text.resize(100 * 1024, 'x');
        while (true) {
          auto r = t->send(push("kivo/x/" + std::to_string(k), base::Bytes::copy_from(text)));
          if (r || r.error().kind != ErrorKind::Congested) {
            EXPECT_TRUE(r.has_value());
            break;
          }
          std::this_thread::yield();
        }
      }
    });
  }
  for (auto& s : senders) s.join();
  ASSERT_TRUE(a.wait_received(kThreads * kEach, 30000ms));
  // next[k] is the index expected from sender k. Messages of different senders may interleave
  // freely, so only the order within one sender is checked.
  std::vector<int> next(kThreads, 0);
  for (std::size_t n = 0; n < static_cast<std::size_t>(kThreads * kEach); ++n) {
    auto text = std::string(payload_of(a.received(n).second).as_string_view());
    auto colon = text.find(':');
    int k = std::stoi(text.substr(0, colon));
    int i = std::stoi(text.substr(colon + 1));
    EXPECT_EQ(i, next[k]) << "sender " << k;
    next[k] = i + 1;
  }
}

TEST(ZenohTransport, SilentPeerExpiresWithItsLease) {
  Node a(opts());
  RawPeer raw(port_of(a.mgr().listen("tcp/127.0.0.1:0").value()));
  // 0xac 0x02 holds seven bits per byte, low bits first: 0x2c + (0x02 << 7) = 44 + 256 = 300.
  // Unlike 0x42 in other tests, 0x02 gives the lease in milliseconds.
  raw.handshake(false, "02 ac 02");  // a 300 ms lease, then silence
  ASSERT_TRUE(a.wait_opened(1));
  EXPECT_EQ(a.opened(0)->remote_lease_ms(), 300u);
  ASSERT_TRUE(a.wait_closed(1));
  EXPECT_EQ(a.closed(0).second.reason, close_reason::kExpired);
  // The peer is told why; keepalives may come first.
  std::vector<std::uint8_t> batch;
  do {
    batch = raw.recv();
  } while (batch == hx("04"));
  EXPECT_EQ(to_hex(batch), to_hex(hx("23 05")));
}

TEST(ZenohTransport, IdlePairStaysUpOnKeepAlives) {
  Node a(opts(WhatAmI::Peer, false, 300));
  Node b(opts(WhatAmI::Peer, false, 300));
  auto t = b.mgr().connect(a.mgr().listen("tcp/127.0.0.1:0").value()).value();
  ASSERT_TRUE(a.wait_opened(1));
  // One about every 75 ms each way: ten span more than two leases, which an
  // expiry would have cut short.
  EXPECT_TRUE(kivo::testing::eventually([&] {
    return t->stats().keepalives_received >= 10 && a.opened(0)->stats().keepalives_received >= 10;
  }));
  EXPECT_TRUE(t->is_open());
  EXPECT_TRUE(a.opened(0)->is_open());
  EXPECT_EQ(a.closed_count(), 0u);
}

TEST(ZenohTransport, Refusals) {
  {
    SCOPED_TRACE("InitSyn with version 0x08 gets Close INVALID");
    Node a(opts());
    RawPeer raw(port_of(a.mgr().listen("tcp/127.0.0.1:0").value()));
    raw.send(hx("81 08 31 01 02 03 04 85 27 01"));
    // A Close during the handshake has no session flag, hence 0x03 where an open transport sends
    // 0x23.
    EXPECT_EQ(to_hex(raw.recv()), to_hex(hx("03 02")));
  }
  {
    SCOPED_TRACE("a listener that never answers fails the opener at open_timeout");
    asio::io_context io;
    // The acceptor is never asked to accept, yet the kernel completes the TCP connect from the
    // listen backlog. So the opener gets as far as sending InitSyn and times out waiting for the
    // reply.
    asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto o = opts();
    o.open_timeout = 300ms;
    Node b(o);
    auto r = b.mgr().connect(fmt::format("tcp/127.0.0.1:{}", silent.local_endpoint().port()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::Timeout);
  }
  {
    SCOPED_TRACE("a transport to our own zid");
    Node a(opts());
    // The accepting half spots its own zid in InitSyn and answers with Close, which the opening
    // half reports as a Handshake error.
    auto r = a.mgr().connect(a.mgr().listen("tcp/127.0.0.1:0").value());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::Handshake);
  }
  {
    SCOPED_TRACE("one transport per remote zid");
    Node a(opts());
    Node b(opts());
    auto loc = a.mgr().listen("tcp/127.0.0.1:0").value();
    ASSERT_TRUE(b.mgr().connect(loc).has_value());
    // The accepting node registered b's zid before it sent the first OpenAck, so the second
    // handshake is sure to meet it and is turned down; b keeps the first transport.
    auto again = b.mgr().connect(loc);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind, ErrorKind::Handshake);
    EXPECT_EQ(b.mgr().transports().size(), 1u);
  }
}

TEST(ZenohTransport, HandshakesBeyondTheLimitAreDropped) {
  kivo::log::ScopedCapture cap("warn");
  auto o = opts();
  o.max_pending_handshakes = 2;
  Node a(o);
  auto port = port_of(a.mgr().listen("tcp/127.0.0.1:0").value());
  // A link takes a slot as soon as it is accepted, before it sends a byte, so two idle connections
  // are enough to use up the limit of 2.
  RawPeer first(port);
  RawPeer second(port);
  RawPeer third(port);
  EXPECT_TRUE(third.recv().empty());  // closed at once
  EXPECT_FALSE(cap.find("handshakes pending", "zenoh_transport").empty());
  // The pending ones are still served.
  first.handshake(false, "42 0a");
  ASSERT_TRUE(a.wait_opened(1));
}

TEST(ZenohTransport, ShutdownSendsCloseWithTheSessionFlag) {
  Node a(opts());
  RawPeer raw(port_of(a.mgr().listen("tcp/127.0.0.1:0").value()));
  raw.handshake(false, "42 0a");
  ASSERT_TRUE(a.wait_opened(1));
  a.mgr().shutdown();
  EXPECT_EQ(to_hex(raw.recv()), to_hex(hx("23 00")));
  ASSERT_TRUE(a.wait_closed(1));
  // The Node still holds the ended transport, so calling it is valid and must yield an error
  // instead of queueing.
  auto r = a.opened(0)->send(push("k", text("late")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Closed);
}

}  // namespace
}  // namespace kz
