#include "base/async.hpp"
#include "zenoh/session.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/channel/mpsc.hpp"
#include "base/runtime.hpp"
#include "base/testing/support.hpp"
#include "zenoh/keyexpr.hpp"
#include "zenoh/tests/nodes.hpp"

namespace kz {
namespace {

using namespace std::chrono_literals;
using kivo::base::Bytes;
using test::all_replies;
using test::drain;
using test::open_node;
using test::text;

// A listening peer and a peer connected to it over loopback TCP.
struct Pair {
  std::shared_ptr<Session> listener;
  std::shared_ptr<Session> connector;
};

Pair open_pair(const std::function<void(Session&)>& before_connect = {}) {
  Pair p;
  p.listener = open_node("peer", R"(["tcp/127.0.0.1:0"])", "[]");
  if (before_connect) before_connect(*p.listener);
  p.connector = open_node("peer", "[]", fmt::format(R"(["{}"])", p.listener->locators().at(0)));
  return p;
}

TEST(ZenohSession, PutReachesMatchingSubscribersLocallyAndAcrossTransport) {
  std::optional<Subscriber> remote;
  auto p = open_pair([&](Session& s) { remote.emplace(*s.declare_subscriber("demo/**")); });
  auto local = p.connector->declare_subscriber("demo/*/temp");
  ASSERT_TRUE(local);
  auto other = p.connector->declare_subscriber("other/**");
  ASSERT_TRUE(other);
  EXPECT_NE(p.listener->zid(), p.connector->zid());

  ASSERT_TRUE(p.connector->put("demo/room/temp", Bytes::copy_from("21")));
  ASSERT_TRUE(p.connector->del("demo/room/temp"));

  for (Subscriber* s : {&*remote, &*local}) {
    auto got = s->receiver().recv_blocking(10s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->key, "demo/room/temp");
    EXPECT_EQ(text(*got), "21");
    EXPECT_EQ(got->kind, SampleKind::Put);
    auto gone = s->receiver().recv_blocking(10s);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->kind, SampleKind::Delete);
  }
  EXPECT_FALSE(other->receiver().try_recv());
}

TEST(ZenohSession, SubscriberDeclaredAfterConnectingIsLearnedByThePeer) {
  auto p = open_pair();
  auto sub = p.connector->declare_subscriber("late/key");
  ASSERT_TRUE(sub);
  // The declaration travels on its own; keep putting until it has arrived.
  std::optional<Sample> got;
  for (int i = 0; i < 200 && !got; ++i) {
    ASSERT_TRUE(p.listener->put("late/key", Bytes::copy_from("x")));
    if (auto r = sub->receiver().recv_blocking(50ms)) got = std::move(*r);
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(got->key, "late/key");
}

TEST(ZenohSession, FullQueueDropsIncomingSamplesAndCountsThem) {
  auto p = open_pair();
  auto sub = p.listener->declare_subscriber("q", 2);
  ASSERT_TRUE(sub);
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(p.listener->put("q", Bytes::copy_from(std::to_string(i))));
  EXPECT_EQ(sub->dropped(), 3u);
  EXPECT_EQ(text(*sub->receiver().try_recv()), "0");
  EXPECT_EQ(text(*sub->receiver().try_recv()), "1");
}

TEST(ZenohSession, PublisherPutsAndReportsMatching) {
  struct Case {
    const char* name;
    bool express;
  };
  for (const Case& c : {Case{"batched", false}, Case{"express", true}}) {
    std::optional<Subscriber> remote;
    auto p = open_pair([&](Session& s) { remote.emplace(*s.declare_subscriber("pub/**")); });
    auto matched = p.connector->declare_publisher("pub/a", c.express);
    auto unmatched = p.connector->declare_publisher("nobody/here", c.express);
    ASSERT_TRUE(matched && unmatched) << c.name;
    // The listener's declaration arrived before open returned.
    EXPECT_TRUE(matched->matching_status()) << c.name;
    EXPECT_FALSE(unmatched->matching_status()) << c.name;

    ASSERT_TRUE(matched->put(Bytes::copy_from("v")));
    auto got = remote->receiver().recv_blocking(10s);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->key, "pub/a");
    EXPECT_EQ(text(*got), "v");

    // A local subscriber counts too; it stops counting once undeclared.
    {
      auto local = p.connector->declare_subscriber("nobody/*");
      ASSERT_TRUE(local);
      EXPECT_TRUE(unmatched->matching_status()) << c.name;
    }
    EXPECT_FALSE(unmatched->matching_status()) << c.name;

    p.connector->close_blocking();
    EXPECT_FALSE(matched->put(Bytes::copy_from("v")));
    EXPECT_FALSE(matched->matching_status());
  }
}

// Lowlatency carries no fragments: a value over its batch size fails the put
// with that link's refusal, yet reaches every other link and local
// subscriber, and the link carries the next value.
TEST(ZenohSession, PutTooLargeForALowLatencyLinkFailsYetReachesTheOthers) {
  auto open = [](std::string_view listen, std::string_view connect, bool lowlatency) {
    auto cfg = test::config("peer", listen, connect);
    EXPECT_TRUE(cfg.insert_json5("transport/unicast/lowlatency", lowlatency ? "true" : "false"));
    auto s = Session::open_blocking(std::move(cfg));
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? *s : nullptr;
  };
  auto low = open(R"(["tcp/127.0.0.1:0"])", "[]", true);
  auto universal = open(R"(["tcp/127.0.0.1:0"])", "[]", false);
  ASSERT_TRUE(low && universal);
  auto low_sub = low->declare_subscriber("big/**");
  auto universal_sub = universal->declare_subscriber("big/**");
  ASSERT_TRUE(low_sub && universal_sub);
  auto node = open("[]",
                   fmt::format(R"(["{}", "{}"])", low->locators().at(0),
                               universal->locators().at(0)),
                   true);
  ASSERT_TRUE(node);
  auto local = node->declare_subscriber("big/**");
  auto publisher = node->declare_publisher("big/pub");
  ASSERT_TRUE(local && publisher);

  const Bytes big(std::vector<std::uint8_t>(65536, 7));
  struct Case {
    const char* name;
    std::function<Result<void>(Bytes)> put;
  };
  for (const Case& c : {
           Case{"session put", [&](Bytes v) { return node->put("big/put", std::move(v)); }},
           Case{"publisher put", [&](Bytes v) { return publisher->put(std::move(v)); }},
       }) {
    auto refused = c.put(big);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().kind, ErrorKind::TooLarge) << c.name;
    EXPECT_TRUE(refused.error().message().starts_with("message too large: ") &&
                refused.error().message().ends_with("exceeds the lowlatency limit of 65535 bytes"))
        << refused.error().message();
    EXPECT_TRUE(c.put(Bytes::copy_from("small"))) << c.name;

    for (Subscriber* s : {&*local, &*universal_sub}) {
      auto first = s->receiver().recv_blocking(10s);
      ASSERT_TRUE(first) << c.name;
      EXPECT_TRUE(first->payload == big) << c.name << ": " << first->payload.size() << " bytes";
      auto next = s->receiver().recv_blocking(10s);
      ASSERT_TRUE(next) << c.name;
      EXPECT_EQ(text(*next), "small") << c.name;
    }
    // The lowlatency link lost only the large value.
    auto got = low_sub->receiver().recv_blocking(10s);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(text(*got), "small") << c.name;
  }
  EXPECT_TRUE(drain(*low_sub).empty());
}


// Which thread ran a callback subscriber's handler, sample by sample.
struct Readers {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::thread::id> ids;

  SampleHandler handler() {
    return [this](const Sample&) {
      std::lock_guard lock(mutex);
      ids.push_back(std::this_thread::get_id());
      cv.notify_all();
    };
  }
  // The reader of the next sample.
  std::optional<std::thread::id> next(std::size_t seen, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, limit, [&] { return ids.size() > seen; })) return std::nullopt;
    return ids[seen];
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return ids.size();
  }
};

// Puts on `key` from `from` until a sample of it is read on `thread`
// (false after 20 s); each waits for its reader first.
bool read_on(Session& from, Readers& readers, std::thread::id thread) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    const std::size_t seen = readers.count();
    if (!from.put("w/noted", Bytes::copy_from("n"))) return false;
    auto reader = readers.next(seen, 10s);
    if (reader && *reader == thread) return true;
  }
  return false;
}

// A thread blocked on a subscriber's queue reads the link itself: what
// comes meanwhile is handled on it (a callback subscriber beside runs
// there), its own sample wakes it straight from the socket; once it let go,
// timed out or answered, the io thread reads again.
TEST(ZenohSession, AWaitingReceiverReadsTheLinkItselfThenHandsItBack) {
  auto p = open_pair();
  Session& a = *p.listener;
  Session& b = *p.connector;
  Readers readers;
  auto noted = a.declare_subscriber("w/noted", readers.handler());
  auto waited = a.declare_subscriber("w/waited");
  auto pub_noted = b.declare_publisher("w/noted");
  auto pub_waited = b.declare_publisher("w/waited");
  ASSERT_TRUE(noted && waited && pub_noted && pub_waited);
  ASSERT_TRUE(kivo::testing::eventually(
      [&] { return pub_noted->matching_status() && pub_waited->matching_status(); }));

  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "answered" : "timed out");
    std::promise<std::thread::id> id;
    std::optional<Sample> got;
    std::thread waiter([&] {
      id.set_value(std::this_thread::get_id());
      auto r = waited->receiver().recv_blocking(answered ? 60s : 3s);
      if (r) got = std::move(*r);
    });
    EXPECT_TRUE(read_on(b, readers, id.get_future().get()));
    if (answered) {
      EXPECT_TRUE(pub_waited->put(Bytes::copy_from("w")));
    }
    waiter.join();
    EXPECT_EQ(got.has_value(), answered);
    if (got) {
      EXPECT_EQ(text(*got), "w");
    }
    // The io thread has the link again.
    const std::size_t seen = readers.count();
    ASSERT_TRUE(pub_noted->put(Bytes::copy_from("n")));
    auto after = readers.next(seen, 10s);
    ASSERT_TRUE(after);
    EXPECT_NE(*after, std::this_thread::get_id());
  }
}

// A get's waiting caller reads its reply itself too, and a session closed
// under a waiting thread ends its wait.
TEST(ZenohSession, AWaitingGetReadsItsReplyAndACloseEndsTheWait) {
  auto p = open_pair();
  Session& a = *p.connector;
  Readers readers;
  auto noted = a.declare_subscriber("w/noted", readers.handler());
  auto pub = p.listener->declare_publisher("w/noted");
  // B answers a get only once told to, so A's caller waits for it. Until
  // A knows B's queryable a get reaches no one and is asked again; each try
  // is named, so that an earlier one arriving late is not the one answered.
  std::mutex mutex;
  std::string want;  // guarded by mutex
  std::optional<Query> held;
  auto answering = p.listener->declare_queryable("w/get", QueryHandler([&](Query q) {
    std::lock_guard lock(mutex);
    if (q.parameters() == want) held.emplace(std::move(q));
  }));
  ASSERT_TRUE(noted && pub && answering);
  ASSERT_TRUE(kivo::testing::eventually([&] { return pub->matching_status(); }));
  std::optional<Replies> replies;
  bool asked = false;
  for (int n = 0; n < 20 && !asked; ++n) {
    {
      std::lock_guard lock(mutex);
      want = fmt::format("try={}", n);
    }
    replies.reset();
    auto r = a.get(fmt::format("w/get?try={}", n), std::nullopt, 60s);
    ASSERT_TRUE(r);
    replies.emplace(std::move(*r));
    asked = kivo::testing::eventually(
        [&] {
          std::lock_guard lock(mutex);
          return held.has_value();
        },
        1s);
  }
  ASSERT_TRUE(asked);

  std::promise<std::thread::id> id;
  std::optional<Reply> got;
  std::thread waiter([&] {
    id.set_value(std::this_thread::get_id());
    auto r = replies->receiver().recv_blocking(60s);
    if (r) got = std::move(*r);
  });
  EXPECT_TRUE(read_on(*p.listener, readers, id.get_future().get()));
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(held->reply("w/get", Bytes::copy_from("r")));
    held.reset();
  }
  waiter.join();
  ASSERT_TRUE(got && got->is_ok());
  EXPECT_EQ(text(got->sample()), "r");

  // The link ends under a waiting thread: it lets it go and waits on,
  // asleep, until its own session closes.
  auto sub = a.declare_subscriber("w/none");
  ASSERT_TRUE(sub);
  std::promise<std::thread::id> second;
  std::promise<pid_t> tid;
  std::thread closed([&] {
    second.set_value(std::this_thread::get_id());
    tid.set_value(::gettid());
    EXPECT_FALSE(sub->receiver().recv_blocking(60s));
  });
  EXPECT_TRUE(read_on(*p.listener, readers, second.get_future().get()));
  const std::string status = fmt::format("/proc/self/task/{}/status", tid.get_future().get());
  p.listener->close_blocking();
  ASSERT_TRUE(kivo::testing::eventually([&] { return a.connected().empty(); }));
  // A wait that kept polling the ended link wakes up again and again, even
  // with naps of most of a second; an idle one sleeps through the whole
  // window. Counted from once it sleeps, as it may still be leaving the link.
  const auto switches = [&] {
    std::ifstream in(status);
    std::uint64_t total = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find("ctxt_switches:") != std::string::npos) {
        total += std::stoull(line.substr(line.find(':') + 1));
      }
    }
    return total;
  };
  // Settled once the count has held still for 50 ms.
  auto last = switches();
  auto still_since = std::chrono::steady_clock::now();
  ASSERT_TRUE(kivo::testing::eventually([&] {
    const auto now = switches();
    if (now != last) {
      last = now;
      still_since = std::chrono::steady_clock::now();
    }
    return std::chrono::steady_clock::now() - still_since >= 50ms;
  }));
  const auto asleep = switches();
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + 1s);
  EXPECT_EQ(switches(), asleep) << "the waiting thread woke up while nothing happened";
  a.close_blocking();
  closed.join();
}

// Several threads blocked on subscribers fed by one link take turns reading
// it: each gets its samples, in order, however the turns fall and as they
// leave one by one (a thread that found the turn taken reads again once it
// is free, not only once another holder comes back).
TEST(ZenohSession, ThreadsWaitingOnOneLinkEachGetTheirSamples) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  auto p = open_pair();
  std::vector<Subscriber> subs;
  std::vector<Publisher> pubs;
  for (int i = 0; i < kThreads; ++i) {
    subs.push_back(*p.connector->declare_subscriber(fmt::format("many/{}", i), 2 * kRounds));
    pubs.push_back(*p.listener->declare_publisher(fmt::format("many/{}", i)));
  }
  ASSERT_TRUE(kivo::testing::eventually([&] {
    return std::ranges::all_of(pubs, [](const Publisher& pub) { return pub.matching_status(); });
  }));
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int> got(kThreads, 0);
  std::vector<int> rounds;
  for (int i = 0; i < kThreads; ++i) rounds.push_back(kRounds * (i + 1) / kThreads);
  std::vector<std::thread> waiters;
  for (int i = 0; i < kThreads; ++i) {
    waiters.emplace_back([&, i] {
      for (int n = 0; n < rounds[static_cast<std::size_t>(i)]; ++n) {
        auto s = subs[static_cast<std::size_t>(i)].receiver().recv_blocking(20s);
        if (!s || text(*s) != std::to_string(n)) return;
        std::lock_guard lock(mutex);
        ++got[static_cast<std::size_t>(i)];
        cv.notify_all();
      }
    });
  }
  // A sample for every thread still there at once, then the next once all
  // have theirs.
  auto all_have = [&](int n) {
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (rounds[i] > n && got[i] <= n) return false;
    }
    return true;
  };
  for (int n = 0; n < kRounds; ++n) {
    for (std::size_t i = 0; i < pubs.size(); ++i) {
      if (rounds[i] > n) {
        ASSERT_TRUE(pubs[i].put(Bytes::copy_from(std::to_string(n))));
      }
    }
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, 30s, [&] { return all_have(n); })) break;
  }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(got, rounds);
}

// ---- lifecycle -----------------------------------------------------------------

TEST(ZenohSession, CloseEndsEveryReceiverAndIsIdempotent) {
  std::optional<Queryable> remote_q;
  auto p = open_pair([&](Session& l) { remote_q.emplace(*l.declare_queryable("slow/**")); });
  Session& s = *p.connector;
  auto sub = s.declare_subscriber("a/**");
  auto qbl = s.declare_queryable("q/**");
  auto lsub = s.liveliness().declare_subscriber("l/**");
  auto pub = s.declare_publisher("a/b");
  ASSERT_TRUE(sub && qbl && lsub && pub);
  auto matching = pub->matching_listener();
  ASSERT_TRUE(matching);
  // A get waiting on a silent remote queryable.
  auto replies = s.get("slow/x", std::nullopt, 60s);
  ASSERT_TRUE(replies);
  ASSERT_TRUE(remote_q->receiver().recv_blocking(10s));

  s.close_blocking();
  s.close_blocking();
  EXPECT_FALSE(sub->receiver().recv_blocking(10s));
  EXPECT_FALSE(qbl->receiver().recv_blocking(10s));
  EXPECT_FALSE(lsub->receiver().recv_blocking(10s));
  EXPECT_FALSE(matching->receiver().recv_blocking(10s));
  EXPECT_FALSE(replies->receiver().recv_blocking(10s));
  EXPECT_FALSE(s.put("a/b", Bytes::copy_from("x")));
  EXPECT_FALSE(s.declare_subscriber("a/b"));
  EXPECT_FALSE(s.get("a/b"));
  EXPECT_FALSE(s.liveliness().declare_token("a/b"));
}

TEST(ZenohSession, AwaitableOpenAndClose) {
  Config cfg = test::config("peer", R"(["tcp/127.0.0.1:0"])", "[]");
  auto rt = kivo::base::Runtime::multi_thread("open-test", 1);
  auto s = rt->block_on(Session::open(std::move(cfg)));
  ASSERT_TRUE(s);
  ASSERT_TRUE(*s) << (*s).error().message();
  auto session = **s;
  // The session outlives the runtime that opened it.
  rt->shutdown();
  rt.reset();
  auto sub = session->declare_subscriber("x");
  ASSERT_TRUE(sub);
  ASSERT_TRUE(session->put("x", Bytes::copy_from("1")));
  EXPECT_TRUE(sub->receiver().recv_blocking(10s));
  auto closed = kivo::base::block_on(session->close());
  EXPECT_TRUE(closed);
  EXPECT_FALSE(sub->receiver().recv_blocking(10s));
  EXPECT_TRUE(kivo::base::block_on(session->close()));
}

TEST(ZenohSession, OpenRefusals) {
  struct Case {
    const char* name;
    const char* mode;
    const char* listen;
    const char* connect;
  };
  const Case cases[] = {
      {"client without endpoint or scouting", "client", "[]", "[]"},
      {"client with nothing listening", "client", "[]", R"(["tcp/127.0.0.1:1"])"},
      {"listen endpoint taken", "peer", "", "[]"},
  };
  auto holder = open_node("peer", R"(["tcp/127.0.0.1:0"])", "[]");
  for (const Case& c : cases) {
    std::string listen = *c.listen ? c.listen : fmt::format(R"(["{}"])", holder->locators().at(0));
    auto s = Session::open_blocking(test::config(c.mode, listen, c.connect));
    EXPECT_FALSE(s) << c.name;
  }
}

TEST(ZenohSession, BadKeysAreRefused) {
  auto s = open_node("peer", R"(["tcp/127.0.0.1:0"])", "[]");
  for (const char* key : {"", "a//b", "a/", "a?b"}) {
    EXPECT_FALSE(s->put(key, Bytes::copy_from("x"))) << key;
    EXPECT_FALSE(s->del(key)) << key;
    EXPECT_FALSE(s->declare_subscriber(key)) << key;
    EXPECT_FALSE(s->declare_publisher(key)) << key;
    EXPECT_FALSE(s->declare_queryable(key)) << key;
    EXPECT_FALSE(s->liveliness().declare_token(key)) << key;
  }
  EXPECT_FALSE(s->get("a//b?x=1"));
}

}  // namespace
}  // namespace kz
