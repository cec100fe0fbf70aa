// The network backend against the simulated network device over loopback:
// proxy GET and SET, streams, publishers, time sync and the catalogue.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/async.hpp"
#include "base/channel/oneshot.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/testing/support.hpp"
#include "client/manager/device_manager.hpp"
#include "client/zenoh/backend.hpp"
#include "client/zenoh/capability.hpp"
#include "client/tests/typed_ops.hpp"
#include "client/zenoh/tests/zdev.hpp"

namespace kivo::client {
namespace {

using namespace std::chrono_literals;
using kivo::testing::eventually;
using testing::Zdev;

std::string hex(std::span<const std::uint8_t> b) {
  std::string out;
  for (auto c : b) out += fmt::format("{:02x}", c);
  return out;
}

std::shared_ptr<ZenohBackend> make_backend(SessionHandle session, std::string key,
                                           std::shared_ptr<const Clock> clock = system_clock(),
                                           bool auto_sync = false) {
  return std::make_shared<ZenohBackend>(ZenohBackend::Parts{
      share_runtime(base::Runtime::multi_thread("zb-test", 2)), std::move(key), std::move(session),
      std::make_shared<NetworkClock>(std::move(clock)), auto_sync});
}

/// One zdev and a backend of this process attached to it.
class NetworkBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dev.ok());
    session = testing::client_to(dev.locator());
    ASSERT_TRUE(session);
    backend = make_backend(session, dev.key());
  }

  Zdev dev{"HND_1"};
  SessionHandle session;
  std::shared_ptr<ZenohBackend> backend;
};

TEST_F(NetworkBackendTest, GetAndSetThroughTheDevicesQueryable) {
  ASSERT_TRUE(dev.cmd("res rate 2a00"));
  ASSERT_TRUE(dev.cmd("res empty"));
  auto got = backend->get_blocking("/rate");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(hex(*got), "2a00");
  auto empty = backend->get_blocking("empty");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());

  const std::vector<std::uint8_t> value = {1, 2, 3};
  ASSERT_TRUE(backend->set_blocking("/rate", value));
  EXPECT_EQ(dev.log_lines("set "), std::vector<std::string>{"set rate 010203"});
  EXPECT_EQ(hex(*backend->get_blocking("rate")), "010203");

  // The first reply wins, even when a reply error follows it.
  ASSERT_TRUE(dev.cmd("knob rate several"));
  EXPECT_EQ(hex(*backend->get_blocking("rate")), "010203");
  EXPECT_TRUE(backend->set_blocking("rate", value));

  // A refusal and a silence read as before, but differ in kind.
  using K = ClientError::Kind;
  struct Case {
    const char* knob;
    const char* get;
    const char* set;
    K kind;
  };
  const Case cases[] = {
      {"knob rate error x", "Protocol error: Zenoh query error: Reply error: x",
       "Protocol error: Zenoh query error: SET error: x", K::Protocol},
      {"knob rate errorhex 78ff", "Protocol error: Zenoh query error: Reply error: x\uFFFD",
       "Protocol error: Zenoh query error: SET error: x\uFFFD", K::Protocol},
      {"knob rate silent", "Protocol error: No reply from Zenoh queryable",
       "Protocol error: No reply from Zenoh queryable", K::OperationTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.knob);
    ASSERT_TRUE(dev.cmd(c.knob));
    const auto get = backend->get_blocking("rate").error();
    EXPECT_EQ(get.message(), c.get);
    EXPECT_EQ(get.kind(), c.kind);
    const auto set = backend->set_blocking("rate", value).error();
    EXPECT_EQ(set.message(), c.set);
    EXPECT_EQ(set.kind(), c.kind);
  }
  // No queryable at all for another device.
  auto other = make_backend(session, "NOBODY");
  const auto nobody = other->get_blocking("rate").error();
  EXPECT_EQ(nobody.message(), "Protocol error: No reply from Zenoh queryable");
  EXPECT_EQ(nobody.kind(), K::OperationTimeout);
}

TEST_F(NetworkBackendTest, BlockingCallsFromEveryKindOfThread) {
  ASSERT_TRUE(dev.cmd("res rate 07"));
  auto call = [b = backend]() -> asio::awaitable<std::string> {
    auto r = b->get_blocking("rate");
    co_return r ? hex(*r) : r.error().message();
  };
  auto wait_on = [&](base::Runtime& rt, int tasks) {
    std::vector<base::oneshot::Receiver<std::string>> answers;
    for (int i = 0; i < tasks; ++i) {
      auto [tx, rx] = base::oneshot::channel<std::string>();
      rt.spawn([](auto task, base::oneshot::Sender<std::string> out) -> asio::awaitable<void> {
        (void)out.send(co_await task());
      }(call, std::move(tx)));
      answers.push_back(std::move(rx));
    }
    for (auto& a : answers) EXPECT_EQ(a.recv_blocking(20s), "07");
  };
  auto other = base::Runtime::multi_thread("other", 1);
  wait_on(*other, 3);
  auto single = base::Runtime::single_thread("single");
  wait_on(*single, 1);
  // Both workers of the backend's own runtime block at once.
  wait_on(*backend->runtime(), 2);
}

TEST_F(NetworkBackendTest, AfterCloseNothingIsSent) {
  ASSERT_TRUE(dev.cmd("res rate 07"));
  ASSERT_TRUE(backend->get_blocking("rate"));
  const auto queries = dev.log_lines("query ").size();
  ASSERT_TRUE(backend->disconnect());
  EXPECT_FALSE(backend->is_connected());
  const std::vector<std::uint8_t> value = {1};
  EXPECT_EQ(backend->get_blocking("rate").error().message(), "Disconnected");
  EXPECT_EQ(backend->set_blocking("rate", value).error().message(), "Disconnected");
  EXPECT_EQ(backend->subscribe_path("rate").error().message(), "Disconnected");
  EXPECT_EQ(backend->sync_time_blocking().error().message(), "Disconnected");
  EXPECT_EQ(dev.log_lines("query ").size(), queries);
  // The session was the backend's own: closed, so the device lost it.
  EXPECT_TRUE(eventually([&] { return dev.peers() == 0; }));
}

TEST_F(NetworkBackendTest, TheLastHolderMayBeATask) {
  auto other = base::Runtime::multi_thread("other", 1);
  for (bool own : {false, true}) {
    SCOPED_TRACE(own ? "a task of its own runtime" : "a task of another runtime");
    auto doomed = make_backend(session, dev.key());
    base::Runtime& on = own ? *doomed->runtime() : *other;
    auto [tx, rx] = base::oneshot::channel<bool>();
    on.spawn([](std::shared_ptr<ZenohBackend> last,
                base::oneshot::Sender<bool> done) -> asio::awaitable<void> {
      last.reset();  // neither waits for nor joins a runtime here
      (void)done.send(true);
      co_return;
    }(std::move(doomed), std::move(tx)));
    EXPECT_TRUE(rx.recv_blocking(10s));
  }
}

/// Holds the next threads that reach a chosen sync point until released.
class Gate {
 public:
  explicit Gate(StreamSyncPoint at) : at_(at) {}
  void operator()(StreamSyncPoint point, std::string_view) {
    if (point != at_) return;
    std::unique_lock lock(mutex_);
    if (to_hold_ == 0) return;
    --to_hold_;
    ++arrived_;
    cv_.wait(lock, [&] { return released_; });
  }
  /// Holds the next `count` arrivals.
  void arm(int count) {
    std::lock_guard lock(mutex_);
    to_hold_ = count;
    arrived_ = 0;
    released_ = false;
  }
  int arrived() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    to_hold_ = 0;
    cv_.notify_all();
  }

 private:
  StreamSyncPoint at_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int to_hold_ = 0;
  int arrived_ = 0;
  bool released_ = false;
};

std::string next_hex(stream::StreamReceiver& rx) {
  auto item = rx.recv_blocking(10s);
  return item ? hex(item->span()) : "none";
}

TEST_F(NetworkBackendTest, OneNetworkSubscriberPerPath) {
  log::ScopedCapture cap;
  auto a = backend->subscribe_path("joint/states");
  auto b = backend->subscribe_path("joint/states");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->first, 1);
  EXPECT_EQ(b->first, 2);
  EXPECT_EQ(cap.find("ZenohBackend: subscribing to").size(), 1u);
  // A leading "/" makes another entry, on the same key.
  auto c = backend->subscribe_path("/joint/states");
  ASSERT_TRUE(c);
  const auto lines = cap.find("(zenoh key: kivo/HND_1/joint/states)", "kivo_client::backend");
  EXPECT_EQ(lines.size(), 2u);
  // Samples reach every receiver, both entries alike.
  EXPECT_TRUE(eventually([&] {
    (void)dev.cmd("pub joint/states 0102");
    return a->second.try_recv().has_value();
  }));
  EXPECT_EQ(next_hex(b->second), "0102");
  EXPECT_EQ(next_hex(c->second), "0102");
  EXPECT_FALSE(cap.find("first sample received for 'joint/states' (2 bytes)").empty());
}

TEST_F(NetworkBackendTest, DroppedStreamsNeverFillTheCancelQueue) {
  // Each dropped stream queues its id; the backend drains them, so the
  // drop after the queue's capacity does not wait for room.
  const CapabilityEntry record{"imu", nullptr, 1, 0, 0, false, 0, 2, access::kSubscribe};
  for (std::size_t i = 0; i < 3 * kNetworkCancelCapacity; ++i) {
    auto stream = backend->subscribe(ResourceRef{"imu", record});
    ASSERT_TRUE(stream) << stream.error().message();
    EXPECT_EQ(stream->stream_id(), i + 1);
  }
}

TEST_F(NetworkBackendTest, DroppedReceiversKeepTheSubscriberUntilTheNextSample) {
  log::ScopedCapture cap;
  {
    auto first = backend->subscribe_path("imu");
    ASSERT_TRUE(first);
    EXPECT_TRUE(eventually([&] {
      (void)dev.cmd("pub imu 01");
      return first->second.try_recv().has_value();
    }));
    // Drained to a marker: a sample still on its way would find the
    // receiver gone and take the subscription with it too early.
    ASSERT_TRUE(dev.cmd("pub imu ff"));
    std::string item;
    while (item != "ff" && item != "none") item = next_hex(first->second);
    ASSERT_EQ(item, "ff");
  }
  ASSERT_TRUE(backend->subscribe_path("imu"));  // dropped at once again
  EXPECT_EQ(cap.find("ZenohBackend: subscribing to").size(), 1u);
  // The next sample finds nobody: the subscription goes.
  ASSERT_TRUE(dev.cmd("pub imu 02"));
  EXPECT_TRUE(eventually([&] { return !backend->has_subscription("imu"); }));
  ASSERT_TRUE(backend->subscribe_path("imu"));
  EXPECT_EQ(cap.find("ZenohBackend: subscribing to").size(), 2u);
}

TEST_F(NetworkBackendTest, ASubscribeAfterAFailedSendKeepsItsStream) {
  auto gate = std::make_shared<Gate>(StreamSyncPoint::ForwarderSendFailed);
  backend->set_stream_sync_hook([gate](auto p, auto path) { (*gate)(p, path); });
  {
    auto first = backend->subscribe_path("imu");
    ASSERT_TRUE(first);
    EXPECT_TRUE(eventually([&] {
      (void)dev.cmd("pub imu 01");
      return first->second.try_recv().has_value();
    }));
    // Drained to a marker, so that the sample the gate stops is the next one.
    ASSERT_TRUE(dev.cmd("pub imu ff"));
    std::string item;
    while (item != "ff" && item != "none") item = next_hex(first->second);
    ASSERT_EQ(item, "ff");
  }
  gate->arm(1);
  ASSERT_TRUE(dev.cmd("pub imu 02"));
  ASSERT_TRUE(eventually([&] { return gate->arrived() == 1; }));
  // The forwarder found no receiver; this subscribe lands before it settles.
  auto late = backend->subscribe_path("imu");
  ASSERT_TRUE(late);
  gate->release();
  ASSERT_TRUE(dev.cmd("pub imu 03"));
  // Samples still queued before it may come first; the stream goes on.
  std::string item;
  while (item != "03" && item != "none") item = next_hex(late->second);
  EXPECT_EQ(item, "03");
  EXPECT_TRUE(backend->has_subscription("imu"));
}

TEST_F(NetworkBackendTest, TheLoserOfASubscribeRaceLeavesTheWinnersEntry) {
  auto declared = std::make_shared<Gate>(StreamSyncPoint::SubscribeDeclared);
  auto received = std::make_shared<Gate>(StreamSyncPoint::ForwarderReceived);
  backend->set_stream_sync_hook([declared, received](auto p, auto path) {
    (*declared)(p, path);
    (*received)(p, path);
  });
  declared->arm(1);
  std::optional<Result<std::pair<std::uint16_t, stream::StreamReceiver>>> loser;
  std::thread slow([&] { loser.emplace(backend->subscribe_path("imu")); });
  ASSERT_TRUE(eventually([&] { return declared->arrived() == 1; }));
  // The second subscribe overtakes the held first one and registers.
  auto winner = backend->subscribe_path("imu");
  ASSERT_TRUE(winner);
  // Both forwarders hold a sample while the loser finishes and lets go of
  // its own channel: its forwarder's next send then finds nobody.
  received->arm(2);
  ASSERT_TRUE(eventually([&] {
    (void)dev.cmd("pub imu 01");
    return received->arrived() == 2;
  }));
  declared->release();
  slow.join();
  ASSERT_TRUE(loser && *loser);
  received->release();
  EXPECT_EQ(next_hex(winner->second), "01");
  EXPECT_TRUE(backend->has_subscription("imu"));
  // The winner's forwarder still serves the path.
  std::string last;
  EXPECT_TRUE(eventually([&] {
    (void)dev.cmd("pub imu 02");
    for (auto item = winner->second.try_recv(); item; item = winner->second.try_recv()) {
      last = hex(item->span());
    }
    return last == "02";
  }));
}


TEST_F(NetworkBackendTest, PublishersPutOnTheResourceKey) {
  ASSERT_TRUE(dev.cmd("sub cmd"));
  auto raw = backend->open_raw_publisher("/cmd");
  ASSERT_TRUE(raw);
  const std::vector<std::uint8_t> value = {0xaa, 0xbb};
  EXPECT_TRUE(eventually([&] {
    EXPECT_TRUE(raw->publish(value));
    return !dev.log_lines("got cmd aabb").empty();
  }));

  // Typed publishers of a registered network device go the same way.
  Capability cap;
  cap.add_resource(CapabilityEntry{"cmd", nullptr, 1, 0, 0x0B, false, 0, 2, access::kPublish});
  DeviceEntry entry("net", "HND.1",
                    DiscoveredDevice{"zenoh://HND_1", "HND.1", std::nullopt, TransportType::Zenoh,
                                     core::frame::DeviceKind::Unknown},
                    backend, std::move(cap));
  auto typed = testing::publish_typed<bool>(entry, "cmd");
  ASSERT_TRUE(typed) << typed.error().message();
  EXPECT_EQ(typed->stream_id(), 0);
  ASSERT_TRUE(typed->publish(true));
  EXPECT_TRUE(dev.await_log("got cmd 01"));

  auto bad = backend->open_raw_publisher("a//b");
  ASSERT_TRUE(bad);  // nothing is sent before the first value
  auto refused = bad->publish(value);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Protocol error: Zenoh put error: "))
      << refused.error().message();
}

/// The host's clocks, with the wall clock stepped by `step_us` after its
/// first reading.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(std::uint64_t step_us) : step_us_(step_us) {}
  std::uint64_t wall_us() const override {
    const auto real = system_clock()->wall_us();
    return reads_.fetch_add(1) == 0 ? real : real + step_us_;
  }
  std::chrono::steady_clock::time_point monotonic() const override {
    return system_clock()->monotonic();
  }

 private:
  std::uint64_t step_us_;
  mutable std::atomic<int> reads_{0};
};

TEST_F(NetworkBackendTest, TimeSyncExchanges) {
  ASSERT_TRUE(dev.cmd("skew 2500"));
  auto synced = backend->sync_time_blocking();
  ASSERT_TRUE(synced) << synced.error().message();
  EXPECT_LE(std::abs(synced->offset_us + 2500), synced->round_trip_us / 2 + 1000);
  EXPECT_EQ(backend->clock_offset_us(), synced->offset_us);
  EXPECT_EQ(dev.log_lines("apply "), std::vector<std::string>{
                                         fmt::format("apply {}", synced->offset_us)});
  // The device applied it: the next exchange measures what is left.
  auto again = backend->sync_time_blocking();
  ASSERT_TRUE(again);
  EXPECT_LE(std::abs(again->offset_us + 2500), again->round_trip_us / 2 + 1000);

  const std::int64_t before = backend->clock_offset_us();
  struct Case {
    const char* knob;
    const char* text;
  };
  const Case cases[] = {
      {"knob @time_sync short",
       "Protocol error: Zenoh query error: time probe: short reply (15 bytes, expected 16)"},
      {"knob @time_sync wrong OK", "Protocol error: Zenoh query error: time apply rejected: OK"},
      {"knob @time_sync wronghex 6f6b0a",
       "Protocol error: Zenoh query error: time apply rejected: ok\n"},
      {"knob @time_sync wronghex ", "Protocol error: Zenoh query error: time apply rejected: "},
      {"knob @time_sync error busy", "Protocol error: Zenoh query error: time probe error: busy"},
      {"knob @time_sync silent", "Protocol error: No reply from Zenoh queryable"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(dev.cmd(c.knob));
    auto failed = backend->sync_time_blocking();
    ASSERT_FALSE(failed) << c.knob;
    EXPECT_EQ(failed.error().message(), c.text) << c.knob;
    EXPECT_EQ(backend->clock_offset_us(), before) << c.knob;
  }
}

TEST_F(NetworkBackendTest, OverlappingSyncsLeaveTheCellAsTheDeviceApplied) {
  ASSERT_TRUE(dev.cmd("skew 2500"));
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 10; ++i) EXPECT_TRUE(backend->sync_time_blocking());
    });
  }
  for (auto& c : callers) c.join();
  auto applied = dev.log_lines("apply ");
  ASSERT_EQ(applied.size(), 80u);
  EXPECT_EQ(applied.back(), fmt::format("apply {}", backend->clock_offset_us()));
}

TEST_F(NetworkBackendTest, AClockStepFailsTheExchangeBeforeTheApply) {
  auto stepped = make_backend(session, dev.key(), std::make_shared<SteppingClock>(60000));
  auto jumped = stepped->sync_time_blocking();
  ASSERT_FALSE(jumped);
  EXPECT_EQ(jumped.error().kind(), ClientError::Kind::ClockJump);
  EXPECT_GE(jumped.error().utc_delta_us(), 60000);
  EXPECT_TRUE(dev.log_lines("apply ").empty());
  EXPECT_EQ(stepped->clock_offset_us(), 0);
}

TEST_F(NetworkBackendTest, AFailedFirstAutomaticExchangeStopsTheTask) {
  log::ScopedCapture cap;
  ASSERT_TRUE(dev.cmd("knob @time_sync silent"));
  auto automatic = make_backend(session, dev.key(), system_clock(), /*auto_sync=*/true);
  const std::string line =
      "zenoh time-sync unavailable, auto-sync disabled: Protocol error: No reply from Zenoh "
      "queryable";
  EXPECT_TRUE(eventually([&] { return !cap.find(line, "kivo_client::backend").empty(); }));
  ASSERT_TRUE(dev.cmd("knob @time_sync normal"));
  // Whatever comes later, the task asked once.
  ASSERT_TRUE(automatic->sync_time_blocking());
  EXPECT_EQ(cap.find(line).size(), 1u);
  EXPECT_EQ(dev.log_lines("query kivo/HND_1/@time_sync - 70726f6265").size(), 2u);
}

TEST(NetworkTimeSync, OffsetArithmetic) {
  struct Case {
    std::uint64_t t1, t4;
    std::int64_t ta, tb, cell, offset;
  };
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const Case cases[] = {
      {1000, 1000, 3500, 3500, 0, -2500},
      {10, 10, 10, 7, 0, 1},  // theta -3/2 is -1, toward zero
      {0, 0, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(),
       kMin + 5, kMin},  // saturates instead of wrapping
  };
  for (const auto& c : cases) {
    EXPECT_EQ(time_sync::compute_signed(c.t1, c.ta, c.tb, c.t4, c.cell).cumulative, c.offset);
  }
}

/// Postcard capability pages, as a device writes them.
std::string node_type_page_hex(std::uint8_t total, std::uint8_t index) {
  // header: varint 0, total, index, one entry: type 1, one resource
  // (id 5, "rate", access 3, schema 4, priority 1, not internal)
  return fmt::format("00{:02x}{:02x}01010105047261746503040100", total, index);
}

TEST_F(NetworkBackendTest, CapabilityNegotiation) {
  auto rt = base::Runtime::multi_thread("negotiate", 2);
  std::vector<std::chrono::milliseconds> pauses;
  auto sleeper = [&](std::chrono::milliseconds d) { pauses.push_back(d); };

  // Nobody answers: ten attempts, nine pauses.
  {
    log::ScopedCapture cap;
    auto none = manager::negotiate_zenoh_capability(*rt, session, dev.key(), sleeper);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(),
              "Protocol error: Failed to get Zenoh capabilities: Zenoh query error: summary "
              "failed: No reply from Zenoh queryable; no-param fallback failed: No reply from "
              "Zenoh queryable");
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(9, 1500ms));
    EXPECT_EQ(cap.find("Zenoh capability attempt ", "kivo_client::manager").size(), 10u);
    EXPECT_FALSE(cap.find("Zenoh capability attempt 10 failed: Zenoh query error: summary").empty());
  }

  // Two summary replies: resources from both, identity from the second.
  ASSERT_TRUE(dev.cmd(R"(cap kind=summary json {"resources":[{"path":"a","can_get":true}]})"));
  ASSERT_TRUE(dev.cmd(
      R"(cap kind=summary json {"serial_number":"HND.1","firmware_version":"1.2.3","device_id":7,"uptime_s":9,"resources":[{"path":"b"}]})"));
  pauses.clear();
  auto merged = manager::negotiate_zenoh_capability(*rt, session, dev.key(), sleeper);
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_TRUE(pauses.empty());
  EXPECT_EQ(merged->summary.serial_number, "HND.1");
  EXPECT_EQ(merged->summary.device_id, 7);
  EXPECT_EQ(merged->summary.uptime_s, 9u);
  ASSERT_EQ(merged->capability.resources().size(), 2u);
  EXPECT_EQ(merged->capability.resources()[1].path, "b");
}

// A cancelled stop ends the negotiation in its pause between attempts and in
// a query the device leaves unanswered, rather than after every attempt.
TEST_F(NetworkBackendTest, StoppedNegotiationEndsAtItsPendingWait) {
  auto rt = base::Runtime::multi_thread("negotiate", 2);
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "pending query" : "retry pause");
    ASSERT_TRUE(dev.cmd(silent ? "knob @capability silent" : "knob @capability normal"));
    const std::size_t queries = dev.log_lines("query kivo/HND_1/@capability").size();
    log::ScopedCapture cap;
    base::CancellationToken stop;
    std::optional<Result<ZenohNegotiated>> result;
    std::thread negotiation(
        [&] { result = manager::negotiate_zenoh_capability(*rt, session, dev.key(), {}, stop); });
    // Silent: the first query has reached the device; otherwise the first
    // attempt failed at once and the pause before the second has begun.
    EXPECT_TRUE(eventually([&] {
      return silent ? dev.log_lines("query kivo/HND_1/@capability").size() > queries
                    : !cap.find("Zenoh capability attempt 1 failed").empty();
    }));
    stop.cancel();
    negotiation.join();
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error().kind(), ClientError::Kind::Disconnected);
    EXPECT_TRUE(cap.find("Zenoh capability attempt 2").empty());
  }
  ASSERT_TRUE(dev.cmd("knob @capability normal"));
}

TEST(NetworkCapabilityPages, BothPageForms) {
  struct Case {
    const char* name;
    std::vector<std::string> commands;
    std::string error;  // empty: success with the resource "imu/rate"
  };
  auto types = [](int i) {
    return fmt::format(
        R"(cap kind=node_types&index={0} json {{"current_index":{0},"total_count":2,)"
        R"("node_types":[{{"type_id":1,"resources":[{{"resource_id":5,"path":"rate",)"
        R"("access":3,"schema_id":4,"default_priority":7}}]}}]}})",
        i);
  };
  const Case cases[] = {
      {"json",
       {R"(cap kind=summary json {"flag":1})", types(0), types(1),
        R"(cap kind=nodes&index=0 json {"total_count":1,"nodes":[[3,1,"imu"]]})"},
       ""},
      {"postcard",
       {R"(cap kind=summary json {"flag":2})",
        "cap kind=node_types&index=0 hex " + node_type_page_hex(0, 0),
        "cap kind=nodes&index=0 hex 00010001030103696d75"},
       ""},
      {"unknown encoding",
       {R"(cap kind=summary json {"flag":3})",
        "cap kind=node_types&index=0 hex " + node_type_page_hex(0, 0)},
       "Protocol error: Unsupported Zenoh capability node_types page encoding 3"},
      {"page index",
       {R"(cap kind=summary json {"flag":2})",
        "cap kind=node_types&index=0 hex " + node_type_page_hex(2, 1)},
       "Protocol error: Zenoh capability node_types page index mismatch: requested 0, got 1"},
      {"missing page",
       {R"(cap kind=summary json {"flag":1})", types(0)},
       "Protocol error: Failed to get Zenoh capability node_types page 1: No reply from Zenoh "
       "queryable"},
      {"bad json page",
       {R"(cap kind=summary json {"flag":1})", "cap kind=node_types&index=0 json []x"},
       "Protocol error: Failed to parse Zenoh capability node_types page 0: trailing characters"},
      {"bad postcard page",
       {R"(cap kind=summary json {"flag":2})", "cap kind=node_types&index=0 hex 00"},
       "Protocol error: Failed to parse Zenoh capability node_types page 0 as postcard: "
       "Deserialization error"},
      {"bad summary",
       {R"(cap kind=summary json {"flag":"x"})"},
       "Protocol error: Failed to parse capability page: invalid type"},
  };
  for (const auto& c : cases) {
    Zdev dev("PG_1");
    ASSERT_TRUE(dev.ok());
    for (const auto& cmd : c.commands) ASSERT_TRUE(dev.cmd(cmd)) << cmd;
    auto session = testing::client_to(dev.locator());
    auto rt = base::Runtime::multi_thread("negotiate", 2);
    auto got = manager::negotiate_zenoh_capability(*rt, session, "PG_1", [](auto) {});
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      auto rate = got->capability.find_resource("imu/rate");
      ASSERT_TRUE(rate) << c.name;
      EXPECT_EQ(rate->node_id, 3) << c.name;
      EXPECT_EQ(rate->resource_id, 5) << c.name;
      EXPECT_EQ(rate->access, 3) << c.name;
      // A JSON priority of 7 is out of range and stored as 2.
      EXPECT_EQ(rate->default_priority, c.commands.size() == 4 ? 2 : 1) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().message().starts_with(c.error))
          << c.name << ": " << got.error().message();
    }
  }
}

}  // namespace
}  // namespace kivo::client
