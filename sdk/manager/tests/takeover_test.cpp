// Node tokens, bridge watchers and what follows a bridge's loss, on a
// network session of this process alone (no scouting, loopback only) and
// the manager's fake client. The waits go through a recording sleeper.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/timeout.hpp"
#include "client/presence/keys.hpp"
#include "sdk/manager/takeover.hpp"
#include "sdk/manager/tests/fakes.hpp"
#include "zenoh/session.hpp"

namespace kivo::sdk::testing {
namespace {

using namespace std::chrono_literals;
using ::kivo::testing::eventually;

// Opens a peer that talks to nobody outside this process. Port 0 lets the system pick a free port,
// so runs side by side do not collide. A failed open gives null instead of throwing, so a test
// that needs the session has to check for it.
client::SessionHandle local_session() {
  kz::Config config;
  (void)config.insert_json5("mode", "\"peer\"");
  (void)config.insert_json5("listen/endpoints", R"(["tcp/127.0.0.1:0"])");
  (void)config.insert_json5("scouting/multicast/enabled", "false");
  auto opened = kz::Session::open_blocking(std::move(config));
  return opened ? *opened : nullptr;
}

// Stands in for the takeover's way of getting a session. The handle is taken by value so that it
// lives in the coroutine frame until the coroutine is resumed. Null becomes a protocol error,
// which is how a rig with `with_session` false plays the missing session.
asio::awaitable<client::Result<client::SessionHandle>> give(client::SessionHandle s) {
  if (!s) co_return std::unexpected(client::ClientError::protocol("no session here"));
  co_return s;
}

/// The takeover's sleeper: records each wait and holds it while closed.
struct Sleeps {
  // Guards `waits` and `open`, which the takeover threads and the test thread both touch.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::chrono::milliseconds> waits;
  bool open = true;

  // Records the wait before blocking, so a test can see that a takeover has reached its pause
  // while it is still held there. The length is only noted: with `open` true the call returns at
  // once, however long the wait asked for.
  void sleep(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex);
    waits.push_back(wait);
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  // Counts waits that have begun, not ones that have ended, so it works while the sleeper is
  // closed. Gives false after 10 s, which fails the test instead of hanging it.
  bool await_count(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 10s, [&] { return waits.size() >= n; });
  }
  // Opening lets every held sleeper go at once. Closing has to come before the event that starts a
  // takeover, or its wait may already have passed through.
  void set_open(bool on) {
    std::lock_guard lock(mutex);
    open = on;
    cv.notify_all();
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return waits.size();
  }
};

/// A manager over the fake client and the real network port, on a session
/// of its own.
struct TakeoverRig {
  TempHome home;
  client::SessionHandle session = local_session();
  std::shared_ptr<Sleeps> sleeps = std::make_shared<Sleeps>();
  // Declared before `client`, which is built with a raw pointer to it. Members are destroyed in
  // reverse, so the runtime also outlives the rig's own reference to the client.
  std::unique_ptr<base::Runtime> rt = base::Runtime::multi_thread("takeover-test", 2);
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>(rt.get());
  std::shared_ptr<FakeDiscovery> discovery = std::make_shared<FakeDiscovery>();
  std::shared_ptr<FakeHub> hub = std::make_shared<FakeHub>();
  std::shared_ptr<const TakeoverOptions> options;
  std::shared_ptr<SdkManager> manager;

  // Without `jitter` the default draw stays in place, so a test can check only a range; with it,
  // waits are exact. `with_session` false withholds the session from the takeover code only:
  // `session` itself is still open for the test to look through.
  explicit TakeoverRig(std::optional<std::uint32_t> jitter = std::nullopt, bool with_session = true) {
    TakeoverOptions o;
    auto s = with_session ? session : nullptr;
    o.session = [s] { return give(s); };
    // Holds its own reference to the sleeper, not to the rig, so a late takeover thread can still
    // call it while the rig is being torn down.
    o.sleep = [sleeps = sleeps](std::chrono::milliseconds w) { sleeps->sleep(w); };
    if (jitter) o.jitter = [j = *jitter] { return j; };
    options = std::make_shared<const TakeoverOptions>(o);
    manager = SdkManager::create(ManagerPorts{client, discovery, std::make_shared<FakeNative>(),
                                              client_network(o), hub, nullptr});
  }
  ~TakeoverRig() {
    // Comes first because a takeover held in a closed sleeper has nobody else left to release it.
    sleeps->set_open(true);
    // A takeover thread may still be reconnecting, and the fake devices run on
    // `rt`: disconnecting waits for it, refuses any later one and stops the
    // device tasks, so whichever thread drops the manager last leaves `rt` alone.
    (void)manager->disconnect_all();
    manager.reset();
    rt->shutdown();
    // Closed last: the manager's tokens and watchers were made on this session.
    if (session) session->close_blocking();
  }

  ManagerProbe probe() const { return ManagerProbe(*manager); }

  /// Live node priorities of the device key.
  std::vector<std::uint32_t> node_priorities(const std::string& key) {
    std::vector<std::uint32_t> out;
    // The receiver yields replies until the query ends, at most about 500 ms, and then the loop
    // stops. A query that could not be sent gives an empty list, the same as no live nodes. Keys
    // that do not parse as node tokens are left out.
    auto replies = session->liveliness().get("kivo/" + key + "/@node/*", 500ms);
    if (!replies) return out;
    while (auto r = replies->receiver().recv_blocking()) {
      if (auto p = client::manager::parse_node_token(r->sample().key)) out.push_back(*p);
    }
    // Replies come in no fixed order; sorting lets tests compare with a plain list.
    std::sort(out.begin(), out.end());
    return out;
  }

  /// The bridge of `key` appears and goes again.
  void bridge_blinks(const std::string& key) {
    // The token lives only as long as this scope: declaring it makes the bridge appear, and its
    // destructor on return is the loss that watchers react to. A failed ASSERT leaves this helper
    // only, not the calling test.
    auto token = session->liveliness().declare_token("kivo/" + key + "/@alive");
    ASSERT_TRUE(token);
  }

  // Asks the network port directly, without the manager or a connect. The task handed out through
  // `task` is what keeps the token up, so aborting it withdraws the token. No reply within 5 s
  // reads as not declared, with priority 0.
  NodeTokenReply node_token(const std::string& key, base::TaskHandle* task = nullptr) {
    auto port = client_network(*options);
    auto [tx, rx] = base::oneshot::channel<NodeTokenReply>();
    auto t = port->spawn_node_token(*rt, std::move(tx), key);
    if (task) *task = t;
    return rx.recv_blocking(5s).value_or(NodeTokenReply{false, 0});
  }
};

ConnectOptions bridge(bool on) {
  ConnectOptions o;
  o.enable_bridge = on;
  return o;
}

// Waits for at least `n` matching lines, since many are written by other threads. Tests that need
// an exact count call `cap.find` themselves once the line is known to be there.
bool logged(const ::kivo::log::ScopedCapture& cap, const std::string& text, std::size_t n = 1) {
  return eventually([&] { return cap.find(text).size() >= n; });
}

TEST(NodeToken, PrioritiesFollowArrivalAndSkipInvalidKeys) {
  TakeoverRig rig;
  ASSERT_TRUE(rig.session);
  // Foreign tokens that are no node tokens of the device.
  std::vector<kz::LivelinessToken> foreign;
  // Each key fails in its own way: not a number, negative, one chunk too many, 2^32 and so one
  // past the largest 32-bit value, and another device's key. Were 9 counted, for example, the
  // first priority below would be 10 and not 1.
  for (const char* key : {"kivo/HND_7/@node/abc", "kivo/HND_7/@node/-1", "kivo/HND_7/@node/9/x",
                          "kivo/HND_7/@node/4294967296", "kivo/OTHER/@node/40"}) {
    auto t = rig.session->liveliness().declare_token(key);
    ASSERT_TRUE(t) << key;
    // Kept until the test ends, because a token is withdrawn when its object is destroyed.
    foreign.push_back(std::move(*t));
  }
  ::kivo::log::ScopedCapture cap("info");
  base::TaskHandle first, second, third;
  auto a = rig.node_token("HND_7", &first);
  EXPECT_TRUE(a.declared);
  EXPECT_EQ(a.priority, 1u);
  EXPECT_EQ(rig.node_token("HND_7", &second).priority, 2u);
  EXPECT_EQ(cap.find("[HND_7] Declared @node token (priority=2)", "kivo_sdk::manager").size(), 1u);
  // Leaves 2 as the only live priority. The wait below matters: while 1 is still up, the lowest
  // free number would also be 3, and the last check could not tell the two rules apart.
  first.abort();
  ASSERT_TRUE(eventually([&] { return rig.node_priorities("HND_7") == std::vector<std::uint32_t>{2}; }));
  // One more than the highest alive, not the lowest free.
  EXPECT_EQ(rig.node_token("HND_7", &third).priority, 3u);
  // These tasks were started past the manager, so its disconnect does not know of them.
  second.abort();
  third.abort();
}

TEST(NodeToken, FailuresReportNotDeclaredAndSendNothing) {
  struct Case {
    const char* what;
    bool with_session;
    std::string key;
    ::kivo::log::Level level;
    std::string line;
  };
  // Not getting a session is logged as an error, a key that cannot be declared only as a warning.
  // "HND/7" carries a key separator and "*" is a wildcard.
  const Case cases[] = {
      {"no session", false, "HND_7", ::kivo::log::Level::Error,
       "Failed to get Zenoh session for @node token: "},
      {"refused key", true, "HND/7", ::kivo::log::Level::Warn, "Failed to declare @node token: "},
      {"wildcard key", true, "*", ::kivo::log::Level::Warn, "Failed to declare @node token: "},
  };
  for (const auto& c : cases) {
    TakeoverRig rig(std::nullopt, c.with_session);
    ::kivo::log::ScopedCapture cap("info");
    auto reply = rig.node_token(c.key);
    EXPECT_FALSE(reply.declared) << c.what;
    auto lines = cap.find(c.line, "kivo_sdk::manager");
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_EQ(lines[0].level, c.level) << c.what;
    if (rig.session) {
      auto replies = rig.session->liveliness().get("**", 300ms);
      ASSERT_TRUE(replies);
      EXPECT_FALSE(replies->receiver().recv_blocking()) << c.what << ": a token was declared";
    }
  }
}

// A missing session costs the node token and the watcher, not the connection: connect succeeds and
// each of the two logs its own failure. The token's line is expected as soon as connect returns,
// while the watcher's may come later and is waited for.
TEST(NodeToken, WithoutSessionTheConnectGoesOnWithPriorityOne) {
  TakeoverRig rig(std::nullopt, false);
  ::kivo::log::ScopedCapture cap("info");
  auto device = rig.manager->connect(SnTarget{"HND.7"}, "net", bridge(true));
  ASSERT_TRUE(device) << device.error().message();
  EXPECT_EQ(cap.find("Failed to get Zenoh session for @node token: ").size(), 1u);
  EXPECT_TRUE(rig.probe().node_token_names().empty());
  EXPECT_TRUE(logged(cap, "Failed to get Zenoh session for watcher: "));
}

// Checks which tasks a connect leaves running. The token and the takeover watcher need all three:
// the kivo-proto protocol, no direct router and the bridge enabled. Bridged with the bridge off
// gets neither. A direct router or another protocol gets a watcher that can only disconnect, and
// for the router the bridge option makes no difference.
TEST(PostConnect, TasksByRoute) {
  struct Case {
    const char* what;
    std::optional<std::string> protocol;
    bool direct_router;
    bool enable_bridge;
    bool node_token;
    const char* started;  ///< nullptr: no watcher
  };
  const Case cases[] = {
      {"bridged, bridge on", "kivo-proto", false, true, true,
       "Started bridge watcher for 'net' (sn: HND.7, priority=1)"},
      {"bridged, bridge off", "kivo-proto", false, false, false, nullptr},
      {"router address, bridge on", "kivo-proto", true, true, false,
       "Started disconnect-only bridge watcher for 'net' (sn: HND.7)"},
      {"router address, bridge off", "kivo-proto", true, false, false,
       "Started disconnect-only bridge watcher for 'net' (sn: HND.7)"},
      {"another protocol", "other", false, true, false,
       "Started disconnect-only bridge watcher for 'net' (sn: HND.7)"},
  };
  for (const auto& c : cases) {
    TakeoverRig rig;
    // With a scan record present the device is reached through discovery, and the log then names
    // it by its serial number HND.7. Its keys on the network use HND_7.
    rig.discovery->records = {udp_record("HND.7")};
    rig.client->shape = [&](FakeClientDevice& d) {
      d.backend_ = device::BackendKind::Zenoh;
      d.protocol_ = c.protocol;
      d.direct_router_ = c.direct_router;
    };
    ::kivo::log::ScopedCapture cap("info");
    // Whatever the route, a network connection; only its flags differ.
    auto device = rig.manager->connect(SnTarget{"HND.7"}, "net", bridge(c.enable_bridge));
    ASSERT_TRUE(device) << c.what << ": " << device.error().message();
    EXPECT_EQ(rig.probe().node_token_names().size(), c.node_token ? 1u : 0u) << c.what;
    EXPECT_EQ(rig.node_priorities("HND_7").size(), c.node_token ? 1u : 0u) << c.what;
    EXPECT_EQ(rig.probe().watcher_names().size(), c.started ? 1u : 0u) << c.what;
    if (c.started) {
      EXPECT_TRUE(logged(cap, c.started)) << c.what;
    }

    // A disconnect withdraws the token and stops the watcher for good.
    auto watcher = rig.probe().watcher_task("net");
    ASSERT_TRUE(rig.manager->disconnect("net"));
    EXPECT_TRUE(eventually([&] { return rig.node_priorities("HND_7").empty(); })) << c.what;
    EXPECT_TRUE(eventually([&] { return watcher.is_finished(); })) << c.what;
    // The test's own view of the bridge key. Receiving both the appearance and the loss proves
    // that the blink went through; without that, the checks for silence below could pass simply
    // because nothing had arrived yet.
    auto seen = rig.session->liveliness().declare_subscriber("kivo/HND_7/@alive");
    ASSERT_TRUE(seen);
    rig.bridge_blinks("HND_7");
    ASSERT_TRUE(seen->receiver().recv_blocking(5s));
    ASSERT_TRUE(seen->receiver().recv_blocking(5s));  // the loss
    EXPECT_TRUE(cap.find("Bridge down, priority=").empty()) << c.what;
    EXPECT_FALSE(cap.find("re-checking after grace period").size()) << c.what;
    // Neither the takeover's wait nor the grace period was begun.
    EXPECT_EQ(rig.sleeps->count(), 0u) << c.what;
  }
}

// ---------------------------------------------------------------- takeover

TEST(Takeover, WaitGrowsWithRankInsideTheJitterWindow) {
  // The wait is 3000 ms plus 2000 ms per rank plus a jitter of 0 to 499 ms. For rank 3, priorities
  // 1, 2 and 3 are already live, this node gets 4, and the wait falls between 9000 and 9499 ms.
  for (std::uint32_t rank : {0u, 1u, 3u}) {
    TakeoverRig rig;  // random jitter
    std::vector<kz::LivelinessToken> earlier;  // nodes that joined before us
    for (std::uint32_t p = 1; p <= rank; ++p) {
      earlier.push_back(*rig.session->liveliness().declare_token(fmt::format("kivo/HND_7/@node/{}", p)));
    }
    ::kivo::log::ScopedCapture cap("info");
    ASSERT_TRUE(rig.manager->connect(SnTarget{"HND.7"}, "net", bridge(true)));
    // The network connect by serial number names the device by its key.
    ASSERT_TRUE(logged(cap, fmt::format("Started bridge watcher for 'net' (sn: HND_7, priority={})",
                                        rank + 1)));
    rig.bridge_blinks("HND_7");
    ASSERT_TRUE(rig.sleeps->await_count(1));
    const auto wait = rig.sleeps->waits[0];
    EXPECT_GE(wait, std::chrono::milliseconds(3000 + 2000 * rank)) << rank;
    EXPECT_LE(wait, std::chrono::milliseconds(3499 + 2000 * rank)) << rank;
    // No new bridge: this node reconnects by serial number itself.
    EXPECT_TRUE(logged(cap, fmt::format("[net] Takeover succeeded (priority={})", rank + 1)));
    // One call from the connect above and one from the takeover. Discovery has no records here, so
    // both go by serial number.
    EXPECT_EQ(rig.client->count("connect_zenoh_by_sn"), 2);
    EXPECT_EQ(rig.probe().device_names(), std::vector<std::string>{"net"});
  }
}

// The rank is the number of live priorities below the node's own: 4 among 9, 2 and 4 has only 2
// below it, so rank 1. If its own token is not among the live ones the rank is 0, so 7 against 1
// and 2 gives 0 and not 2.
TEST(Takeover, RankAmongLiveNodes) {
  struct Case {
    std::vector<std::uint32_t> live;
    std::uint32_t own;
    std::uint32_t rank;
  };
  const Case cases[] = {
      {{}, 4, 0}, {{4}, 4, 0}, {{9, 2, 4}, 4, 1}, {{9, 2, 4}, 9, 2}, {{1, 2}, 7, 0},  // own missing
  };
  for (const auto& c : cases) {
    TakeoverRig rig;
    std::vector<kz::LivelinessToken> tokens;
    for (auto p : c.live) {
      tokens.push_back(*rig.session->liveliness().declare_token(fmt::format("kivo/HND_7/@node/{}", p)));
    }
    auto rank = rig.rt->block_on(query_bridge_rank(rig.options, "HND_7", c.own));
    ASSERT_TRUE(rank);
    EXPECT_EQ(*rank, c.rank) << "own " << c.own;
  }
}

TEST(Takeover, CallbackStartsOneThreadForItsOwnKey) {
  TakeoverRig rig(200);
  // Holds the first takeover in its wait, so the repeated call further down surely arrives while
  // one is in progress.
  rig.sleeps->set_open(false);
  ::kivo::log::ScopedCapture cap("debug");
  auto device = watched_device(rig.manager, "net", "HND.7", rig.options);
  auto callback = on_bridge_down(device, 3000, 1);

  // The callback compares against the device's key form. A call for anything else leaves no log
  // line and does not set the in-progress flag.
  callback("OTHER");
  callback("HND.7");  // the serial number, not the key
  EXPECT_TRUE(cap.find("", "kivo_sdk::manager").empty());
  EXPECT_FALSE(device.state->takeover_in_progress);

  callback("HND_7");
  callback("HND_7");
  ASSERT_TRUE(rig.sleeps->await_count(1));
  EXPECT_EQ(cap.find("Takeover already in progress, skipping duplicate bridge-down event").size(), 1u);
  // 3000 base, nothing for rank 0 as no node tokens are live, and the fixed jitter of 200.
  EXPECT_EQ(rig.sleeps->waits[0], 3200ms);
  EXPECT_EQ(cap.find("[net] Bridge down, priority=1, rank=0, waiting 3.2s").size(), 1u);
  rig.sleeps->set_open(true);
  // No bridge was found: this node connects by serial number itself.
  EXPECT_TRUE(logged(cap, "[net] Takeover"));
  // The flag has to be cleared once the takeover ends, or every later loss of the bridge would be
  // skipped as a duplicate.
  EXPECT_TRUE(eventually([&] { return !device.state->takeover_in_progress; }));
  // The duplicate was dropped, not queued: it began no wait of its own.
  EXPECT_EQ(rig.sleeps->count(), 1u);
}

TEST(Takeover, JitterIsDrawnOverItsWholeRange) {
  // A clock's sub-second part read on a coarse clock is always 0, and equal
  // on nodes woken together: draws must spread over 0..499.
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 200; ++i) {
    const auto j = random_jitter();
    EXPECT_LT(j, 500u);
    seen.insert(j);
  }
  // 200 even draws from 500 values give about 165 different ones, so 100 leaves ample room for
  // chance. Missing the lowest or the highest fifth altogether has odds of 0.8^200, which is next
  // to nothing.
  EXPECT_GT(seen.size(), 100u);
  EXPECT_LT(*seen.begin(), 100u);
  EXPECT_GT(*seen.rbegin(), 400u);
}

// Below a second the text is in milliseconds, from there on in seconds with no trailing zeros. The
// "Bridge down" log line uses this form, as in "waiting 3.2s".
TEST(Takeover, WaitTextCarriesItsUnit) {
  EXPECT_EQ(wait_text(734ms), "734ms");
  EXPECT_EQ(wait_text(3270ms), "3.27s");
  EXPECT_EQ(wait_text(5000ms), "5s");
}

TEST(Takeover, FoundBridgeReconnectsThroughIt) {
  TakeoverRig rig(0);
  ::kivo::log::ScopedCapture cap("info");
  rig.sleeps->set_open(false);
  ASSERT_TRUE(rig.manager->connect(SnTarget{"HND.7"}, "net", bridge(true)));
  ASSERT_TRUE(logged(cap, "Started bridge watcher for 'net'"));
  rig.bridge_blinks("HND_7");
  ASSERT_TRUE(rig.sleeps->await_count(1));
  // Has to be up before the sleeper opens: the takeover looks for a bridge after its wait, and
  // finding none it would connect as the new bridge itself.
  auto new_bridge = rig.session->liveliness().declare_token("kivo/HND_7/@alive");
  ASSERT_TRUE(new_bridge);
  rig.sleeps->set_open(true);
  EXPECT_TRUE(logged(cap, "[net] New bridge already exists, reconnecting via Zenoh"));
  // The user's connect and the reconnect. The call is the same as in a real takeover, so the
  // missing "Takeover succeeded" line is what tells the two paths apart.
  EXPECT_TRUE(eventually([&] { return rig.client->count("connect_zenoh_by_sn") == 2; }));
  EXPECT_TRUE(cap.find("Takeover succeeded").empty());
}

// Both a disconnect and a new connect under the same name stop the old watcher. Its takeover,
// still in the wait, must notice that on waking and leave the client alone, or it would bring back
// a device the user dropped or disturb the new connection.
TEST(Takeover, StoppedWatcherDropsItsPendingTakeover) {
  enum class Meanwhile { Disconnect, Reconnect };
  for (auto meanwhile : {Meanwhile::Disconnect, Meanwhile::Reconnect}) {
    TakeoverRig rig(0);
    ::kivo::log::ScopedCapture cap("debug");
    rig.sleeps->set_open(false);
    ASSERT_TRUE(rig.manager->connect(SnTarget{"HND.7"}, "net", bridge(true)));
    ASSERT_TRUE(logged(cap, "Started bridge watcher for 'net'"));
    rig.bridge_blinks("HND_7");
    ASSERT_TRUE(rig.sleeps->await_count(1));
    if (meanwhile == Meanwhile::Disconnect) {
      ASSERT_TRUE(rig.manager->disconnect("net"));
    } else {
      ASSERT_TRUE(rig.manager->connect(SnTarget{"HND.7"}, "net", bridge(true)));
    }
    // Taken after the user's action but while the takeover is still held, so any increase later on
    // can only come from the takeover.
    const int connects = rig.client->count("connect_zenoh_by_sn");
    const int disconnects = rig.client->count("disconnect");
    rig.sleeps->set_open(true);
    EXPECT_TRUE(logged(cap, "[net] Bridge watcher stopped; takeover dropped"));
    EXPECT_EQ(rig.client->count("connect_zenoh_by_sn"), connects);
    EXPECT_EQ(rig.client->count("disconnect"), disconnects);
    EXPECT_EQ(rig.probe().device_names().size(), meanwhile == Meanwhile::Reconnect ? 1u : 0u);
  }
}

// The takeover found no device directly and is connecting over the network,
// which retries for many seconds when nothing answers: the user's disconnect
// stops that connect instead of waiting for it.
TEST(Takeover, DisconnectStopsTheNetworkConnectInFlight) {
  TakeoverRig rig(0);
  ::kivo::log::ScopedCapture cap("debug");
  ASSERT_TRUE(rig.manager->connect(SnTarget{"HND.7"}, "net", bridge(true)));
  ASSERT_TRUE(logged(cap, "Started bridge watcher for 'net'"));
  // Shared between the test and the thread that runs the hook, hence atomic.
  std::atomic<bool> entered{false};
  std::atomic<bool> stopped{false};
  // Set only after the first connect, so that just the takeover's connect is held here. True lets
  // the connect go on and false reports it as stopped. Without a stop token there is nothing to
  // wait for; `stopped` then stays false and the test fails.
  rig.client->zenoh_by_sn_wait = [&](const std::optional<base::CancellationToken>& stop) {
    entered = true;
    if (!stop) return true;
    // Bounded only so that a fault fails the test rather than hanging it.
    stopped = rig.rt->block_on(base::with_timeout(stop->cancelled(), 60s)).value_or(false);
    return !stopped;
  };
  rig.bridge_blinks("HND_7");
  // Disconnecting any earlier could drop the takeover before it began to connect, and the stop
  // would not be exercised.
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  ASSERT_TRUE(rig.manager->disconnect("net"));
  // Read with no waiting: by the time disconnect returns, the connect in flight must already have
  // seen the stop.
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(logged(cap, "[net] Bridge watcher stopped; takeover dropped"));
  EXPECT_TRUE(rig.probe().device_names().empty());
}

TEST(Takeover, AWaitingTakeoverHoldsUpNoOtherDevice) {
  TakeoverRig rig(0);
  ::kivo::log::ScopedCapture cap("info");
  rig.sleeps->set_open(false);
  ASSERT_TRUE(rig.manager->connect(SnTarget{"HND.1"}, "a", bridge(true)));
  ASSERT_TRUE(rig.manager->connect(SnTarget{"HND.2"}, "b", bridge(true)));
  ASSERT_TRUE(logged(cap, "Started bridge watcher for 'b'"));
  ASSERT_TRUE(logged(cap, "Started bridge watcher for 'a'"));
  rig.bridge_blinks("HND_1");
  ASSERT_TRUE(rig.sleeps->await_count(1));
  rig.bridge_blinks("HND_2");
  // The first takeover is still held at this point. If takeovers shared one thread, the second
  // would not reach its wait and this would time out.
  EXPECT_TRUE(rig.sleeps->await_count(2));
  // Each device key has its own set of nodes, so both are first in line with priority 1 and rank
  // 0.
  EXPECT_EQ(cap.find("Bridge down, priority=1, rank=0").size(), 2u);
}

// A serial number that cannot form a valid key still connects. Only the token and the watcher are
// given up, each with its own log line.
TEST(Takeover, RefusedKeyStartsNoWatcher) {
  TakeoverRig rig;
  ::kivo::log::ScopedCapture cap("info");
  ASSERT_TRUE(rig.manager->connect(SnTarget{"HND/7"}, "net", bridge(true)));
  EXPECT_TRUE(logged(cap, "Failed to start bridge watcher for 'net': "));
  EXPECT_EQ(cap.find("Failed to declare @node token: ").size(), 1u);
}

// ------------------------------------------------------------------- grace

TEST(Grace, BridgeBackKeepsTheDeviceElseItGoes) {
  for (bool back : {true, false}) {
    TakeoverRig rig;
    // A protocol other than kivo-proto gives the disconnect-only watcher, whose answer to a loss
    // is the grace period and not a takeover.
    rig.client->shape = [](FakeClientDevice& d) { d.protocol_ = "other"; };
    ::kivo::log::ScopedCapture cap("info");
    rig.sleeps->set_open(false);
    // Optional so that the bridge can be taken away at a chosen moment with `reset()` and put back
    // later.
    std::optional<kz::LivelinessToken> bridge_token;
    bridge_token.emplace(*rig.session->liveliness().declare_token("kivo/HND_7/@alive"));
    ASSERT_TRUE(rig.manager->connect(SnTarget{"HND.7"}, "net", bridge(true)));
    ASSERT_TRUE(logged(cap, "Started disconnect-only bridge watcher for 'net'"));
    bridge_token.reset();
    ASSERT_TRUE(rig.sleeps->await_count(1));
    // Exactly the grace period: no rank step and no jitter are added, although this rig draws its
    // jitter at random.
    EXPECT_EQ(rig.sleeps->waits[0], 2000ms);
    EXPECT_EQ(cap.find("[net] Bridge down (sn=HND_7), re-checking after grace period").size(), 1u);
    // Declared while the watcher is still held, so the bridge is surely back when it looks again
    // after the grace period.
    if (back) bridge_token.emplace(*rig.session->liveliness().declare_token("kivo/HND_7/@alive"));
    rig.sleeps->set_open(true);
    if (back) {
      EXPECT_TRUE(logged(cap, "[net] @alive returned within grace period; keeping connection"));
      EXPECT_EQ(rig.probe().device_names(), std::vector<std::string>{"net"});
    } else {
      EXPECT_TRUE(logged(cap, "[net] Bridge still down, disconnecting"));
      // The log line may come before the clean-up is finished, so the end state is polled. The
      // device has to leave all four lists, not just the list of devices.
      EXPECT_TRUE(eventually([&] {
        auto p = rig.probe();
        return p.device_names().empty() && p.watcher_names().empty() &&
               p.node_token_names().empty() && p.bridge_names().empty();
      }));
    }
  }
}

}  // namespace
}  // namespace kivo::sdk::testing
