#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/async.hpp"
#include "base/channel/oneshot.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/testing/support.hpp"
#include "base/timeout.hpp"
#include "client/message/open.hpp"
#include "client/tests/fake_transport.hpp"
#include "client/tests/sim_process.hpp"
#include "client/transport/udp.hpp"
#include "client/transport/usb.hpp"
#include "core/frame/messages.hpp"

namespace kivo::client {
namespace {

using namespace std::chrono_literals;
using testing::make_frame;
using Bytes = std::vector<std::uint8_t>;
namespace fr = core::frame;

constexpr std::string_view kUsb = "kivo_client::transport::usb";

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

/// A header announcing `payload_len` with nothing after it.
Bytes header_only(std::uint16_t payload_len) {
  fr::PacketHeader h;
  h.msg_type = 0x21;
  h.payload_len = payload_len;
  Bytes out(18);
  (void)h.encode(out);
  return out;
}

TEST(FrameCutter, CutsFramesOutOfNoise) {
  const Bytes a = make_frame(0x21, 7, 1, {0, 0, 1, 0xAA});
  const Bytes b = make_frame(0x23, 7, 2, {0, 0, 1, 0xBB, 0xCC});
  Bytes bad_crc = a;
  bad_crc.back() ^= 0xFF;
  struct Case {
    const char* name;
    std::vector<Bytes> chunks;
    std::vector<Bytes> frames;
    const char* log;
  };
  const Case cases[] = {
      {"garbage before", {cat({{1, 2, 3}, a})}, {a}, "Discarding 3 bytes before magic"},
      {"two in one read", {cat({a, b})}, {a, b}, nullptr},
      {"split", {Bytes(a.begin(), a.begin() + 20), Bytes(a.begin() + 20, a.end())}, {a},
       "Waiting for more data: have=20, need=24"},
      {"bad version", {cat({{0x4B, 0x20}, a})}, {a},
       "Invalid header at position 0: UnsupportedVersion, skipping"},
      {"too large", {cat({header_only(1481), a})}, {a},
       "Frame too large: 1501 bytes (max=1500), skipping"},
      {"bad crc dropped", {cat({bad_crc, b})}, {b},
       "Frame failed its check at position 0: ChecksumError, skipping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture cap("trace");
    FrameCutter cutter;
    std::vector<Bytes> got;
    for (const auto& chunk : c.chunks) {
      cutter.push(chunk);
      while (auto f = cutter.extract()) got.push_back(*f);
    }
    EXPECT_EQ(got, c.frames);
    EXPECT_EQ(cutter.buffered(), 0u);
    if (c.log) {
      EXPECT_FALSE(cap.find(c.log, kUsb).empty()) << c.log;
    }
  }
}

TEST(FrameCutter, NoiseLosesNoGoodFrame) {
  // Thirty good frames of varied sizes, as a stream would bring them.
  std::vector<Bytes> good;
  Bytes stream;
  for (std::uint32_t i = 0; i < 30; ++i) {
    good.push_back(make_frame(0x51, 7, i, Bytes(40 + 37 * i, static_cast<std::uint8_t>(i))));
    stream.insert(stream.end(), good.back().begin(), good.back().end());
  }
  Bytes flipped = good[0];
  flipped[25] ^= 0x01;
  const Bytes noise_cases[][1] = {
      {header_only(1400)},                      // a header announcing far more than follows
      {cat({header_only(1400), {1, 2, 3}})},
      {header_only(0)},                         // header alone: its CRC slot holds the next bytes
      {Bytes(good[3].begin(), good[3].begin() + 10)},  // a frame cut short
      {flipped},                                // a frame with one bit flipped
      {{0x4B, 0x4B, 0x10, 0x4B, 0x11, 0x00}},   // magic bytes in the noise
  };
  for (const auto& [noise] : noise_cases) {
    SCOPED_TRACE(::testing::PrintToString(noise));
    // Noise first and between frames, fed in serial-sized reads.
    Bytes all = cat({noise, stream, noise, stream});
    FrameCutter cutter;
    std::vector<Bytes> got;
    for (std::size_t at = 0; at < all.size(); at += 64) {
      cutter.push(std::span(all).subspan(at, std::min<std::size_t>(64, all.size() - at)));
      while (auto f = cutter.extract()) got.push_back(*f);
    }
    std::vector<Bytes> want = good;
    want.insert(want.end(), good.begin(), good.end());
    EXPECT_EQ(got.size(), 60u);
    EXPECT_EQ(got, want);
  }
}

TEST(FrameCutter, BufferStopsAtLimitDroppingOldest) {
  log::ScopedCapture cap("warn");
  FrameCutter cutter;
  Bytes chunk(1500);
  std::size_t sent = 0;
  std::uint8_t v = 0;
  while (sent < 70000) {
    for (auto& x : chunk) x = static_cast<std::uint8_t>(v++ % 0x40);
    cutter.push(chunk);
    EXPECT_FALSE(cutter.extract());
    sent += chunk.size();
    EXPECT_LE(cutter.buffered(), FrameCutter::kLimit);
  }
  EXPECT_EQ(cutter.buffered(), FrameCutter::kLimit);
  EXPECT_FALSE(cap.find("Frame parser buffer overflow, discarding old data. buffer=64500, new=1500",
                        kUsb)
                   .empty());
  // What was kept is the newest data: a frame after it is still found.
  auto f = make_frame(0x21, 1, 1);
  cutter.push(f);
  EXPECT_EQ(cutter.extract(), f);
}

class TransportTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> a) {
    auto [tx, rx] = base::oneshot::channel<T>();
    rt->spawn([](asio::awaitable<T> task, base::oneshot::Sender<T> out) -> asio::awaitable<void> {
      (void)out.send(co_await std::move(task));
    }(std::move(a), std::move(tx)));
    auto r = rx.recv_blocking(20s);
    if (!r) {
      ADD_FAILURE() << "no result";
      std::abort();
    }
    return std::move(*r);
  }

  /// DISCOVER through the whole message layer; the answer's code.
  void expect_discover_answered(const MessageManager& m) {
    auto req = fr::request::build_discover(0, 0);
    ASSERT_TRUE(req);
    auto r = run(m.request(*req));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->header.msg_type, fr::msg::kDiscover + 1);
  }

  void stop(const MessageManager& m) {
    (void)run(m.shutdown());
    EXPECT_TRUE(m.actor_task().join(10s));
  }

  log::ScopedCapture capture{"trace"};
  std::unique_ptr<base::Runtime> rt = base::Runtime::multi_thread("transport-test", 2);
};

TEST_F(TransportTest, UdpOpenTalksToDevice) {
  // Requests without a session: the device serves them until one is opened.
  testing::SimProcess sim({"--set", R"({"cmd":"require_session","on":"auto"})"});
  ASSERT_TRUE(sim.ok());
  sim.command(R"({"cmd":"resource","node_id":1,"resource_id":3,"access":"get,set"})");
  auto m = run(open_udp(*rt, sim.address(), "127.0.0.1", MessageConfig{}));
  ASSERT_TRUE(m) << m.error().message();
  expect_discover_answered(*m);
  const Bytes value = {0x2A, 0x07};
  auto set = fr::request::build_set(0, 1, 3, value);
  ASSERT_TRUE(set);
  auto r = run(m->request(*set));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->header.msg_type, fr::msg::kSet + 1);
  auto status = fr::payload::decode_response_status(r->payload());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  const auto now = sim.command(R"({"cmd":"resource","node_id":1,"resource_id":3})");
  EXPECT_NE(now.find("2a07"), std::string::npos) << now;
  stop(*m);
}

TEST_F(TransportTest, UdpConnectBindsAndDescribesLink) {
  testing::SimProcess sim;
  ASSERT_TRUE(sim.ok());
  auto t = run(UdpTransport::connect(rt->executor(), sim.address(), "127.0.0.1"));
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ((*t)->local_endpoint().address().to_string(), "127.0.0.1");
  EXPECT_NE((*t)->local_endpoint().port(), 0);
  EXPECT_EQ((*t)->link_info().address, sim.address());
  EXPECT_EQ((*t)->link_info().transport_type, TransportType::Udp);
  EXPECT_FALSE((*t)->link_info().serial_number);
  // close changes nothing: the link still carries frames afterwards.
  EXPECT_TRUE(run((*t)->close()));
  auto req = fr::request::build_discover(9, 0);
  Bytes frame(fr::kFrameBufferSize);
  auto n = fr::Frame::encode(*req, frame);
  ASSERT_TRUE(n);
  frame.resize(*n);
  EXPECT_TRUE(run((*t)->send(frame)));
  std::array<std::uint8_t, 1500> buf{};
  auto got = run((*t)->receive(buf));
  ASSERT_TRUE(got);
  auto h = fr::PacketHeader::decode(std::span(buf.data(), *got));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->seq, 9u);
}

// Datagrams arrive in batches from the socket and leave one per receive,
// in order and whole, across batch boundaries; an over-long one is cut to
// the buffer, an empty one reads as nothing.
TEST_F(TransportTest, UdpBatchedReceiveKeepsOrderAndCutsLongDatagrams) {
  asio::ip::udp::socket peer(rt->context(), asio::ip::udp::endpoint(
                                                 asio::ip::make_address("127.0.0.1"), 0));
  const auto peer_ep = peer.local_endpoint();
  auto t = run(UdpTransport::connect(rt->executor(), "127.0.0.1:" + std::to_string(peer_ep.port()),
                                     "127.0.0.1"));
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(capture.find("UDP receive buffer: asked 4194304 bytes, granted ",
                         "kivo_client::transport::udp").size(), 1u);

  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < kUdpReceiveBatch * 2 + 5; ++i) sizes.push_back(20 + i * 7 % 300);
  sizes[3] = 1600;   // longer than the buffer
  sizes[40] = 0;     // nothing
  sizes[41] = 1500;  // exactly the buffer
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    Bytes d(sizes[i], static_cast<std::uint8_t>(i));
    peer.send_to(asio::buffer(d), (*t)->local_endpoint());
  }
  std::array<std::uint8_t, fr::kFrameBufferSize> buf{};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    auto got = run((*t)->receive(buf));
    ASSERT_TRUE(got) << i;
    ASSERT_EQ(*got, std::min<std::size_t>(sizes[i], buf.size())) << i;
    if (*got != 0) {
      EXPECT_EQ(buf[*got - 1], static_cast<std::uint8_t>(i)) << i;
    }
  }
}

// An address literal is used as it stands; a host name or a shortened form
// goes through the resolver; both reach the same peer, and neither reaches
// a peer of the other family than the bound socket.
TEST_F(TransportTest, UdpConnectByLiteralOrName) {
  asio::ip::udp::socket peer(rt->context(), asio::ip::udp::endpoint(
                                                 asio::ip::make_address("127.0.0.1"), 0));
  const std::string port = std::to_string(peer.local_endpoint().port());
  const timeval limit{10, 0};  // a datagram that never comes fails the case, not the run
  ASSERT_EQ(::setsockopt(peer.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  struct Case {
    std::string remote;
    bool reaches;
  };
  const Case cases[] = {{"127.0.0.1:" + port, true},
                        {"localhost:" + port, true},
                        {"127.1:" + port, true},
                        {"[::1]:" + port, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    auto t = run(UdpTransport::connect(rt->executor(), c.remote, "127.0.0.1"));
    if (!c.reaches) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().text(), "could not resolve to any address");
      continue;
    }
    ASSERT_TRUE(t) << t.error().message();
    const Bytes frame(12, 0x33);
    ASSERT_TRUE(run((*t)->send(frame)));
    std::array<std::uint8_t, 64> buf{};
    asio::ip::udp::endpoint from;
    std::error_code ec;
    EXPECT_EQ(peer.receive_from(asio::buffer(buf), from, 0, ec), frame.size()) << ec.message();
    EXPECT_EQ(from, (*t)->local_endpoint());
  }
}

// Sends go out without the reactor; a peer that refused an earlier datagram
// shows on a later send as an I/O error, after which the link sends again.
TEST_F(TransportTest, UdpSendReportsRefusedPeerAndRecovers) {
  std::uint16_t port = 0;
  {
    asio::ip::udp::socket gone(rt->context(), asio::ip::udp::endpoint(
                                                  asio::ip::make_address("127.0.0.1"), 0));
    port = gone.local_endpoint().port();
  }
  auto t = run(UdpTransport::connect(rt->executor(), "127.0.0.1:" + std::to_string(port),
                                     "127.0.0.1"));
  ASSERT_TRUE(t) << t.error().message();
  const Bytes frame(40, 0x5A);
  std::optional<TransportError> refused;
  ASSERT_TRUE(kivo::testing::eventually([&] {
    auto sent = run((*t)->send(frame));
    if (!sent) refused = sent.error();
    return refused.has_value();
  }));
  EXPECT_EQ(refused->kind(), TransportError::Kind::Io);
  EXPECT_EQ(refused->text(),
            std::error_code(ECONNREFUSED, std::system_category()).message());
  EXPECT_TRUE(run((*t)->send(frame)));
}

TEST_F(TransportTest, UdpOpenFailures) {
  struct Case {
    std::string remote;
    std::optional<std::string> local;
  };
  const Case cases[] = {{"127.0.0.1", std::nullopt}, {"127.0.0.1:9", "not-an-ip"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    auto m = run(open_udp(*rt, c.remote, c.local, MessageConfig{}));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind(), ClientError::Kind::Transport);
    EXPECT_EQ(m.error().transport_error().kind(), TransportError::Kind::Io);
  }
  auto m = run(open_udp(*rt, "127.0.0.1", std::nullopt, MessageConfig{}));
  EXPECT_EQ(m.error().transport_error().text(), "could not resolve to any address");
}

TEST_F(TransportTest, SerialOpenTalksToDeviceAndSkipsJunk) {
  testing::SimProcess sim({"--pty"});
  ASSERT_TRUE(sim.ok());
  ASSERT_FALSE(sim.pty().empty());
  auto m = run(open_usb(*rt, sim.pty(), MessageConfig{}));
  ASSERT_TRUE(m) << m.error().message();
  expect_discover_answered(*m);
  EXPECT_NE(sim.command(R"({"cmd":"junk","hex":"010203"})").find("true"), std::string::npos);
  expect_discover_answered(*m);
  EXPECT_FALSE(capture.find("Discarding 3 bytes before magic", kUsb).empty());
  // An answer written in two parts, within one receive's window and past it.
  for (const char* pause : {"50", "150"}) {
    SCOPED_TRACE(pause);
    sim.command(std::string(R"({"cmd":"split","at":20,"pause_ms":)") + pause + "}");
    expect_discover_answered(*m);
  }
  EXPECT_GE(capture.find("Waiting for more data: have=20, need=", kUsb).size(), 2u);
  EXPECT_FALSE(capture.find("USB port opened: " + sim.pty() + " (SN: None)", kUsb).empty());

  // The port is ours alone while open.
  auto second = run(open_usb(*rt, sim.pty(), MessageConfig{}));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().transport_error().kind(), TransportError::Kind::Io);
  EXPECT_FALSE(capture.find("Failed to open serial port " + sim.pty() + ": ", kUsb).empty());
  stop(*m);
}

TEST_F(TransportTest, SerialPortGoneStopsTheActorAndFailsWaiters) {
  testing::SimProcess sim({"--pty"});
  ASSERT_TRUE(sim.ok());
  auto m = run(open_usb(*rt, sim.pty(), MessageConfig{}));
  ASSERT_TRUE(m) << m.error().message();
  sim.command(R"({"cmd":"silent","on":true})");
  auto [tx, rx] = base::oneshot::channel<Result<fr::Frame>>();
  rt->spawn([](MessageManager mm, base::oneshot::Sender<Result<fr::Frame>> out)
                -> asio::awaitable<void> {
    auto req = fr::request::build_discover(0, 0);
    (void)out.send(co_await mm.request(*req));
  }(*m, std::move(tx)));
  // Close the port only once the request is out and waiting.
  (void)kivo::testing::eventually([&] {
    return sim.command(R"({"cmd":"state"})").find(R"("rx_0x00")") != std::string::npos;
  });
  sim.command(R"({"cmd":"pty_close"})");
  auto r = rx.recv_blocking(20s);
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().kind(), ClientError::Kind::Transport) << r->error().message();
  EXPECT_TRUE(m->actor_task().join(10s));
}

/// A pty pair of our own, so the test writes the device's bytes itself.
class Pty {
 public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) {
      char name[128];
      if (::ptsname_r(master_, name, sizeof name) == 0) slave_ = name;
    }
  }
  ~Pty() {
    if (master_ >= 0) ::close(master_);
  }
  const std::string& slave() const { return slave_; }
  void write(const Bytes& b) const { ASSERT_EQ(::write(master_, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
  Bytes read(std::size_t n) const {
    Bytes out(n);
    std::size_t got = 0;
    while (got < n) {
      auto r = ::read(master_, out.data() + got, n - got);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }

 private:
  int master_ = -1;
  std::string slave_;
};

TEST_F(TransportTest, SerialReceiveKeepsPartialFramesAcrossCalls) {
  Pty pty;
  ASSERT_FALSE(pty.slave().empty());
  auto t = UsbTransport::connect(rt->executor(), pty.slave());
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ((*t)->link_info().transport_type, TransportType::Usb);
  EXPECT_EQ((*t)->link_info().address, pty.slave());
  auto& port = **t;
  std::array<std::uint8_t, 1500> buf{};

  // Nothing at all: the receive gives up with 0 and no error.
  auto idle = run(port.receive(buf));
  ASSERT_TRUE(idle);
  EXPECT_EQ(*idle, 0u);

  // First half, a receive that ends without a frame, then the rest.
  const Bytes a = make_frame(0x21, 3, 4, {0, 0, 1, 9, 9, 9});
  const Bytes b = make_frame(0x23, 3, 5);
  pty.write(Bytes(a.begin(), a.begin() + 11));
  auto none = run(port.receive(buf));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  // A receive abandoned at its wait loses nothing either.
  (void)run(base::with_timeout(port.receive(buf), 1ms));
  pty.write(cat({Bytes(a.begin() + 11, a.end()), b}));
  auto first = run(port.receive(buf));
  ASSERT_TRUE(first);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*first)), a);
  auto second = run(port.receive(buf));
  ASSERT_TRUE(second);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*second)), b);

  // A short buffer gets the frame's head only.
  pty.write(a);
  std::array<std::uint8_t, 8> small{};
  auto cut = run(port.receive(small));
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, small.size());
  EXPECT_EQ(Bytes(small.begin(), small.end()), Bytes(a.begin(), a.begin() + 8));

  // Sends arrive whole, also after close.
  EXPECT_TRUE(run(port.close()));
  EXPECT_TRUE(run(port.send(b)));
  EXPECT_EQ(pty.read(b.size()), b);
}

}  // namespace
}  // namespace kivo::client
