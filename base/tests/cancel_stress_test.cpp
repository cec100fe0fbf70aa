#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/async.hpp"
#include "base/channel/async_mutex.hpp"
#include "base/channel/broadcast.hpp"
#include "base/channel/mpsc.hpp"
#include "base/runtime.hpp"

// Tasks take a shared receiver's lock and wait for an item under it, as an
// asynchronous subscription receive does, while plain threads feed items and
// abort the tasks at random moments: before they start, while queued for the
// lock, while parked in the receive, right after a wake. Every abort must
// end its task, no aborted receive may take an item, and the lock must end
// free.
namespace kivo::base {
namespace {

using namespace std::chrono_literals;

struct MpscKind {
  using Sender = mpsc::Sender<int>;
  using Receiver = mpsc::Receiver<int>;
  static std::pair<Sender, Receiver> make() { return mpsc::channel<int>(1024); }
  static void send(const Sender& tx, int v) { ASSERT_TRUE(tx.try_send(v).has_value()); }
};

struct BroadcastKind {
  using Sender = broadcast::Sender<int>;
  using Receiver = broadcast::Receiver<int>;
  static std::pair<Sender, Receiver> make() { return broadcast::channel<int>(1024); }
  static void send(const Sender& tx, int v) { ASSERT_TRUE(tx.send(v).has_value()); }
};

// Busy-waits a random few microseconds: sleeping would hide the races.
void jitter(std::mt19937& rng) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(rng() % 60);
  while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

template <class Kind>
struct Shared {
  AsyncMutex mutex;
  typename Kind::Receiver rx;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  explicit Shared(typename Kind::Receiver r) : rx(std::move(r)) {}
};

template <class Kind>
asio::awaitable<void> receive_once(std::shared_ptr<Shared<Kind>> shared,
                                   std::shared_ptr<std::optional<int>> got) {
  auto guard = co_await shared->mutex.lock();
  if (shared->inside.fetch_add(1) != 0) shared->overlapped = true;
  struct Leave {
    std::atomic<int>& n;
    ~Leave() { n.fetch_sub(1); }
  } leave{shared->inside};
  auto item = co_await shared->rx.recv();
  if (item) *got = *item;  // taken: recorded before any further suspension
}

template <class Kind>
void stress(std::uint32_t seed) {
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  constexpr int kRounds = 150;
  constexpr int kTasks = 12;
  constexpr int kItems = 5;  // fewer than tasks: some receives wait until aborted
  auto rt = Runtime::multi_thread("cancel-stress", 4);
  std::mt19937 rng(seed);

  for (int round = 0; round < kRounds; ++round) {
    auto [tx, rx] = Kind::make();
    auto shared = std::make_shared<Shared<Kind>>(std::move(rx));
    std::vector<TaskHandle> tasks;
    std::vector<std::shared_ptr<std::optional<int>>> got;
    for (int i = 0; i < kTasks; ++i) {
      got.push_back(std::make_shared<std::optional<int>>());
      tasks.push_back(rt->spawn(receive_once<Kind>(shared, got.back())));
    }
    const std::uint32_t s1 = rng();
    const std::uint32_t s2 = rng();
    const std::uint32_t s3 = rng();
    // Sends and aborts are ordered by `order`: `cut[i]` is how many items
    // were sent before task i was first aborted; it must take none after.
    std::mutex order;
    int sent = 0;
    std::vector<std::optional<int>> cut(kTasks);
    std::thread feeder([&, s1] {
      std::mt19937 r(s1);
      for (int v = 0; v < kItems; ++v) {
        jitter(r);
        std::lock_guard lock(order);
        Kind::send(tx, v);
        ++sent;
      }
    });
    // Two threads abort overlapping random halves of the tasks.
    auto aborter = [&](std::uint32_t s) {
      std::mt19937 r(s);
      std::vector<int> victims(kTasks);
      std::iota(victims.begin(), victims.end(), 0);
      std::shuffle(victims.begin(), victims.end(), r);
      for (int k = 0; k < kTasks / 2; ++k) {
        jitter(r);
        const auto i = static_cast<std::size_t>(victims[static_cast<std::size_t>(k)]);
        std::lock_guard lock(order);
        tasks[i].abort();
        if (!cut[i]) cut[i] = sent;
      }
    };
    std::thread a1(aborter, s2);
    std::thread a2(aborter, s3);
    feeder.join();
    a1.join();
    a2.join();
    // Whatever still waits is aborted now; an abort that never reaches its
    // wait leaves the task parked for good.
    for (auto& t : tasks) t.abort();
    bool stuck = false;
    for (auto& t : tasks) {
      if (!t.join(10s)) stuck = true;  // hang guard only
    }
    if (stuck) {
      ADD_FAILURE() << "round " << round << ": an aborted task stayed parked";
      { auto drop = std::move(tx); }  // closing the channel releases them
      for (auto& t : tasks) (void)t.join();
      return;
    }
    EXPECT_FALSE(shared->overlapped.load()) << "round " << round;
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (*got[i] && cut[i]) {
        EXPECT_LT(**got[i], *cut[i])
            << "round " << round << ": task " << i << " took an item sent after its abort";
      }
    }
    EXPECT_TRUE(shared->mutex.try_lock().has_value()) << "round " << round << ": lock kept";

    // Receives take from the front: the taken items are a prefix, the rest
    // are still queued in order. A cancelled receive that took an item
    // leaves a gap.
    std::vector<int> taken;
    for (auto& g : got) {
      if (*g) taken.push_back(**g);
    }
    std::sort(taken.begin(), taken.end());
    std::vector<int> all = taken;
    for (auto item = shared->rx.try_recv(); item; item = shared->rx.try_recv()) {
      all.push_back(*item);
    }
    std::vector<int> want(kItems);
    std::iota(want.begin(), want.end(), 0);
    ASSERT_EQ(all, want) << "round " << round << ": " << taken.size() << " taken";
  }
}

std::uint32_t seed() {
  const auto s = std::random_device{}();
  std::printf("seed %u\n", s);
  return s;
}

TEST(CancelStress, LockedMpscReceive) { stress<MpscKind>(seed()); }

TEST(CancelStress, LockedBroadcastReceive) { stress<BroadcastKind>(seed()); }

}  // namespace
}  // namespace kivo::base
