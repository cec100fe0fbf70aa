#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/testing/support.hpp"
#include "client/device/device.hpp"
#include "client/device/tests/sim_device.hpp"
#include "client/message/open.hpp"
#include "client/transport/udp.hpp"
#include "client/transport/usb.hpp"
#include "core/frame/messages.hpp"

namespace kivo::client {
namespace {

using testing::SimDevice;
using testing::payload_of;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
namespace msg = core::frame::msg;

constexpr std::string_view kDevice = "kivo_client::device";

ConnectOptions quick(std::uint16_t heartbeat_ms = 200) {
  ConnectOptions o;
  o.timeout_ms = 400;
  o.heartbeat_interval_ms = heartbeat_ms;
  o.auto_time_sync_interval.reset();
  return o;
}

/// A device around a fresh link, probed or not, without a session.
std::unique_ptr<ClientDevice> open_link(const std::string& address, ConnectOptions o,
                                        bool pty = false) {
  auto rt = DeviceRuntime::choose();
  if (!rt) return nullptr;
  base::Runtime& on = *rt->get();
  auto mm = pty ? rt->run_blocking(open_usb(on, address, message_config(o)))
                : rt->run_blocking(open_udp(on, address, std::nullopt, message_config(o)));
  if (!mm) return nullptr;
  return ClientDevice::assemble(std::move(*rt), std::move(*mm),
                                {address, std::nullopt, pty ? TransportType::Usb : TransportType::Udp},
                                o);
}

using kivo::testing::eventually;

std::string text(const ClientError& e) { return e.message(); }

/// Disconnect reasons as the heartbeat reports them.
struct Reasons {
  std::mutex mutex;
  std::vector<DisconnectReason> seen;
  DisconnectCallback callback() {
    return [this](DisconnectReason r) {
      std::lock_guard lock(mutex);
      seen.push_back(r);
    };
  }
  std::vector<DisconnectReason> get() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

// --- probe and requests --------------------------------------------------------

TEST(DeviceProbe, FillsInfoOverUdpAndPty) {
  SimDevice sim({"--pty"});
  ASSERT_TRUE(sim.ok());
  for (bool pty : {false, true}) {
    SCOPED_TRACE(pty ? "pty" : "udp");
    log::ScopedCapture cap("info");
    auto dev = open_link(pty ? sim.pty() : sim.address(), quick(), pty);
    ASSERT_TRUE(dev);
    ASSERT_TRUE(dev->discover_probe().has_value());
    auto info = dev->info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->serial_number, "SES-0001");
    EXPECT_EQ(info->firmware_version, "2.5.9");
    EXPECT_EQ(info->protocol, "kivo-proto");
    EXPECT_EQ(info->device_type, 254);
    EXPECT_EQ(dev->link_state().state, ConnectionState::Discovered);
    EXPECT_FALSE(dev->session_id());
    EXPECT_FALSE(dev->is_connected());
    if (pty) {
      EXPECT_FALSE(info->ip_address);
      EXPECT_EQ(cap.find("Discovered device: SES-0001 (USB, FW: 2.5.9)", kDevice).size(), 1u);
    } else {
      EXPECT_EQ(info->ip_address, "127.0.0.1");
      EXPECT_EQ(info->port, sim.proc().port());
      EXPECT_EQ(cap.find(fmt::format("Discovered device: SES-0001 (IP: 127.0.0.1:{}, FW: 2.5.9)",
                                     sim.proc().port()),
                         kDevice)
                    .size(),
                1u);
    }
  }
}

TEST(DeviceRequests, RefusedWithoutSessionAndNothingSent) {
  SimDevice sim;
  ASSERT_TRUE(sim.ok());
  auto dev = open_link(sim.address(), quick());
  ASSERT_TRUE(dev);
  const Bytes value = {1};
  for (bool probed : {false, true}) {
    if (probed) {
      ASSERT_TRUE(dev->discover_probe().has_value());
    }
    auto got = dev->get_raw(4, 1);
    auto set = dev->set_raw(4, 1, value);
    ASSERT_FALSE(got);
    ASSERT_FALSE(set);
    EXPECT_EQ(text(got.error()), "Session error: Session not established");
    EXPECT_EQ(text(set.error()), "Session error: Session not established");
    EXPECT_EQ(text(dev->sync_time().error()), "Disconnected");
    EXPECT_FALSE(dev->open_publish_stream(8, 1, "cmd"));
  }
  // The probe was answered, so anything sent before it was seen.
  EXPECT_EQ(sim.received(msg::kGet), 0);
  EXPECT_EQ(sim.received(msg::kSet), 0);
  EXPECT_EQ(sim.received(msg::kTimeSync), 0);
}

class ConnectedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.ok());
    auto dev = ClientDevice::connect_udp(sim_.address(), quick(1000));
    ASSERT_TRUE(dev) << dev.error().message();
    dev_ = std::move(*dev);
  }
  SimDevice sim_;
  std::unique_ptr<ClientDevice> dev_;
};

TEST_F(ConnectedTest, GetAndSetSendTheirLayouts) {
  auto value = dev_->get_raw(0x0105, 3);
  ASSERT_TRUE(value) << value.error().message();
  EXPECT_EQ(*value, (Bytes{0x01, 0x02}));
  auto get = sim_.captured(msg::kGet);
  ASSERT_EQ(get.size(), 1u);
  EXPECT_EQ(payload_of(get[0]), (Bytes{0x01, 0x00, 0x85, 0x02}));
  EXPECT_EQ(testing::header_tail_of(get[0]), (Bytes{0x00, 0x00, 0x03, 0x00}));
  EXPECT_EQ(get[0]["session_id"], *dev_->session_id());

  ASSERT_TRUE(dev_->set_raw(0x0105, 3, Bytes{0xAA, 0xBB}));
  auto set = sim_.captured(msg::kSet);
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(payload_of(set[0]), (Bytes{0x01, 0x00, 0x00, 0x05, 0x01, 0xAA, 0xBB}));
  EXPECT_EQ(*dev_->get_raw(0x0105, 3), (Bytes{0xAA, 0xBB}));
}

// A blocking caller's request may leave ahead of commands still queued to
// the link's actor, but a caller waits for each reply before it sends again:
// a SET and then a GET of the same resource from one thread reach the device
// in that order and the GET sees the SET, however busy other threads keep
// the link.
TEST_F(ConnectedTest, ASetThenAGetFromOneThreadSeesTheSet) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int t = 0; t < 3; ++t) {
    busy.emplace_back([&] {
      while (!stop) (void)dev_->get_raw(0x0105, 3);
    });
  }
  for (int i = 0; i < 100; ++i) {
    const Bytes value{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(0xFF - i)};
    ASSERT_TRUE(dev_->set_raw(0x0105, 3, value)) << i;
    auto got = dev_->get_raw(0x0105, 3);
    ASSERT_TRUE(got) << i << ": " << got.error().message();
    EXPECT_EQ(*got, value) << i;
  }
  stop = true;
  for (auto& t : busy) t.join();
}

TEST(DeviceRetries, OneLostOrDamagedReplyRecoversWithinTheDefaultTimeout) {
  // The timeout applications get by default: a resend every 1000 ms would
  // only go out after the caller gave up.
  ConnectOptions o = quick(5000);
  o.timeout_ms = 1000;
  EXPECT_EQ(message_config(o).retry_policy.timeout_for(0), 250u);
  EXPECT_EQ(message_config(quick()).retry_policy.timeout_for(0), 100u);
  ConnectOptions roomy = quick();
  roomy.timeout_ms = 3500;
  EXPECT_EQ(message_config(roomy).retry_policy.timeout_for(0), 1000u);

  SimDevice sim;
  ASSERT_TRUE(sim.ok());
  auto dev = ClientDevice::connect_udp(sim.address(), o);
  ASSERT_TRUE(dev) << dev.error().message();
  for (const char* fault : {R"({"cmd":"drop","count":1,"types":["0x21"]})",
                            R"({"cmd":"corrupt","count":1,"types":["0x21"]})"}) {
    SCOPED_TRACE(fault);
    log::ScopedCapture cap("debug");
    ASSERT_TRUE(sim.command(fault)["ok"].get<bool>());
    auto value = (*dev)->get_raw(0x0105, 3);
    ASSERT_TRUE(value) << value.error().message();
    EXPECT_EQ(*value, (Bytes{0x01, 0x02}));
    // At least one: on a loaded machine the resend's answer may be late too.
    EXPECT_GE(cap.find("Retrying request: session_id=", "kivo_client::message::actor").size(), 1u);
  }
}

TEST_F(ConnectedTest, StreamHooks) {
  EXPECT_TRUE(dev_->stream_handle());
  EXPECT_TRUE(dev_->cancel_sender());
  auto id = dev_->open_publish_stream(8, 1, "cmd");
  ASSERT_TRUE(id) << id.error().message();
  auto refused = dev_->open_publish_stream(4, 1, "rate");  // no publish access
  ASSERT_FALSE(refused);
  EXPECT_NE(text(refused.error()).find("status_code=4"), std::string::npos) << text(refused.error());
  auto sub = dev_->subscribe_stream("count", 6, 1);
  ASSERT_TRUE(sub) << sub.error().message();
  EXPECT_NE(sub->first, *id);
}

TEST_F(ConnectedTest, SetSizeLimits) {
  struct Case {
    std::size_t size;
    bool sent;
    const char* error;  // prefix of the refusal, null when accepted
  };
  const Case cases[] = {
      {1475, true, nullptr},
      {1476, false, "Protocol error: Encode failed"},
      {1495, false, "Protocol error: Encode failed"},
      {1496, false, "Protocol error: Payload serialize error"},
      {2044, false, "Protocol error: Payload serialize error"},
  };
  int sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto r = dev_->set_raw(0x0105, 3, Bytes(c.size, 0x5A));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(text(r.error()).starts_with(c.error)) << r.error().message();
    } else {
      EXPECT_TRUE(r) << r.error().message();
    }
    sent += c.sent;
  }
  ASSERT_TRUE(dev_->get_raw(4, 1));  // answered: every earlier SET was seen
  EXPECT_EQ(sim_.received(msg::kSet), sent);
}

TEST_F(ConnectedTest, DeviceStatusAndWrongResponseTexts) {
  struct Case {
    const char* knob;
    const char* undo;
    const char* get_text;
  };
  const Case cases[] = {
      {R"({"cmd":"status","type":32,"status":4})", R"({"cmd":"status","type":32,"status":null})",
       "Protocol error: Device returned error: Access denied (0x0004)"},
      {R"({"cmd":"status","type":32,"status":300})", R"({"cmd":"status","type":32,"status":null})",
       "Protocol error: Device returned error: Internal error (0x0001)"},
      {R"({"cmd":"reply_type","type":32,"reply":35})",
       R"({"cmd":"reply_type","type":32,"reply":null})",
       "Protocol error: Unexpected response type: expected 33, got 35"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.knob);
    ASSERT_TRUE(sim_.command(c.knob)["ok"].get<bool>());
    auto r = dev_->get_raw(4, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(text(r.error()), c.get_text);
    ASSERT_TRUE(sim_.command(c.undo)["ok"].get<bool>());
  }
  EXPECT_TRUE(dev_->get_raw(4, 1));
}

TEST(DeviceConnect, SilentDiscoverTimesOutWithoutHello) {
  SimDevice sim({"--set", R"({"cmd":"silent","on":true})"});
  ASSERT_TRUE(sim.ok());
  auto dev = ClientDevice::connect_udp(sim.address(), std::nullopt, quick());
  ASSERT_FALSE(dev);
  EXPECT_EQ(text(dev.error()),
            "Connection timeout - please check: 1) Device IP is reachable (same subnet) 2) Device "
            "static IP configuration 3) Firewall settings 4) The request time-out: no answer "
            "came within 400 ms (ConnectOptions.timeout_ms)");
  EXPECT_EQ(sim.received(msg::kDiscover), 1);
  EXPECT_EQ(sim.received(msg::kHello), 0);
}

// --- HELLO ----------------------------------------------------------------------

TEST(DeviceHello, RefusedAnswers) {
  struct Case {
    const char* knob;
    const char* error;
    const char* warn;  // null: none expected
  };
  const Case cases[] = {
      {R"({"cmd":"hello","version":16})",
       "Protocol error: Incompatible protocol version: device=0x10, sdk=0x01",
       "HELLO response rejected: incompatible protocol version, device=0x10 (major=1), sdk=0x01 "
       "(major=0)"},
      {R"({"cmd":"hello","version":17})",
       "Protocol error: Incompatible protocol version: device=0x11, sdk=0x01", nullptr},
      {R"({"cmd":"hello","last_u64":null})", "Protocol error: Payload deserialize error", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.knob);
    SimDevice sim({"--set", c.knob});
    ASSERT_TRUE(sim.ok());
    log::ScopedCapture cap("warn");
    auto dev = open_link(sim.address(), quick());
    ASSERT_TRUE(dev && dev->discover_probe());
    auto r = dev->hello();
    ASSERT_FALSE(r);
    EXPECT_EQ(text(r.error()), c.error);
    if (c.warn) {
      EXPECT_EQ(cap.find(c.warn, kDevice).size(), 1u);
    }
    EXPECT_FALSE(dev->is_connected());
    EXPECT_EQ(sim.received(msg::kTimeSync), 0);
  }
}

TEST(DeviceHello, AcceptedMinorVersionAndSecondHelloSendsNothing) {
  SimDevice sim({"--set", R"({"cmd":"hello","version":5,"heartbeat_interval_ms":150})"});
  ASSERT_TRUE(sim.ok());
  log::ScopedCapture cap("info");
  auto dev = open_link(sim.address(), quick(1000));
  ASSERT_TRUE(dev && dev->discover_probe());
  ASSERT_TRUE(dev->hello());
  EXPECT_TRUE(dev->is_connected());
  const LinkState link = dev->link_state();
  EXPECT_EQ(link.heartbeat_interval_ms, 150);  // the device's period wins
  EXPECT_NE(link.connected_at_ms, 0u);
  EXPECT_EQ(dev->session_id(), link.session_id);
  EXPECT_EQ(cap.find("Auto time-sync disabled by ConnectOptions (auto_time_sync_interval = None)",
                     kDevice)
                .size(),
            1u);
  ASSERT_TRUE(dev->hello());
  ASSERT_TRUE(dev->get_raw(4, 1));
  EXPECT_EQ(sim.received(msg::kHello), 1);
  EXPECT_EQ(sim.received(msg::kTimeSync), 1);
  // The heartbeat runs although the automatic time sync does not.
  EXPECT_TRUE(eventually([&] { return sim.received(msg::kHeartbeat) >= 2; }));
}

TEST(DeviceHello, NewDisconnectCallbackRestartsOnlyARunningHeartbeat) {
  SimDevice sim({"--set", R"({"cmd":"hello","heartbeat_interval_ms":60000})"});
  ASSERT_TRUE(sim.ok());
  auto dev = ClientDevice::connect_udp(sim.address(), std::nullopt, quick());
  ASSERT_TRUE(dev) << dev.error().message();
  // A 60 s period: a second heartbeat can only come from a restart.
  ASSERT_TRUE(eventually([&] { return sim.received(msg::kHeartbeat) == 1; }));
  Reasons reasons;
  (*dev)->set_disconnect_callback(reasons.callback());
  ASSERT_TRUE(eventually([&] { return sim.received(msg::kHeartbeat) == 2; }));
  ASSERT_TRUE((*dev)->close_session());
  (*dev)->set_disconnect_callback(reasons.callback());
  auto probe = open_link(sim.address(), quick());
  ASSERT_TRUE(probe && probe->discover_probe());
  EXPECT_EQ(sim.received(msg::kHeartbeat), 2);
  EXPECT_TRUE(reasons.get().empty());
}

TEST(DeviceHello, ZeroPeriodFromTheDeviceKeepsOurs) {
  SimDevice sim({"--set", R"({"cmd":"hello","heartbeat_interval_ms":0})"});
  ASSERT_TRUE(sim.ok());
  auto dev = ClientDevice::connect_udp(sim.address(), std::nullopt, quick(60000));
  ASSERT_TRUE(dev) << dev.error().message();
  EXPECT_EQ((*dev)->link_state().heartbeat_interval_ms, 0);
  ASSERT_TRUE(eventually([&] { return sim.received(msg::kHeartbeat) == 1; }));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE((*dev)->get_raw(4, 1));
  EXPECT_EQ(sim.received(msg::kHeartbeat), 1);
}

TEST(DeviceHello, FailedFirstSyncClosesTheSessionOnTheDevice) {
  SimDevice sim({"--set", R"({"cmd":"status","type":12,"status":5})"});
  ASSERT_TRUE(sim.ok());
  auto dev = ClientDevice::connect_udp(sim.address(), std::nullopt, quick());
  ASSERT_FALSE(dev);
  EXPECT_EQ(text(dev.error()), "Protocol error: Device returned error: Timeout (0x0005)");
  EXPECT_EQ(sim.received(msg::kSessionClose), 1);
  EXPECT_TRUE(sim.command(R"({"cmd":"state"})")["sessions"].empty());
  EXPECT_EQ(sim.received(msg::kHeartbeat), 0);
}

// --- heartbeat ------------------------------------------------------------------

struct HeartbeatFixture {
  explicit HeartbeatFixture(const char* knob, std::uint8_t count = 3,
                            std::uint16_t period_ms = 100)
      : sim({"--set", knob}) {
    ConnectOptions o = quick(period_ms);
    o.session_timeout_count = count;
    dev = open_link(sim.address(), o);
    // Stored before HELLO, so the heartbeat is started once.
    if (dev) dev->set_disconnect_callback(reasons.callback());
    if (!dev || !dev->discover_probe() || !dev->hello()) dev.reset();
  }
  SimDevice sim;
  Reasons reasons;
  std::unique_ptr<ClientDevice> dev;
};

TEST(Heartbeat, SilentDeviceIsGivenUpOnce) {
  log::ScopedCapture cap("warn");
  HeartbeatFixture f(R"({"cmd":"heartbeat","silent":true})");
  ASSERT_TRUE(f.dev);
  ASSERT_TRUE(eventually([&] { return !f.reasons.get().empty(); }));
  EXPECT_EQ(f.reasons.get(), std::vector{DisconnectReason::HeartbeatTimeout});
  EXPECT_FALSE(f.dev->is_connected());
  EXPECT_EQ(f.dev->link_state().state, ConnectionState::Idle);
  EXPECT_FALSE(f.dev->session_id());
  EXPECT_EQ(cap.find("Heartbeat timeout (3/3)", kDevice).size(), 1u);
  EXPECT_EQ(cap.find("Heartbeat timeout: 3 consecutive failures, disconnecting device", kDevice)
                .size(),
            1u);
  EXPECT_EQ(f.reasons.get().size(), 1u);
}

TEST(Heartbeat, OneAnswerBetweenMissesResetsTheCount) {
  log::ScopedCapture cap("warn");
  // 300 ms: an answered heartbeat must never count as a miss on a busy host.
  HeartbeatFixture f(R"({"cmd":"heartbeat","drop_nth":[1,2,4,5,7,8]})", 3, 300);
  ASSERT_TRUE(f.dev);
  ASSERT_TRUE(eventually([&] { return f.sim.received(msg::kHeartbeat) >= 10; }));
  EXPECT_TRUE(f.dev->is_connected());
  EXPECT_TRUE(f.reasons.get().empty());
  EXPECT_EQ(cap.find("Heartbeat timeout (2/3)", kDevice).size(), 3u);
  EXPECT_TRUE(cap.find("Heartbeat timeout (3/3)", kDevice).empty());
}

TEST(Heartbeat, RejectedStatuses) {
  struct Case {
    int status;
    DisconnectReason reason;
    const char* rejected;
    int min_heartbeats;  // cycles before the device is given up
  };
  const Case cases[] = {
      {7, DisconnectReason::SessionInvalid, "Heartbeat rejected: status=Session expired (0x0007)", 1},
      {17, DisconnectReason::SessionInvalid, "Heartbeat rejected: status=Session not found (0x0011)",
       1},
      {18, DisconnectReason::SessionInvalid, "Heartbeat rejected: status=Invalid session (0x0012)",
       1},
      {5, DisconnectReason::HeartbeatTimeout, "Heartbeat rejected: status=Timeout (0x0005)", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    log::ScopedCapture cap("warn");
    const std::string knob = fmt::format(R"({{"cmd":"heartbeat","status":{}}})", c.status);
    // 300 ms: an answered heartbeat must never count as a miss on a busy host.
    HeartbeatFixture f(knob.c_str(), 3, 300);
    ASSERT_TRUE(f.dev);
    ASSERT_TRUE(eventually([&] { return !f.reasons.get().empty(); }));
    EXPECT_EQ(f.reasons.get(), std::vector{c.reason});
    EXPECT_EQ(cap.find(c.rejected, kDevice).size(), static_cast<std::size_t>(c.min_heartbeats));
    EXPECT_EQ(f.sim.received(msg::kHeartbeat), c.min_heartbeats);
    EXPECT_FALSE(f.dev->is_connected());
  }
}

TEST(Heartbeat, NewMissLimitResetsTheCount) {
  log::ScopedCapture cap("info");
  HeartbeatFixture f(R"({"cmd":"heartbeat","silent":true})", 200);
  ASSERT_TRUE(f.dev);
  ASSERT_TRUE(eventually([&] { return !cap.find("Heartbeat timeout (2/200)", kDevice).empty(); }));
  f.dev->set_session_timeout_count(3);
  EXPECT_EQ(f.dev->session_timeout_count(), 3u);
  ASSERT_TRUE(eventually([&] { return !f.reasons.get().empty(); }));
  // After the one reset, three further misses end the session.
  auto records = cap.records();
  auto reset = std::find_if(records.begin(), records.end(), [](const auto& r) {
    return r.message.starts_with("Heartbeat failures reset by set_session_timeout_count");
  });
  ASSERT_NE(reset, records.end());
  std::vector<std::string> after;
  for (auto it = reset + 1; it != records.end(); ++it) {
    if (it->message.starts_with("Heartbeat timeout (")) after.push_back(it->message);
    EXPECT_FALSE(it->message.starts_with("Heartbeat failures reset")) << it->message;
  }
  EXPECT_EQ(after, (std::vector<std::string>{"Heartbeat timeout (1/3)", "Heartbeat timeout (2/3)",
                                             "Heartbeat timeout (3/3)"}));
}

TEST(Heartbeat, FailingSendsStillTakeAnIntervalEach) {
  log::ScopedCapture cap("warn");
  HeartbeatFixture f(R"({"cmd":"ping"})", 3, 100);
  ASSERT_TRUE(f.dev);
  // With the link's actor gone every heartbeat fails at once.
  const auto start = std::chrono::steady_clock::now();
  auto stop = [](MessageManager m) -> asio::awaitable<Result<void>> {
    co_return co_await m.shutdown();
  };
  ASSERT_TRUE(f.dev->run_blocking(stop(f.dev->messages())));
  ASSERT_TRUE(eventually([&] { return !f.reasons.get().empty(); }));
  // Three failed cycles, the first two waiting out their interval. A request
  // in flight when the link went began its cycle before `start`, so only the
  // second cycle's whole interval is sure to fall after it; a burst of
  // failures would end within a few milliseconds.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_EQ(f.reasons.get(), std::vector{DisconnectReason::HeartbeatTimeout});
  const auto failed = cap.find("Heartbeat failed (", kDevice);
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_TRUE(failed[0].message.starts_with("Heartbeat failed (1/3): error=")) << failed[0].message;
}

// --- time sync ------------------------------------------------------------------

TEST(TimeSync, SkewedDeviceIsCorrectedAndStaysCorrected) {
  SimDevice sim(
      {"--set", R"({"cmd":"time","skew_us":1000000,"delay_in_ms":2,"delay_out_ms":2})"});
  ASSERT_TRUE(sim.ok());
  auto dev = ClientDevice::connect_udp(sim.address(), std::nullopt, quick(1000));
  ASSERT_TRUE(dev) << dev.error().message();
  auto& d = **dev;
  const std::int64_t first = d.clock_offset_us();
  for (int round = 0; round < 2; ++round) {
    auto r = d.sync_time();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_GE(r->round_trip_us, 4000);
    EXPECT_LE(std::abs(r->offset_us + 1000000), r->round_trip_us) << r->offset_us;
    EXPECT_EQ(r->offset_us, d.clock_offset_us());
    EXPECT_EQ(sim.command(R"({"cmd":"state"})")["offset_us"], r->offset_us);
  }
  EXPECT_LE(std::abs(first + 1000000), 100000);
}

TEST(TimeSync, RefusedAnswersSendNoOffset) {
  const char* knobs[] = {R"({"cmd":"reply_type","type":12,"reply":33})",
                         R"({"cmd":"status","type":12,"status":4})"};
  const char* undo[] = {R"({"cmd":"reply_type","type":12,"reply":null})",
                        R"({"cmd":"status","type":12,"status":null})"};
  const char* texts[] = {"Protocol error: Unexpected response type: expected 13, got 33",
                         "Protocol error: Device returned error: Access denied (0x0004)"};
  SimDevice sim({"--set", R"({"cmd":"time","skew_us":5000})"});
  ASSERT_TRUE(sim.ok());
  auto dev = ClientDevice::connect_udp(sim.address(), std::nullopt, quick(1000));
  ASSERT_TRUE(dev) << dev.error().message();
  const std::int64_t kept = (*dev)->clock_offset_us();
  const int offsets = sim.received(msg::kTimeOffset);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(knobs[i]);
    ASSERT_TRUE(sim.command(knobs[i])["ok"].get<bool>());
    auto r = (*dev)->sync_time();
    ASSERT_FALSE(r);
    EXPECT_EQ(text(r.error()), texts[i]);
    EXPECT_EQ((*dev)->clock_offset_us(), kept);
    ASSERT_TRUE(sim.command(undo[i])["ok"].get<bool>());
  }
  ASSERT_TRUE((*dev)->get_raw(4, 1));
  EXPECT_EQ(sim.received(msg::kTimeOffset), offsets);
}

TEST(TimeSync, AutoTaskSkipsAClosedSession) {
  SimDevice sim({"--set", R"({"cmd":"heartbeat","silent":true})"});
  ASSERT_TRUE(sim.ok());
  log::ScopedCapture cap("debug");
  ConnectOptions o = quick(100);
  o.session_timeout_count = 1;
  o.auto_time_sync_interval = 100ms;
  auto dev = ClientDevice::connect_udp(sim.address(), std::nullopt, o);
  ASSERT_TRUE(dev) << dev.error().message();
  // Counted once the task skips: a query sent before the session closed has
  // had a period to reach the device by then.
  auto skips = [&] { return cap.find("auto sync skipped: session closed", kDevice).size(); };
  ASSERT_TRUE(eventually([&] { return !(*dev)->is_connected() && skips() >= 1; }));
  const int queries = sim.received(msg::kTimeSync);
  ASSERT_TRUE(eventually([&] { return skips() >= 3; }));
  EXPECT_EQ(sim.received(msg::kTimeSync), queries);
}

TEST(TimeSync, ManualAndAutoExchangesNeverInterleave) {
  SimDevice sim({"--set", R"({"cmd":"time","delay_in_ms":3,"delay_out_ms":3})"});
  ASSERT_TRUE(sim.ok());
  ConnectOptions o = quick(1000);
  o.auto_time_sync_interval = 100ms;
  auto dev = ClientDevice::connect_udp(sim.address(), std::nullopt, o);
  ASSERT_TRUE(dev) << dev.error().message();
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 8; ++i) EXPECT_TRUE((*dev)->sync_time());
    });
  }
  for (auto& t : callers) t.join();
  (*dev)->stop_auto_time_sync();
  auto queries = sim.captured(msg::kTimeSync);
  auto offsets = sim.captured(msg::kTimeOffset);
  std::vector<std::pair<double, int>> order;
  for (auto& q : queries) order.emplace_back(q["t"].get<double>(), 0);
  for (auto& s : offsets) order.emplace_back(s["t"].get<double>(), 1);
  std::sort(order.begin(), order.end());
  ASSERT_GE(order.size(), 2u * 25);
  for (std::size_t i = 0; i + 1 < order.size(); i += 2) {
    EXPECT_EQ(order[i].second, 0) << i;
    EXPECT_EQ(order[i + 1].second, 1) << i;
  }
}

// --- session close --------------------------------------------------------------

TEST(SessionClose, ConnectedClosesStreamsThenTheSession) {
  SimDevice sim;
  ASSERT_TRUE(sim.ok());
  auto dev = ClientDevice::connect_udp(sim.address(), std::nullopt, quick(1000));
  ASSERT_TRUE(dev) << dev.error().message();
  auto sub = (*dev)->subscribe_stream("count", 6, 1);
  ASSERT_TRUE(sub) << sub.error().message();
  const auto session = *(*dev)->session_id();
  ASSERT_TRUE((*dev)->close_session());
  EXPECT_EQ((*dev)->link_state(), LinkState{});
  EXPECT_FALSE((*dev)->is_connected());
  auto cancels = sim.captured(msg::kStreamCancel);
  auto closes = sim.captured(msg::kSessionClose);
  ASSERT_EQ(cancels.size(), 1u);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_LT(cancels[0]["t"].get<double>(), closes[0]["t"].get<double>());
  EXPECT_EQ(payload_of(closes[0]), (Bytes{0x01, 0x00}));
  EXPECT_EQ(closes[0]["session_id"], session);
  EXPECT_EQ((*dev)->clock_offset_us(), 0);
}

TEST(SessionClose, IdleSendsNothing) {
  SimDevice sim;
  ASSERT_TRUE(sim.ok());
  auto dev = open_link(sim.address(), quick());
  ASSERT_TRUE(dev && dev->discover_probe());
  ASSERT_TRUE(dev->close_session());
  EXPECT_EQ(dev->link_state(), LinkState{});
  auto probe = open_link(sim.address(), quick());
  ASSERT_TRUE(probe && probe->discover_probe());
  EXPECT_EQ(sim.received(msg::kSessionClose), 0);
}

// --- runtimes -------------------------------------------------------------------

TEST(DeviceRuntimes, BlockingGetFromTheOnlyWorkerOfTheDeviceRuntime) {
  SimDevice sim;
  ASSERT_TRUE(sim.ok());
  auto rt = base::Runtime::multi_thread("one-worker", 1);
  auto run = [&]() -> asio::awaitable<Result<Bytes>> {
    auto dev = ClientDevice::connect_udp(sim.address(), std::nullopt, quick(1000));
    if (!dev) co_return std::unexpected(dev.error());
    EXPECT_FALSE((*dev)->runtime().owns());
    auto value = (*dev)->get_raw(0x0105, 3);
    (void)(*dev)->close_session();
    co_return value;
  };
  auto out = rt->block_on(run());
  ASSERT_TRUE(out);
  ASSERT_TRUE(*out) << out->error().message();
  EXPECT_EQ(**out, (Bytes{0x01, 0x02}));
}

TEST(DeviceRuntimes, RefusedWhereBlockingCannotWork) {
  SimDevice sim;
  ASSERT_TRUE(sim.ok());
  auto owned = ClientDevice::connect_udp(sim.address(), std::nullopt, quick(1000));
  ASSERT_TRUE(owned) << owned.error().message();
  EXPECT_TRUE((*owned)->runtime().owns());
  auto single = base::Runtime::single_thread("single");
  auto on_single = [&]() -> asio::awaitable<Result<Bytes>> { co_return (*owned)->get_raw(4, 1); };
  auto r = single->block_on(on_single());  // from this plain thread: runs on its thread
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(text(r->error()),
            "Sync API not supported in current-thread runtime. Please use async API instead.");

  // A device borrowing a runtime that has since shut down cannot run from a
  // plain thread. (It is released before the runtime object goes.)
  auto rt = base::Runtime::multi_thread("borrowed", 2);
  std::unique_ptr<ClientDevice> borrowed;
  auto make = [&]() -> asio::awaitable<Result<void>> {
    auto dev = ClientDevice::connect_udp(sim.address(), std::nullopt, quick(1000));
    if (!dev) co_return std::unexpected(dev.error());
    borrowed = std::move(*dev);
    co_return Result<void>{};
  };
  auto made = rt->block_on(make());
  ASSERT_TRUE(made && *made);
  EXPECT_TRUE(borrowed->get_raw(4, 1));
  rt->shutdown();
  auto gone = borrowed->get_raw(4, 1);
  ASSERT_FALSE(gone);
  EXPECT_EQ(text(gone.error()), "Protocol error: Runtime not available in non-async context");
  borrowed.reset();
}

TEST(DeviceRuntimes, ReleasedFromItsOwnRuntime) {
  SimDevice sim;
  ASSERT_TRUE(sim.ok());
  auto dev = ClientDevice::connect_udp(sim.address(), std::nullopt, quick(100));
  ASSERT_TRUE(dev) << dev.error().message();
  std::shared_ptr<ClientDevice> shared(std::move(*dev));
  std::promise<void> released;
  auto release = [](std::shared_ptr<ClientDevice> d, std::promise<void>* done) -> asio::awaitable<void> {
    d.reset();  // the last owner: joins its runtime from elsewhere
    done->set_value();
    co_return;
  };
  base::Runtime* own = shared->runtime().get();
  ASSERT_NE(own, nullptr);
  own->spawn(release(std::move(shared), &released));
  EXPECT_EQ(released.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace kivo::client
