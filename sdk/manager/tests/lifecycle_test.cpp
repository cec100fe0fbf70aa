/*
 * Drives the manager through connecting, losing, listing and disconnecting devices, with the fakes
 * standing in for the client, scan, network and hub. A test builds a Rig, scripts the fakes'
 * answers, acts through the manager or its probe, and then compares the manager's recorded names
 * with what the client still holds, what the hub has registered and which tasks ended. Cleanup
 * after a loss runs on a task of its own, so tests wait for the hub's unregistration or for the
 * event receiver's release before they look at the result. The race tests park one close inside a
 * hook of the fake client, reconnect under the same name, and then let the close go on. Fields of
 * a fake device have to be set before its entry is first asked for, hence the shape hook that runs
 * inside the connect.
 */
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/testing/fresh_process.hpp"
#include "base/testing/support.hpp"
#include "sdk/manager/tests/fakes.hpp"
#include "sdk/params/param_file.hpp"
#include "sdk/user/paths.hpp"
#include "sdk/user/user_operations.hpp"

namespace kivo::sdk::testing {
namespace {

// Rows go into a fake's resources_ before entry() is first called; entry() builds the catalogue
// once, so rows added later would not be seen.
const TableRow kTestSub{"test_sub", 0x0C, 0, 4 | 8, false};
const TableRow kParam{"imu/rate", 0x03, 0, 1 | 2, false};

// Leaves the other options at their defaults. A connect without options bridges as well:
// ALateLossCleanupLeavesTheNextConnectionAlone passes none and expects a bridge under the name.
ConnectOptions bridge(bool on) {
  ConnectOptions o;
  o.enable_bridge = on;
  return o;
}

using kivo::testing::write_file;

// Counts records of exactly this level, not of this level and above: each comparison adds 0 or 1.
std::size_t count_level(const ::kivo::log::ScopedCapture& cap, ::kivo::log::Level level) {
  std::size_t n = 0;
  for (const auto& r : cap.records()) n += r.level == level;
  return n;
}

// Calls the registration step through the probe, without a connect, so the hub gets an entry while
// the manager's own list of names stays empty. The kind has to fit a byte: 0x0101 is 257, and the
// expected 1 is its low byte, reported with a warning, while 254 fits and passes silently. Without
// device information the backend decides: 3 for Native, 0 and a warning for Zenoh.
TEST(ManagerRegistration, KindCodeAndItsWarnings) {
  struct Case {
    const char* what;
    device::BackendKind backend;
    std::optional<std::uint16_t> device_type;
    std::uint8_t kind;
    const char* warning;  ///< nullptr: none
  };
  const Case cases[] = {
      {"device type 0x0101", device::BackendKind::DeviceLink, 0x0101, 1,
       "Device type value exceeds supported range; virtual resource routing may be limited."},
      {"example device", device::BackendKind::DeviceLink, 254, 254, nullptr},
      {"native without info", device::BackendKind::Native, std::nullopt, 3, nullptr},
      {"network without info", device::BackendKind::Zenoh, std::nullopt, 0,
       "Device info unavailable; using default device class. Virtual resources may not be "
       "available."},
  };
  // A new rig for each case, because all cases register the same serial number and an entry left
  // by one would hide a missing registration in the next.
  for (const auto& c : cases) {
    Rig rig;
    ::kivo::log::ScopedCapture cap("warn");
    // Made directly rather than by the fake client, so the client holds nothing under this name.
    // The fields below are set before entry() freezes them into the device entry.
    auto client = fake_device("dev", "KVEX01", rig.rt.get());
    client->backend_ = c.backend;
    client->device_type_ = c.device_type;
    client->resources_ = {kTestSub, kParam};
    auto d = rig.probe().new_device(client->entry(), true);
    EXPECT_EQ(d.sn(), "KVEX01");
    EXPECT_EQ(d.param_store()->device_kind(), c.kind) << c.what;
    // Compares the total, so an unrelated warning, such as a store that failed to load, fails the
    // case even if the expected text is there.
    EXPECT_EQ(cap.records().size(), c.warning ? 1u : 0u) << c.what;
    if (c.warning) {
      EXPECT_EQ(cap.find(c.warning, "kivo_sdk::device").size(), 1u) << c.what;
    }
    // The hub's map is guarded by this mutex. Being declared after the rig, the lock is released
    // before the rig is torn down, when the hub may be called again.
    std::lock_guard lock(rig.hub->mutex);
    const auto& entry = rig.hub->entries.at("KVEX01");
    EXPECT_EQ(entry.kind, c.kind) << c.what;
    EXPECT_EQ(entry.store, d.param_store());
    EXPECT_EQ(entry.client, client->entry());
    EXPECT_TRUE(rig.probe().device_names().empty()) << "Device::new records nothing";
  }
}

// Covers two ways a parameter store can fail to load: the current user cannot be resolved at all,
// or the user is known but the serial number cannot name a file. In both the device is still made,
// with an empty store.
TEST(ManagerRegistration, StoreFallbacks) {
  {
    Rig rig;
    ::kivo::log::ScopedCapture cap("warn");
    // The array is not closed, so the registry does not parse. It is written after the rig, whose
    // temporary home is where the path leads, and before the device is made, which is when the
    // registry is read.
    write_file(user::registry_path(), "current_user_id = [\n");
    // The fake is a temporary that lives to the end of this statement, long enough for the
    // reference returned by entry(). The connection itself survives it, as the device entry shares
    // ownership of that.
    auto d = rig.probe().new_device(
        fake_device("dev", "KVEX01", rig.rt.get())->entry(), true);
    auto records = cap.records();
    // Order matters here: the failed load is reported first as a warning, then the failed lookup
    // of the user as an error.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, ::kivo::log::Level::Warn);
    EXPECT_TRUE(records[0].message.starts_with("Failed to load SdkParamStore for KVEX01: "));
    EXPECT_TRUE(records[0].message.ends_with(", using empty store for current user"));
    EXPECT_EQ(records[1].level, ::kivo::log::Level::Error);
    EXPECT_TRUE(records[1].message.starts_with("Failed to resolve current SDK user for KVEX01: "));
    EXPECT_TRUE(records[1].message.ends_with(
        ". Param persistence is disabled until user switch succeeds."));
    // No user means nothing is saved to disk, yet the store keeps working in memory: the 5 set
    // below is read back.
    EXPECT_EQ(d.param_store()->current_user(), std::nullopt);
    ASSERT_TRUE(d.param_store()->set("gain", ParamValue(std::int64_t{5})));
    EXPECT_EQ(d.param_store()->get("gain"), ParamValue(std::int64_t{5}));
  }
  {
    // An address as serial number is no storage name: an empty store of
    // the current user.
    Rig rig;
    ::kivo::log::ScopedCapture cap("warn");
    auto d = rig.probe().new_device(
        fake_device("dev", "127.0.0.1:50000", rig.rt.get())->entry(), true);
    // One warning and no error tell this case from the one above: the load failed, but the user
    // was resolved, so the store belongs to one.
    EXPECT_EQ(count_level(cap, ::kivo::log::Level::Warn), 1u);
    EXPECT_EQ(count_level(cap, ::kivo::log::Level::Error), 0u);
    EXPECT_EQ(d.param_store()->current_user(), std::string(""));
  }
}

// A connect must leave one consistent set of records and a disconnect must clear all of them. The
// third case scripts no token priority: the fake counts the request for a node token but returns
// an empty handle, so a token is asked for once and no name is recorded for it.
TEST(ManagerLifecycle, ConnectRegistersAndDisconnectEmptiesEverything) {
  struct Case {
    bool bridge;
    std::optional<std::uint32_t> token;
    // Names expected in the manager's records after the connect, not the number of tasks asked
    // for.
    std::vector<std::string> bridges, tokens;
  };
  const Case cases[] = {
      {false, 9, {}, {}},
      {true, 9, {"dev"}, {"dev"}},
      {true, std::nullopt, {"dev"}, {}},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.network->token_priority = c.token;
    rig.discovery->records = {udp_record("KVEX01")};
    rig.client->shape = [](FakeClientDevice& d) { d.resources_ = {kTestSub}; };
    ::kivo::log::ScopedCapture cap;
    auto d = rig.manager->connect(SnTarget{"KVEX01"}, "dev", bridge(c.bridge));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->enable_bridge(), c.bridge);
    EXPECT_EQ(rig.probe().device_names(), std::vector<std::string>{"dev"});
    EXPECT_EQ(rig.probe().bridge_names(), c.bridges);
    EXPECT_EQ(rig.probe().node_token_names(), c.tokens);
    EXPECT_TRUE(rig.probe().watcher_names().empty());
    // Counts requests, which is why it is 1 even in the case where the declared token comes to
    // nothing.
    EXPECT_EQ(rig.network->node_tokens.load(), c.bridge ? 1 : 0);
    EXPECT_TRUE(rig.hub->has("KVEX01"));

    ASSERT_TRUE(rig.manager->disconnect("dev"));
    EXPECT_EQ(rig.client->count("disconnect"), 1);
    EXPECT_TRUE(rig.probe().device_names().empty());
    EXPECT_TRUE(rig.probe().bridge_names().empty());
    EXPECT_TRUE(rig.probe().node_token_names().empty());
    EXPECT_FALSE(rig.hub->has("KVEX01"));
    // The token task sleeps in an endless loop, so its join can succeed only if the manager
    // aborted it. The obeying bridge returns by itself once the shutdown message arrives or its
    // sender is gone.
    for (const auto& t : rig.network->tasks) {
      EXPECT_TRUE(t.join(std::chrono::seconds(10))) << "every task of the device ends";
    }
    // The event receiver counts its own destruction. Once it is released the event task has
    // nothing more to read, so the checks for absent log lines below do not run too early.
    ASSERT_TRUE(rig.client->wait_receivers_released(1));
    EXPECT_TRUE(cap.find("Disconnect event").empty()) << "a user disconnect logs nothing";
    EXPECT_EQ(cap.find("Sent shutdown signal to DeviceBridge for 'dev'").size(),
              c.bridge ? 1u : 0u);
    EXPECT_EQ(count_level(cap, ::kivo::log::Level::Warn), 0u);
    // The client no longer holds the name and answers with a null handle, which must count as
    // success rather than as an error.
    EXPECT_TRUE(rig.manager->disconnect("dev")) << "a second disconnect is harmless";
  }
}

// A loss reported by the client must lead to the same cleanup as a disconnect, once. The second
// case queues 70 events in a channel made for 64, so the reader has missed some before its first
// read and must still act on the loss that follows.
TEST(ManagerLifecycle, ClientLossCleansUpOnce) {
  struct Case {
    const char* what;
    std::size_t backlog;  ///< events queued before the task reads its first
  };
  const Case cases[] = {{"in step", 0}, {"70 events behind", 70}};
  for (const auto& c : cases) {
    Rig rig;
    rig.discovery->records = {udp_record("KVEX01")};
    // Filled before the connect, because the fake sends the backlog while it hands out the
    // receiver. The events name another device, so none of them may trigger a cleanup here.
    for (std::size_t i = 0; i < c.backlog; ++i) {
      rig.client->backlog.push_back(
          ClientEvent{ClientEvent::Kind::Connected, client::DisconnectReason::UserInitiated, "other", "S"});
    }
    ASSERT_TRUE(rig.manager->connect(SnTarget{"KVEX01"}, "dev"));
    ::kivo::log::ScopedCapture cap;
    // Marks the device as gone and sends the event, but leaves it in the client's list; taking it
    // out is left to the cleanup.
    rig.client->lose("dev", client::DisconnectReason::HeartbeatTimeout);
    // Two waits are needed: the first shows that the cleanup reached the hub, the second that its
    // task has ended, so the log and the names no longer change.
    ASSERT_TRUE(rig.hub->wait_unregistered("KVEX01")) << c.what;
    ASSERT_TRUE(rig.client->wait_receivers_released(1));
    auto lines = cap.find("Disconnect event");
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_EQ(lines[0].message,
              "[dev] Disconnect event (heartbeat timeout), cleaning up SDK state");
    EXPECT_EQ(lines[0].target, "kivo_sdk::manager");
    EXPECT_EQ(lines[0].level, ::kivo::log::Level::Info);
    EXPECT_TRUE(rig.probe().device_names().empty()) << c.what;
    EXPECT_TRUE(rig.probe().bridge_names().empty()) << c.what;
    // The cleanup also closes the lost name at the client, since the fake still holds it, and must
    // do so just once.
    EXPECT_EQ(rig.client->count("disconnect"), 1) << c.what;
  }
}

TEST(ManagerLifecycle, ALateLossCleanupLeavesTheNextConnectionAlone) {
  // The loss's cleanup is held at its first step until the device is
  // connected again under the same name, as a user's quick reconnect can do.
  std::promise<void> reached, go_on;  // outlive the rig, whose end disconnects
  // The hook waits on this future, which stays ready once go_on is set.
  auto resume = go_on.get_future().share();
  // Lets the hook stop one close only: exchange returns true to the first caller and false to
  // later ones, so the disconnect at the end of the test passes straight through.
  std::atomic<bool> hold{true};
  Rig rig;
  rig.network->token_priority = 9;
  rig.discovery->records = {udp_record("KVEX01")};
  ASSERT_TRUE(rig.manager->connect(SnTarget{"KVEX01"}, "dev"));
  // This hook runs before the fake takes its mutex, so a cleanup parked here does not keep the
  // connect below from using the client.
  rig.client->on_disconnect = [&](std::string_view) {
    if (!hold.exchange(false)) return;
    reached.set_value();
    resume.wait();
  };
  rig.client->lose("dev", client::DisconnectReason::HeartbeatTimeout);
  ASSERT_EQ(reached.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The fake gives the name of a gone device to the new one. When the parked cleanup goes on, a
  // lookup by name therefore finds the new device, and only the comparison with the connection it
  // was started for keeps that one from being closed.
  auto again = rig.manager->connect(SnTarget{"KVEX01"}, "dev");
  // Released before the result is checked: returning early with the cleanup still parked would
  // leave the rig's teardown waiting behind it.
  go_on.set_value();
  ASSERT_TRUE(again);
  // One release is the old connection's receiver; the new connection keeps its own until it is
  // disconnected.
  ASSERT_TRUE(rig.client->wait_receivers_released(1)) << "the old connection's cleanup ended";

  EXPECT_TRUE(again->client()->is_connected());
  EXPECT_EQ(rig.client->devices().size(), 1u);
  EXPECT_TRUE(rig.hub->has("KVEX01"));
  EXPECT_EQ(rig.probe().device_names(), std::vector<std::string>{"dev"});
  EXPECT_EQ(rig.probe().bridge_names(), std::vector<std::string>{"dev"});
  EXPECT_EQ(rig.probe().node_token_names(), std::vector<std::string>{"dev"});
  ASSERT_TRUE(rig.manager->disconnect("dev"));
  EXPECT_FALSE(rig.hub->has("KVEX01"));
}

// Complements the test above: there the cleanup stops before the client has dropped the name, here
// after it, when the remaining steps in the manager and the hub could hit the new connection's
// records. All four ways of closing must tell the two connections apart.
TEST(ManagerLifecycle, EachCloseLeavesTheNextConnectionUnderTheNameAlone) {
  // Each way a connection closes is held at its first step after the client
  // let the name go, until the device is connected again under that name,
  // as a user's thread connecting beside another's disconnect can do.
  struct Case {
    const char* what;
    std::function<void(SdkManager&, FakeClient&)> close;
  };
  const Case cases[] = {
      {"disconnect", [](SdkManager& m, FakeClient&) { (void)m.disconnect("dev"); }},
      {"disconnect_all", [](SdkManager& m, FakeClient&) { (void)m.disconnect_all(); }},
      {"takeover's reconnect",
       [](SdkManager& m, FakeClient&) {
         // The close happens between begin_reconnect and end_reconnect, so the name is marked as
         // reconnecting while the other connect comes in.
         auto reconnect = m.begin_reconnect("dev", m.user_disconnects("dev"));
         (void)m.disconnect_for_reconnect(*reconnect);
         m.end_reconnect(reconnect);
       }},
      {"loss", [](SdkManager&,
                  FakeClient& c) { c.lose("dev", client::DisconnectReason::HeartbeatTimeout); }},
  };
  for (const auto& c : cases) {
    std::promise<void> reached, go_on;  // outlive the rig, whose end disconnects
    auto resume = go_on.get_future().share();
    std::atomic<bool> hold{true};
    Rig rig;
    rig.network->token_priority = 9;
    rig.discovery->records = {udp_record("KVEX01")};
    ASSERT_TRUE(rig.manager->connect(SnTarget{"KVEX01"}, "dev")) << c.what;
    // Called after the fake has released its mutex and erased the device, so the second connect
    // finds the name free and does not block.
    rig.client->after_disconnect = [&](std::string_view) {
      if (!hold.exchange(false)) return;
      reached.set_value();
      resume.wait();
    };
    // A direct close blocks inside the hook and needs a thread of its own. For the loss, lose()
    // returns at once and the event task is the one that gets parked.
    std::thread closing([&] { c.close(*rig.manager, *rig.client); });
    ASSERT_EQ(reached.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << c.what;
    auto again = rig.manager->connect(SnTarget{"KVEX01"}, "dev");
    // Must come before the join: the closing thread may be waiting for it.
    go_on.set_value();
    closing.join();
    ASSERT_TRUE(again) << c.what;
    // Joining the thread is not enough in the loss case, where the cleanup runs on the event task
    // and can end later.
    ASSERT_TRUE(rig.client->wait_receivers_released(1)) << c.what << ": the old watcher ended";

    EXPECT_TRUE(again->client()->is_connected()) << c.what;
    EXPECT_EQ(rig.client->devices().size(), 1u) << c.what;
    {
      std::lock_guard lock(rig.hub->mutex);
      // Finding the serial number is not sufficient, as a stale entry would be found too; the
      // entry has to point at the new connection.
      auto registered = rig.hub->entries.find("KVEX01");
      EXPECT_TRUE(registered != rig.hub->entries.end() &&
                  registered->second.client == again->client())
          << c.what;
    }
    EXPECT_EQ(rig.probe().device_names(), std::vector<std::string>{"dev"}) << c.what;
    EXPECT_EQ(rig.probe().bridge_names(), std::vector<std::string>{"dev"}) << c.what;
    EXPECT_EQ(rig.probe().node_token_names(), std::vector<std::string>{"dev"}) << c.what;
  }
}

// Checks which helper tasks a device reached over the network gets. A router endpoint gets a
// disconnect-only watcher with or without the bridge option. Otherwise, with the option on, a
// kivo-proto device or one without information gets a token and a bridge watcher, and a device
// that reports zenoh gets just the disconnect-only watcher.
TEST(ManagerLifecycle, NetworkDeviceTasks) {
  struct Case {
    const char* what;
    bool bridge;
    bool direct_router;
    std::optional<std::string> protocol;
    int node_tokens, bridge_watchers, disconnect_watchers;
  };
  const Case cases[] = {
      {"router endpoint, bridge on", true, true, "kivo-proto", 0, 0, 1},
      {"router endpoint, bridge off", false, true, "kivo-proto", 0, 0, 1},
      {"bridged link device", true, false, "kivo-proto", 1, 1, 0},
      {"no device info", true, false, std::nullopt, 1, 1, 0},
      {"a network-native device", true, false, "zenoh", 0, 0, 1},
      {"bridge off", false, false, "zenoh", 0, 0, 0},
  };
  for (const auto& c : cases) {
    Rig rig;
    // Captures the case by reference, which is fine as the rig and its hook end within the same
    // loop pass.
    rig.client->shape = [&](FakeClientDevice& d) {
      d.direct_router_ = c.direct_router;
      d.protocol_ = c.protocol;
      // Clearing the protocol alone would still report information with an empty protocol; entry()
      // leaves the information out only when the device type is absent.
      if (!c.protocol) d.device_type_ = std::nullopt;
    };
    // Tried in each case, but its success is required only with the bridge on.
    ASSERT_TRUE(rig.manager->connect(SnTarget{"KVGL01"}, "dev", bridge(c.bridge)) || !c.bridge);
    if (!c.bridge) {
      // Without the bridge a serial number the scan misses is not tried on
      // the network; reach the device by its router endpoint instead.
      rig.network->found = {DiscoveredDevice{"KVGL01", "", "127.0.0.1:7447", std::nullopt,
                                             "127.0.0.1:7447", std::nullopt, 0,
                                             TransportType::Zenoh}};
      ASSERT_TRUE(rig.manager->connect(AddressTarget{"127.0.0.1:7447"}, "dev", bridge(false)));
    }
    EXPECT_EQ(rig.network->node_tokens.load(), c.node_tokens) << c.what;
    EXPECT_EQ(rig.network->bridge_watchers.load(), c.bridge_watchers) << c.what;
    EXPECT_EQ(rig.network->disconnect_watchers.load(), c.disconnect_watchers) << c.what;
    EXPECT_EQ(rig.network->bridges.load(), 0) << c.what;
    EXPECT_EQ(rig.client->wait_receivers_released(0), true);
    // The two kinds of watcher share one record by device name, so the sum of both counts, here 0
    // or 1, is what the record must hold.
    EXPECT_EQ(rig.probe().watcher_names().size(),
              static_cast<std::size_t>(c.bridge_watchers + c.disconnect_watchers))
        << c.what;
  }
}

// Connecting again under a name must abort the earlier watcher and leave the new one running.
TEST(ManagerLifecycle, ReplacedWatcherIsAborted) {
  Rig rig;
  rig.client->shape = [](FakeClientDevice& d) { d.direct_router_ = true; };
  ASSERT_TRUE(rig.manager->connect(SnTarget{"KVGL01"}, "dev"));
  ASSERT_TRUE(rig.manager->connect(SnTarget{"KVGL01"}, "dev"));
  // Exactly the two watchers: a router endpoint starts neither a token nor a bridge that would add
  // handles here.
  ASSERT_EQ(rig.network->tasks.size(), 2u);
  ASSERT_TRUE(rig.network->tasks[0].join(std::chrono::seconds(10)));
  // A successful join says only that the task ended; the outcome shows that it was aborted rather
  // than finished or failed.
  EXPECT_EQ(rig.network->tasks[0].outcome(), base::TaskOutcome::Aborted);
  EXPECT_FALSE(rig.network->tasks[1].is_finished());
}

TEST(ManagerLifecycle, ReplacedWatcherOfAGoneConnection) {
  // Each connection has a runtime of its own that ends with it; the first
  // one's watcher is aborted while that runtime still exists.
  Rig rig;
  rig.network->keep_handles = false;
  // The connection owns the runtime and runtime_ is a plain pointer to it, so the owner is set
  // first. The watcher then runs on a runtime that is destroyed together with the last reference
  // to its connection.
  rig.client->shape = [](FakeClientDevice& d) {
    d.direct_router_ = true;
    d.owned_runtime_ = base::Runtime::multi_thread("mgr-dev", 1);
    d.runtime_ = d.owned_runtime_.get();
  };
  ASSERT_TRUE(rig.manager->connect(SnTarget{"KVGL01"}, "dev"));
  // Weak, so that the test itself does not keep the first connection alive and spoil the check
  // below.
  std::weak_ptr<client::DeviceEntry> first = rig.client->find("dev")->entry();
  // Drops the client's reference without an event. The manager does not hear of it and still has
  // the old records when the next connect replaces them.
  rig.client->forget("dev");
  ASSERT_TRUE(rig.manager->connect(SnTarget{"KVGL01"}, "dev"));
  EXPECT_TRUE(first.expired()) << "nothing holds the first connection";
  // The count rises when the watcher's coroutine frame is destroyed, whether it ended or was
  // aborted, so 1 means the first watcher is gone and the second still lives.
  EXPECT_EQ(rig.network->watchers_ended.load(), 1);
  EXPECT_EQ(rig.probe().watcher_names(), std::vector<std::string>{"dev"});
  ASSERT_TRUE(rig.manager->disconnect("dev"));
  EXPECT_EQ(rig.network->watchers_ended.load(), 2);
}

// A disconnect has to succeed however the bridge behaves: it ends when told, goes on past the 2 s
// limit, or had already failed. Only the last two may add a warning.
TEST(ManagerBridge, ShutdownOutcomes) {
  using Bridge = FakeNetwork::Bridge;
  struct Case {
    const char* what;
    std::optional<Bridge> bridge;  ///< none: connected without bridge
    const char* warning;           ///< nullptr: none
  };
  const Case cases[] = {
      {"no bridge", std::nullopt, nullptr},
      {"obeys", Bridge::Obeys, nullptr},
      {"ignores the shutdown", Bridge::Ignores,
       "Bridge task for 'dev' did not complete within 2s timeout"},
      {"failed before", Bridge::Fails,
       "Bridge task for 'dev' exited before cleanup completed: task failed"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.discovery->records = {udp_record("KVEX01")};
    // The fallback has no effect in the case without a bridge, as no bridge is started there.
    rig.network->bridge = c.bridge.value_or(Bridge::Obeys);
    ASSERT_TRUE(rig.manager->connect(SnTarget{"KVEX01"}, "dev", bridge(c.bridge.has_value())));
    // The failing bridge throws as soon as it runs. Joining it first makes sure the disconnect
    // meets a task that has already failed instead of racing with it.
    if (c.bridge == Bridge::Fails) {
      ASSERT_TRUE(rig.network->tasks.back().join(std::chrono::seconds(10)));
    }
    ::kivo::log::ScopedCapture cap;
    ASSERT_TRUE(rig.manager->disconnect("dev"));
    // Adds up the lines with either spelling: the shutdown signal gives one whenever there is a
    // bridge, a warning gives one more. For the bridge that ignores the shutdown that makes 1 + 1
    // = 2, and without a bridge 0.
    EXPECT_EQ(cap.find("Bridge").size() + cap.find("bridge").size(),
              (c.bridge ? 1u : 0u) + (c.warning ? 1u : 0u))
        << c.what;
    if (c.warning) {
      EXPECT_EQ(cap.find(c.warning, "kivo_sdk::manager").size(), 1u) << c.what;
    }
    if (c.bridge == Bridge::Ignores) {
      EXPECT_FALSE(rig.network->tasks.back().is_finished()) << "left running, not aborted";
    }
    EXPECT_TRUE(rig.probe().device_names().empty()) << c.what;
    EXPECT_FALSE(rig.hub->has("KVEX01")) << c.what;
  }
}

TEST(ManagerBridge, ADisconnectOnASingleThreadRuntimeIsDoneWhole) {
  // As from a subscription callback's thread: the close and the bridge's
  // end are waited for on a thread that may wait.
  Rig rig;
  rig.discovery->records = {udp_record("KVEX01")};
  ASSERT_TRUE(rig.manager->connect(SnTarget{"KVEX01"}, "dev"));
  // This runtime has a single thread, and the disconnect below blocks it. Work that the disconnect
  // waits for would deadlock if it were queued here.
  auto single = base::Runtime::single_thread("mgr-single");
  std::promise<base::Runtime*> closed_on;
  rig.client->on_disconnect = [&](std::string_view) {
    // Null when the calling thread belongs to no async runtime, which is how the test sees where
    // the close ran.
    closed_on.set_value(base::Runtime::current());
  };
  ::kivo::log::ScopedCapture cap;
  // Passed to the coroutine as a parameter together with the promise, since parameters are kept in
  // the coroutine's frame while a lambda's captures would go with the temporary closure.
  auto manager = rig.manager;
  std::promise<SdkResult<void>> done;
  auto fut = done.get_future();
  (void)single->spawn([](std::shared_ptr<SdkManager> m,
                         std::promise<SdkResult<void>>* out) -> asio::awaitable<void> {
    out->set_value(m->disconnect("dev"));
    co_return;
  }(manager, &done));
  ASSERT_TRUE(fut.get());
  EXPECT_EQ(closed_on.get_future().get(), nullptr) << "closed off the single-thread runtime";
  // Checked without a join, so the bridge must have ended before the disconnect returned.
  EXPECT_TRUE(rig.network->tasks.back().is_finished()) << "the bridge's end was waited for";
  EXPECT_TRUE(cap.find("Panic caught").empty());
  EXPECT_TRUE(rig.probe().device_names().empty());
  EXPECT_FALSE(rig.hub->has("KVEX01"));
  single->shutdown();
}

// Listing also reconciles: names the client no longer reports as connected are cleaned up, and
// devices the manager did not know are registered.
TEST(ManagerListing, ConnectedDevicesFollowTheClient) {
  Rig rig;
  rig.discovery->records = {udp_record("KVEX01")};
  ASSERT_TRUE(rig.manager->connect(SnTarget{"KVEX01"}, "lost"));
  // Put straight into the client, bypassing the manager, which therefore first meets the device in
  // the listing below.
  auto extra = rig.client->add("extra", "KVEX02");

  // The client lost "lost" without an event reaching us.
  rig.client->find("lost")->connected_ = false;

  auto first = rig.manager->connected_devices();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].first, "extra");
  EXPECT_EQ(first[0].second.client(), extra->entry());
  EXPECT_EQ(rig.probe().device_names(), std::vector<std::string>{"extra"});
  EXPECT_TRUE(rig.probe().bridge_names().empty()) << "the lost device's bridge is shut down";
  EXPECT_FALSE(rig.hub->has("KVEX01"));
  EXPECT_TRUE(rig.hub->has("KVEX02"));

  // The same store pointer as in the first listing shows that the device was found in the records
  // and not built again, which would have lost values set in between.
  auto second = rig.manager->connected_devices();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].second.param_store(), first[0].second.param_store()) << "built once";
}

// Two listings and the hub must share one store; otherwise a value set through one handle would be
// missing from the others.
TEST(ManagerListing, AListedDeviceKeepsTheHandleItWasRegisteredWith) {
  Rig rig;
  rig.client->add("dev", "KVEX01");
  auto first = rig.manager->connected_devices();
  auto second = rig.manager->connected_devices();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  const Device& a = first[0].second;
  const Device& b = second[0].second;
  EXPECT_EQ(a.param_store(), b.param_store());
  {
    std::lock_guard lock(rig.hub->mutex);
    EXPECT_EQ(rig.hub->entries.at("KVEX01").store, a.param_store());
  }
  // Written through one handle and read through the other, so separate stores with equal contents
  // would not pass.
  ASSERT_TRUE(a.param_store()->set("gain", ParamValue(std::int64_t{3})));
  EXPECT_EQ(b.param_store()->get("gain"), ParamValue(std::int64_t{3}));
  EXPECT_EQ(rig.probe().device_names(), std::vector<std::string>{"dev"});
}

// Connecting a scanned record takes no options. It records the device but starts no watcher, token
// or bridge, unlike connect().
TEST(ManagerListing, ConnectDiscoveredRegistersWithoutTasks) {
  Rig rig;
  // Identity: the serial number, else the address.
  ScanRecord no_sn = udp_record("", "127.0.0.1:50002");
  // udp_record wraps the text it is given, so the serial number would be present but empty; reset
  // makes it absent, which is the case that falls back to the address.
  no_sn.sn.reset();
  ASSERT_TRUE(rig.manager->connect_discovered("dev", no_sn));
  EXPECT_EQ(rig.client->last_sn, "127.0.0.1:50002");
  auto first = rig.manager->device("dev");
  ASSERT_TRUE(first);

  // A second device under the same name replaces the entry.
  auto second = rig.manager->connect_discovered("dev", udp_record("KVEX02"));
  ASSERT_TRUE(second);
  EXPECT_EQ(rig.client->last_sn, "KVEX02");
  EXPECT_EQ(rig.manager->device("dev")->sn(), "KVEX02");
  EXPECT_EQ(rig.probe().device_names(), std::vector<std::string>{"dev"});
  EXPECT_TRUE(rig.probe().watcher_names().empty());
  EXPECT_TRUE(rig.probe().node_token_names().empty());
  EXPECT_TRUE(rig.probe().bridge_names().empty());

  // A failed connect or a bad name registers nothing.
  rig.client->protocol_error = client::ClientError::disconnected();
  EXPECT_FALSE(rig.manager->connect_discovered("other", udp_record("KVEX03")));
  EXPECT_FALSE(rig.manager->connect_discovered("a.b", udp_record("KVEX04")));
  EXPECT_EQ(rig.probe().device_names(), std::vector<std::string>{"dev"});
}

// Reading the stores of several devices must fail as a whole if one file is broken, and even a
// successful read only returns values for the caller to install.
TEST(ManagerListing, ReloadReadsAllOrNothing) {
  Rig rig;
  rig.client->add("a", "KVEX01");
  rig.client->add("b", "KVEX02");
  // The listing is what creates the stores, which param_stores() then hands to the reads below.
  auto devices = rig.manager->connected_devices();
  ASSERT_EQ(devices.size(), 2u);
  // Differs from the 7 written to the file, so a value installed by mistake would show.
  ASSERT_TRUE(devices[0].second.param_store()->set("gain", ParamValue(std::int64_t{1})));

  auto good = params::param_file_path("", "KVEX01");
  auto broken = params::param_file_path("", "KVEX02");
  ASSERT_TRUE(good && broken);
  write_file(*good, "gain = 7\n");
  // The doubled equals sign breaks the second file only. The first is readable, yet its contents
  // must not reach the store either.
  write_file(*broken, "gain = = 1\n");
  auto r = user::read_param_stores("", rig.manager->param_stores());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Internal error: failed to parse param file " +
                                              broken->string()))
      << r.error().message();
  EXPECT_EQ(devices[0].second.param_store()->get("gain"), ParamValue(std::int64_t{1}));

  write_file(*broken, "gain = 2\n");
  auto ok = user::read_param_stores("", rig.manager->param_stores());
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  // Each result is paired with the store it was read for, in the order of the listing.
  EXPECT_EQ((*ok)[0].first, devices[0].second.param_store());
  EXPECT_EQ(devices[0].second.param_store()->get("gain"), ParamValue(std::int64_t{1}))
      << "nothing installed";
}

// Topics marked as global are merged over all devices, one per path, and the first device listed
// wins.
TEST(ManagerListing, GlobalTopicsOncePerPath) {
  Rig rig;
  rig.client->add("a", "G1");
  rig.client->add("b", "G2");
  // test_sub differs from the others in its third flag, which is false, and is the one left out of
  // the result. Both devices offer tf but with different remaining fields, so comparing the whole
  // entry shows which device it came from.
  rig.hub->topics_by_sn["G1"] = {{"test_sub", 0x0C, true, false, false, 0},
                                 {"tf", 0x8004, true, false, true, 0}};
  rig.hub->topics_by_sn["G2"] = {{"tf", 0x8004, true, true, true, 1},
                                 {"tf_static", 0x8004, true, false, true, 0}};
  auto topics = rig.manager->global_topics();
  ASSERT_EQ(topics.size(), 2u);
  EXPECT_EQ(topics[0], rig.hub->topics_by_sn["G1"][1]);
  EXPECT_EQ(topics[1].path, "tf_static");
}

// One failing device must not stop the others from being closed. The four names stand for a close
// that times out, a normal one, a device lost unnoticed and one the client has forgotten.
TEST(ManagerDisconnectAll, EveryDeviceAndStepDespiteAFailure) {
  Rig rig;
  rig.network->token_priority = 4;
  const std::vector<std::string> sns = {"KVEX01", "KVEX02", "KVEX03", "KVEX04"};
  for (std::size_t i = 0; i < sns.size(); ++i) {
    rig.discovery->records.push_back(udp_record(sns[i], "127.0.0.1:5000" + std::to_string(i)));
  }
  const std::vector<std::string> names = {"silent", "ok", "lost", "forgotten"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    ASSERT_TRUE(rig.manager->connect(SnTarget{sns[i]}, names[i]));
  }
  // The fake erases the device before it returns the scripted error, so these names are gone from
  // the client even though their disconnects fail.
  rig.client->disconnect_errors.emplace("silent", client::ClientError::operation_timeout());
  rig.client->disconnect_errors.emplace("lost", client::ClientError::disconnected());
  // Lost without an event reaching us: the client still holds one, no
  // longer lists it as connected; it forgot the other altogether.
  rig.client->find("lost")->connected_ = false;
  rig.client->forget("forgotten");

  auto r = rig.manager->disconnect_all();
  ASSERT_FALSE(r);
  // Both silent and lost return an error; the timeout of silent must be kept and not be replaced
  // by the later one.
  EXPECT_EQ(r.error().message(), SdkError(SdkError::OperationTimeout{}).message())
      << "the first error";
  // Includes the forgotten name, for which the client has no device; the manager's own records
  // must supply it.
  EXPECT_EQ(rig.client->count("disconnect"), 4) << "every name, whatever an earlier one returned";
  EXPECT_TRUE(rig.client->names().empty()) << "the lost device is closed too";
  EXPECT_TRUE(rig.probe().device_names().empty());
  EXPECT_TRUE(rig.probe().bridge_names().empty());
  EXPECT_TRUE(rig.probe().node_token_names().empty());
  for (const auto& sn : sns) EXPECT_FALSE(rig.hub->has(sn)) << sn;
  // The scripted errors are still in place, but with no names left none of them can come up.
  EXPECT_TRUE(rig.manager->disconnect_all());
}

// The device log and the disconnect events must run on the device's own runtime, or on the shared
// background one if it has none.
TEST(ManagerLifecycle, TasksRunOnTheDeviceRuntime) {
  const TableRow log_stream{"log", 267, 0, 4, false};
  struct Case {
    const char* what;
    bool device_runtime;  ///< false: the device has none
  };
  for (const Case& c : {Case{"the device's", true}, Case{"none: the shared one", false}}) {
    Rig rig;
    base::Runtime* expected = c.device_runtime ? rig.rt.get() : &base::Runtime::background();
    rig.discovery->records = {udp_record("KVEX01")};
    // Shared with the hook, which is stored in the connection and can live longer than this loop
    // pass's local variables.
    auto opened = std::make_shared<std::promise<base::Runtime*>>();
    rig.client->shape = [&](FakeClientDevice& d) {
      if (!c.device_runtime) d.runtime_ = nullptr;
      d.resources_ = {log_stream};
      d.on_subscribe = [opened](std::string_view path) {
        // Only the log stream counts: a promise can be set once, and another path must not fill
        // it.
        if (path == "log") opened->set_value(base::Runtime::current());
      };
    };
    ::kivo::log::ScopedCapture cap("warn");
    ASSERT_TRUE(rig.manager->connect(SnTarget{"KVEX01"}, "dev", bridge(false)));
    auto log_start = opened->get_future();
    ASSERT_EQ(log_start.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.what;
    EXPECT_EQ(log_start.get(), expected) << "device log, " << c.what;
    // A timeout yields null, which matches neither expected runtime, so it fails the check as
    // well.
    EXPECT_EQ(rig.client->wait_first_read(), expected) << "disconnect events, " << c.what;
    ASSERT_TRUE(rig.manager->disconnect("dev"));
    // In the second case the event task runs on the background runtime, which the rig does not
    // stop. Its receiver points back at the fake client, so it has to be gone before the rig is.
    ASSERT_TRUE(rig.client->wait_receivers_released(1));
  }
}

// The manager must notice by serial number that both names mean the same device, close the second
// connection and leave the first untouched.
TEST(ManagerConnect, ADeviceConnectedUnderOneNameIsRefusedUnderAnother) {
  struct Case {
    const char* what;
    std::function<SdkResult<Device>(SdkManager&)> second;
  };
  const Case cases[] = {
      {"connect", [](SdkManager& m) { return m.connect(SnTarget{"KVEX01"}, "b"); }},
      {"connect_discovered",
       [](SdkManager& m) { return m.connect_discovered("b", udp_record("KVEX01")); }},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.discovery->records = {udp_record("KVEX01")};
    auto first = rig.manager->connect(SnTarget{"KVEX01"}, "a");
    ASSERT_TRUE(first) << c.what;
    auto second = c.second(*rig.manager);
    ASSERT_FALSE(second) << c.what;
    EXPECT_EQ(second.error().message(),
              "Invalid device name 'b': device KVEX01 is already connected as 'a'")
        << c.what;
    // The fake itself does not compare serial numbers and would hold both names, so b is absent
    // only if the manager closed it or did not open it.
    EXPECT_EQ(rig.client->names(), std::vector<std::string>{"a"}) << c.what << ": b is closed";
    EXPECT_TRUE(first->client()->is_connected()) << c.what;
    EXPECT_EQ(rig.probe().device_names(), std::vector<std::string>{"a"}) << c.what;
    std::lock_guard lock(rig.hub->mutex);
    EXPECT_EQ(rig.hub->entries.at("KVEX01").client, first->client())
        << c.what << ": the hub's entry stays the first name's";
  }
}

/// What `disconnect` and then `disconnect_all` of `m` gave: "done", the
/// error's text, or what they threw.
asio::awaitable<void> disconnect_both(std::shared_ptr<SdkManager> m,
                                      base::oneshot::Sender<std::vector<std::string>> out) {
  using Call = SdkResult<void> (*)(SdkManager&);
  std::vector<std::string> said;
  for (Call call : {Call{[](SdkManager& mgr) { return mgr.disconnect("dev"); }},
                    Call{[](SdkManager& mgr) { return mgr.disconnect_all(); }}}) {
    // An exception is turned into text, so a throwing call still yields an entry and the second
    // call is made regardless.
    try {
      auto r = call(*m);
      said.push_back(r ? "done" : r.error().message());
    } catch (const std::exception& e) {
      said.push_back(std::string("threw: ") + e.what());
    }
  }
  (void)out.send(std::move(said));
  co_return;
}

// A disconnect from a subscription callback's thread runs on a blocking
// thread of the background runtime; once that runtime is gone, its drop of
// the work is the call's error.
KIVO_FRESH_TEST(ManagerDisconnect, FromACallbackThreadWithTheBlockingThreadsGoneIsAnError) {
  Rig rig;
  rig.discovery->records = {udp_record("KVEX01")};
  ASSERT_TRUE(rig.manager->connect(SnTarget{"KVEX01"}, "dev"));
  // Done after the connect, so only the disconnects meet the stopped runtime. It is shared by the
  // whole process and would be missing for later tests, hence the fresh process.
  base::Runtime::background().shutdown();
  auto callback = base::Runtime::single_thread("callback");
  auto [tx, rx] = base::oneshot::channel<std::vector<std::string>>();
  (void)callback->spawn(disconnect_both(rig.manager, std::move(tx)));
  // Bounded, so a disconnect that waits for work already dropped shows up as a failure instead of
  // hanging the run.
  auto outcomes = rx.recv_blocking(std::chrono::seconds(20));
  if (!outcomes) (void)callback.release();  // its thread never comes back: not joined
  ASSERT_TRUE(outcomes) << "the disconnects came back";
  EXPECT_EQ(*outcomes, std::vector<std::string>(2, "Internal error: blocking pool shut down"));
}

TEST(ManagerDisconnect, DeviceHandleDisconnectsByName) {
  Rig rig;
  rig.discovery->records = {udp_record("KVEX01")};
  auto d = rig.manager->connect(SnTarget{"KVEX01"}, "dev");
  ASSERT_TRUE(d);
  ::kivo::log::ScopedCapture cap;
  // Besides closing the device, this resets its log subscription state, which the captured line
  // confirms.
  ASSERT_TRUE(rig.manager->disconnect_device(*d));
  EXPECT_EQ(
      cap.find("[dev] Reset log subscription state for reconnection", "kivo_sdk::device").size(),
      1u);
  EXPECT_TRUE(rig.probe().device_names().empty());
  EXPECT_FALSE(rig.hub->has("KVEX01"));
}

// A handle kept from an ended connection must not act on a new one that took over the name and
// serial number. The three cases differ only in how the first connection ended.
TEST(ManagerDisconnect, AStaleHandleLeavesTheNextConnectionUnderItsNameAlone) {
  struct Case {
    const char* what;
    std::function<void(Rig&, const Device&)> end;  ///< how the first connection ended
  };
  const Case cases[] = {
      {"disconnected by name", [](Rig& rig, const Device&) { (void)rig.manager->disconnect("dev"); }},
      {"disconnected by its handle",
       [](Rig& rig, const Device& d) { (void)rig.manager->disconnect_device(d); }},
      {"lost",
       [](Rig& rig, const Device&) {
         rig.client->lose("dev", client::DisconnectReason::HeartbeatTimeout);
         // The cleanup runs on the event task, so without this wait the reconnect could begin
         // before the old hub entry is gone.
         ASSERT_TRUE(rig.hub->wait_unregistered("KVEX01"));
       }},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.network->token_priority = 9;
    rig.discovery->records = {udp_record("KVEX01")};
    auto old = rig.manager->connect(SnTarget{"KVEX01"}, "dev");
    ASSERT_TRUE(old) << c.what;
    c.end(rig, *old);
    auto now = rig.manager->connect(SnTarget{"KVEX01"}, "dev");
    ASSERT_TRUE(now) << c.what;
    // Leaves one line in the new connection's log, so that a reset caused by the old handle would
    // be visible.
    now->log_context()->push_entry({"INFO", "the new connection's line", 1});
    // Taken as a baseline because the first connection's end has already counted; the stale handle
    // must not add to it.
    const int closes = rig.client->count("disconnect");
    const std::uint64_t user_disconnects = rig.manager->user_disconnects("dev");

    EXPECT_TRUE(rig.manager->disconnect_device(*old)) << c.what << ": a no-op, as when done twice";
    EXPECT_EQ(rig.client->count("disconnect"), closes) << c.what;
    EXPECT_TRUE(now->client()->is_connected()) << c.what;
    EXPECT_EQ(rig.client->devices().size(), 1u) << c.what;
    EXPECT_EQ(rig.probe().device_names(), std::vector<std::string>{"dev"}) << c.what;
    EXPECT_EQ(rig.probe().bridge_names(), std::vector<std::string>{"dev"}) << c.what;
    EXPECT_EQ(rig.probe().node_token_names(), std::vector<std::string>{"dev"}) << c.what;
    {
      std::lock_guard lock(rig.hub->mutex);
      ASSERT_TRUE(rig.hub->entries.contains("KVEX01")) << c.what;
      EXPECT_EQ(rig.hub->entries.at("KVEX01").client, now->client()) << c.what;
    }
    EXPECT_EQ(now->log_context()->replay().size(), 1u) << c.what << ": the log state is kept";
    EXPECT_EQ(rig.manager->user_disconnects("dev"), user_disconnects)
        << c.what << ": the name's reconnects are not called off";
    // The current handle still closes the device, which shows that the call above was ignored
    // because of its handle and not because of the name.
    ASSERT_TRUE(rig.manager->disconnect_device(*now)) << c.what;
    EXPECT_FALSE(rig.hub->has("KVEX01")) << c.what;
  }
}

}  // namespace
}  // namespace kivo::sdk::testing
