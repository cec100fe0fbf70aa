// The device watcher: alive-token events of one device, from tokens of this
// process and from a bridge process (zdev) over loopback.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/testing/support.hpp"
#include "client/zenoh/tests/zdev.hpp"
#include "client/zenoh/watcher.hpp"
#include "zenoh/tests/nodes.hpp"

namespace kivo::client {
namespace {

using namespace std::chrono_literals;
using kivo::testing::eventually;
using testing::Zdev;

constexpr std::string_view kTarget = "kivo_client::zenoh::watcher";

/// What the callbacks got, in call order.
class Calls {
 public:
  watcher::WatchCallback down() {
    return [this](std::string id) { add("down " + id); };
  }
  watcher::WatchCallback up() {
    return [this](std::string id) { add("up " + id); };
  }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void add(std::string s) {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(s));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
};

std::size_t count(const log::ScopedCapture& cap, std::string_view text) {
  return cap.find(text, kTarget).size();
}

class DeviceWatcherTest : public ::testing::Test {
 protected:
  std::expected<base::TaskHandle, ZenohError> start(SessionHandle session, std::string sn,
                                                    bool with_up = true) {
    auto started = rt->block_on(watcher::start_watcher(std::move(session), std::move(sn),
                                                       calls.down(),
                                                       with_up ? calls.up() : nullptr));
    EXPECT_TRUE(started);
    if (!started) {
      return std::unexpected(ZenohError::of(ZenohError::Kind::WatchFailed, "block_on failed"));
    }
    return std::move(*started);
  }

  Calls calls;
  log::ScopedCapture cap;
  // Last: its tasks end before what their callbacks use.
  std::unique_ptr<base::Runtime> rt = base::Runtime::multi_thread("watch-test", 2);
};

TEST_F(DeviceWatcherTest, ReportsEveryAppearanceAndDisappearanceWithTheKeysId) {
  auto session = kz::test::open_node("peer", "[]", "[]");
  ASSERT_TRUE(session);
  // Alive before the watcher starts: reported from the history.
  std::optional<kz::LivelinessToken> token{*session->liveliness().declare_token(
      "kivo/HND_1_2/@alive")};
  auto other = session->liveliness().declare_token("kivo/HND_9/@alive");
  ASSERT_TRUE(other);
  // The owner's serial number has dots; the callbacks get the key's form.
  auto task = start(session, "HND.1.2");
  ASSERT_TRUE(task) << task.error().text;
  ASSERT_TRUE(eventually([&] { return calls.seen().size() == 1; }));

  token.reset();
  ASSERT_TRUE(eventually([&] { return calls.seen().size() == 2; }));
  // No up/down state is kept: a second round is reported again.
  token.emplace(*session->liveliness().declare_token("kivo/HND_1_2/@alive"));
  token.reset();
  ASSERT_TRUE(eventually([&] { return calls.seen().size() == 4; }));
  EXPECT_EQ(calls.seen(), (std::vector<std::string>{"up HND_1_2", "down HND_1_2", "up HND_1_2",
                                                    "down HND_1_2"}));
  EXPECT_EQ(count(cap, "Bridge up: device HND_1_2"), 2u);
  auto downs = cap.find("Bridge down: device HND_1_2", kTarget);
  ASSERT_EQ(downs.size(), 2u);
  EXPECT_EQ(downs[0].level, log::Level::Warn);
  EXPECT_EQ(cap.find("HND_9", kTarget).size(), 0u);

  // The task ends with its session.
  session->close_blocking();
  EXPECT_TRUE(eventually([&] { return task->is_finished(); }));
}

TEST_F(DeviceWatcherTest, KeysNotOfTheAliveFormAreSkipped) {
  auto session = kz::test::open_node("peer", "[]", "[]");
  ASSERT_TRUE(session);
  // "**" widens the watched key to tokens the alive-key parse refuses.
  auto task = start(session, "**");
  ASSERT_TRUE(task) << task.error().text;
  auto bad = session->liveliness().declare_token("kivo/a/b/@alive");
  auto good = session->liveliness().declare_token("kivo/HND_1/@alive");
  ASSERT_TRUE(bad && good);
  // Local events arrive in declaration order: once the good one is seen,
  // the bad ones were handled.
  ASSERT_TRUE(eventually([&] { return !calls.seen().empty(); }));
  EXPECT_EQ(calls.seen(), std::vector<std::string>{"up HND_1"});
  EXPECT_EQ(cap.find("Bridge", kTarget).size(), 1u);
  task->abort();
  EXPECT_TRUE(eventually([&] { return task->is_finished(); }));
}

TEST_F(DeviceWatcherTest, ARefusedSubscriptionStartsNothing) {
  auto session = kz::test::open_node("peer", "[]", "[]");
  ASSERT_TRUE(session);
  session->close_blocking();
  auto task = start(session, "HND_1");
  ASSERT_FALSE(task);
  EXPECT_EQ(task.error().kind, ZenohError::Kind::WatchFailed);
  EXPECT_NE(task.error().text, "");
}

TEST_F(DeviceWatcherTest, FollowsABridgeProcess) {
  // The watcher's node is the router the bridge process attaches to.
  kz::Config cfg = kz::test::config("router", R"(["tcp/127.0.0.1:0"])", "[]");
  ASSERT_TRUE(cfg.insert_json5("transport/link/tx/lease", "1000"));
  auto opened = kz::Session::open_blocking(std::move(cfg));
  ASSERT_TRUE(opened);
  auto router = *opened;
  const auto lease = 1000ms;
  auto at = fmt::format(R"(["{}"])", router->locators().at(0));
  Zdev bridge{"HND_1", {"--mode", "client", "--connect", at}};
  ASSERT_TRUE(bridge.ok());
  ASSERT_TRUE(bridge.cmd("token"));
  ASSERT_TRUE(eventually([&] {
    auto r = router->liveliness().get("kivo/HND_1/@alive", 500ms);
    return r && r->receiver().recv_blocking().has_value();
  }));

  // A bridge already up: one "Bridge up", no up-callback given.
  auto task = start(router, "HND_1", /*with_up=*/false);
  ASSERT_TRUE(task) << task.error().text;
  ASSERT_TRUE(eventually([&] { return count(cap, "Bridge up: device HND_1") == 1; }));

  // Its orderly stop, and its return.
  ASSERT_TRUE(bridge.cmd("untoken"));
  ASSERT_TRUE(eventually([&] { return calls.seen().size() == 1; }));
  ASSERT_TRUE(bridge.cmd("token"));
  ASSERT_TRUE(eventually([&] { return count(cap, "Bridge up: device HND_1") == 2; }));

  // Killed: nothing says goodbye; the lease (or the closed link) tells.
  bridge.kill();
  // Bound well past the lease: a loaded machine is slow to tell.
  EXPECT_TRUE(eventually([&] { return calls.seen().size() == 2; }, lease * 5));
  EXPECT_EQ(calls.seen(), (std::vector<std::string>{"down HND_1", "down HND_1"}));
  EXPECT_EQ(count(cap, "Bridge down: device HND_1"), 2u);
  EXPECT_EQ(count(cap, "Bridge up: device HND_1"), 2u);
  router->close_blocking();
  EXPECT_TRUE(eventually([&] { return task->is_finished(); }));
}

}  // namespace
}  // namespace kivo::client
