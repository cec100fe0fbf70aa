/*
 * Runs puts, queries, liveliness tokens, matching and callbacks over a small network in which a
 * client and a peer are attached to a router. Each test builds its own Star, declares entities on
 * its nodes, acts from one of them and reads the outcome from receivers or handlers. Declarations
 * take time to spread, so a test calls settle or waits for an event the declaration causes before
 * it relies on one. To show that nothing more came, a test first waits for later traffic or the
 * end of a get, and only then looks at the queues without blocking.
 */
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
using test::Star;
using test::text;

// ---- star: client A and peer P attached to router R --------------------------

TEST(ZenohStar, PutFromEachNodeReachesEverySubscriberOnce) {
  Star star;
  std::vector<Subscriber> subs;
  for (auto* node : star.all()) subs.push_back(*node->declare_subscriber("star/**"));
  star.settle();
  for (auto* from : star.all()) {
    ASSERT_TRUE(from->put("star/x", Bytes::copy_from("p")));
    ASSERT_TRUE(from->del("star/x"));
    // Every subscriber's Put and Delete are taken out before the next node sends. All samples
    // carry the same key, so leftovers from one sender would otherwise be counted for the next.
    for (std::size_t i = 0; i < subs.size(); ++i) {
      for (SampleKind kind : {SampleKind::Put, SampleKind::Delete}) {
        auto got = subs[i].receiver().recv_blocking(10s);
        ASSERT_TRUE(got) << star.name(from) << " -> " << i;
        EXPECT_EQ(got->kind, kind);
        EXPECT_EQ(got->key, "star/x");
      }
    }
  }
  // Once each: after a round trip through the router nothing more is queued.
  auto probe = star.a->get("star/nothing", std::nullopt, 5s);
  ASSERT_TRUE(probe);
  all_replies(*probe);
  for (auto& s : subs) EXPECT_TRUE(drain(s).empty());
}

TEST(ZenohStar, GetIsAnsweredByEveryQueryableThenEnds) {
  Star star;
  auto on_r = star.r->declare_queryable("kivo/*/@capability");
  auto on_p = star.p->declare_queryable("kivo/x/@capability");
  auto failing = star.p->declare_queryable("kivo/err");
  ASSERT_TRUE(on_r && on_p && failing);
  star.settle();

  struct Case {
    const char* name;
    const char* selector;
    std::optional<Bytes> payload;
    std::size_t answers;
  };
  // The first three selectors ask for kivo/x/@capability, which both the router's wildcard and P's
  // exact key match, hence 2 answers. kivo/y/@capability matches the wildcard alone, hence 1.
  const Case cases[] = {
      {"parameters verbatim", "kivo/x/@capability?kind=node_types&index=3", std::nullopt, 2},
      {"empty payload is present", "kivo/x/@capability", Bytes{}, 2},
      {"payload", "kivo/x/@capability?", Bytes::copy_from("body"), 2},
      {"one queryable", "kivo/y/@capability", std::nullopt, 1},
  };
  for (const Case& c : cases) {
    // The get has to return before anything is answered, since this same thread takes the queries
    // and replies to them below.
    auto replies = star.a->get(c.selector, c.payload);
    ASSERT_TRUE(replies) << c.name;
    std::string sel = c.selector;
    // Splits at the first '?': "kivo/x/@capability?kind=node_types&index=3" gives that key and
    // "kind=node_types&index=3". A trailing '?' and no '?' at all both give empty parameters.
    auto q = sel.find('?');
    std::string key = sel.substr(0, q);
    std::string params = q == std::string::npos ? "" : sel.substr(q + 1);
    for (Queryable* qb : {&*on_r, &*on_p}) {
      // A queryable whose key does not match gets no query, so waiting on it would run into the 10
      // s limit and fail. For kivo/y this skips P.
      if (!keyexpr_intersects(qb->key(), key)) continue;
      auto query = qb->receiver().recv_blocking(10s);
      ASSERT_TRUE(query) << c.name;
      EXPECT_EQ(query->key(), key) << c.name;
      EXPECT_EQ(query->parameters(), params) << c.name;
      // Presence is compared before content, because an empty payload must arrive as an empty one
      // and not as none.
      ASSERT_EQ(query->payload().has_value(), c.payload.has_value()) << c.name;
      if (c.payload) {
        EXPECT_EQ(query->payload()->as_string_view(), c.payload->as_string_view());
      }
      EXPECT_TRUE(query->reply(key, Bytes::copy_from(qb == &*on_r ? "r" : "p"))) << c.name;
      // Outside the query's key: refused.
      EXPECT_FALSE(query->reply("elsewhere", Bytes::copy_from("no"))) << c.name;
    }
    auto got = all_replies(*replies);
    ASSERT_EQ(got.size(), c.answers) << c.name;
    for (const Reply& r : got) {
      ASSERT_TRUE(r.is_ok()) << c.name;
      EXPECT_EQ(r.sample().key, key);
    }
  }

  auto replies = star.a->get("kivo/err");
  ASSERT_TRUE(replies);
  {
    // The query lives only in this block, so it is gone before all_replies waits for the get to
    // end.
    auto query = failing->receiver().recv_blocking(10s);
    ASSERT_TRUE(query);
    ASSERT_TRUE(query->reply_err(Bytes::copy_from("bad")));
  }
  auto got = all_replies(*replies);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_FALSE(got[0].is_ok());
  EXPECT_EQ(got[0].error().payload.as_string_view(), "bad");
}

TEST(ZenohStar, GetWithoutAnswerEndsEmpty) {
  Star star;
  auto silent = star.p->declare_queryable("quiet/**");
  ASSERT_TRUE(silent);
  star.settle();
  struct Case {
    const char* name;
    const char* key;
  };
  // No queryable: the router's final comes at once. A silent one: the
  // time-out ends the get with no reply of its own.
  for (const Case& c : {Case{"no queryable", "nobody/home"}, Case{"silent", "quiet/x"}}) {
    auto replies = star.a->get(c.key, std::nullopt, 300ms);
    ASSERT_TRUE(replies) << c.name;
    // Declared outside the if so that the query stays alive while all_replies waits below. Were it
    // destroyed at the end of the if, the get might end for that reason instead of by its
    // time-out.
    std::optional<Query> held;
    if (std::string(c.key) == "quiet/x") {
      auto q = silent->receiver().recv_blocking(10s);
      ASSERT_TRUE(q);
      held.emplace(std::move(*q));
    }
    EXPECT_TRUE(all_replies(*replies).empty()) << c.name;
  }
}

TEST(ZenohStar, LivelinessTokensAreFoundAndFollowed) {
  Star star;
  // Declared before any token exists, so its Put reports the token's arrival; the late subscriber
  // further down covers tokens that are already there.
  auto history = star.a->liveliness().declare_subscriber("kivo/*/@alive", true);
  ASSERT_TRUE(history);
  auto token = star.p->liveliness().declare_token("kivo/dev/@alive");
  ASSERT_TRUE(token);
  auto put = history->receiver().recv_blocking(10s);
  ASSERT_TRUE(put);
  EXPECT_EQ(put->key, "kivo/dev/@alive");
  EXPECT_EQ(put->kind, SampleKind::Put);

  for (Session* asker : {star.a.get(), star.p.get(), star.r.get()}) {
    auto replies = asker->liveliness().get("kivo/*/@alive");
    ASSERT_TRUE(replies);
    auto got = all_replies(*replies);
    ASSERT_EQ(got.size(), 1u) << star.name(asker);
    EXPECT_EQ(got[0].sample().key, "kivo/dev/@alive");
  }

  // A second token on the same key: one Delete, after both went.
  auto second = star.r->liveliness().declare_token("kivo/dev/@alive");
  ASSERT_TRUE(second);
  // Both tokens are alive by now, so this Put can only come from the history flag. Two tokens on
  // one key still make a single Put: the next sample read from this queue has to be the Delete.
  auto late = star.a->liveliness().declare_subscriber("kivo/dev/@alive", true);
  ASSERT_TRUE(late);
  auto late_put = late->receiver().recv_blocking(10s);
  ASSERT_TRUE(late_put);
  EXPECT_EQ(late_put->kind, SampleKind::Put);
  { auto drop = std::move(*second); }
  // The router's token went first, so P's is the last on the key. Closing the whole session,
  // without dropping the token itself, has to produce the Delete.
  star.p->close_blocking();
  for (Subscriber* s : {&*history, &*late}) {
    auto gone = s->receiver().recv_blocking(10s);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->kind, SampleKind::Delete);
    EXPECT_EQ(gone->key, "kivo/dev/@alive");
  }
  auto replies = star.a->liveliness().get("kivo/*/@alive");
  ASSERT_TRUE(replies);
  EXPECT_TRUE(all_replies(*replies).empty());
  EXPECT_TRUE(drain(*history).empty());
  EXPECT_TRUE(drain(*late).empty());
}

TEST(ZenohStar, OwnTokenCountsInOwnLivelinessGet) {
  Star star;
  auto mine = star.a->liveliness().declare_token("kivo/d/@node/1");
  auto theirs = star.p->liveliness().declare_token("kivo/d/@node/2");
  ASSERT_TRUE(mine && theirs);
  star.settle();
  auto replies = star.a->liveliness().get("kivo/d/@node/*");
  ASSERT_TRUE(replies);
  // A set, because the two replies may come in either order.
  std::set<std::string> keys;
  for (auto& r : all_replies(*replies)) keys.insert(r.sample().key);
  EXPECT_EQ(keys, (std::set<std::string>{"kivo/d/@node/1", "kivo/d/@node/2"}));
}

TEST(ZenohStar, RouterPublisherFollowsClientSubscriber) {
  Star star;
  auto publisher = star.r->declare_publisher("m/key");
  ASSERT_TRUE(publisher);
  auto listener = publisher->matching_listener();
  ASSERT_TRUE(listener);
  EXPECT_FALSE(publisher->matching_status());
  {
    auto sub = star.a->declare_subscriber("m/*");
    ASSERT_TRUE(sub);
    // Compares the received value itself: a wait that times out holds no value and equals neither
    // true nor false, so it fails both this check and the one for false below.
    EXPECT_EQ(listener->receiver().recv_blocking(10s), true);
    EXPECT_TRUE(publisher->matching_status());
  }
  // The block's end undeclared the client's only matching subscriber, which turns the router's
  // status back to false.
  EXPECT_EQ(listener->receiver().recv_blocking(10s), false);
  // A client publisher learns of the router's subscriber through its Interest.
  auto sub = star.r->declare_subscriber("n/**");
  auto client_pub = star.a->declare_publisher("n/1");
  ASSERT_TRUE(sub && client_pub);
  auto client_listener = client_pub->matching_listener();
  ASSERT_TRUE(client_listener);
  // The router's subscriber may be known already, and then no change need follow. The test waits
  // for one only while the status is still false.
  if (!client_pub->matching_status()) {
    EXPECT_EQ(client_listener->receiver().recv_blocking(10s), true);
  }
  EXPECT_FALSE(listener->receiver().try_recv());
}

// ---- callbacks -----------------------------------------------------------------

// What a callback saw, and on which thread.
struct Heard {
  // "sample <key> <payload>", "reply <payload>", "error" or "end".
  std::string what;
  std::thread::id thread;
};

TEST(ZenohStar, CallbacksRunOnTheThreadThatReadAndMayCallTheSession) {
  Star star;
  // Handlers run on several threads, and this channel brings what they saw back to the test thread
  // in one queue.
  auto [tx, rx] = kivo::base::mpsc::channel<Heard>(64);
  // try_send never blocks the thread running the handler. Its result is dropped, as the test
  // queues far fewer than 64 entries.
  auto heard = [tx](std::string what) { (void)tx.try_send({std::move(what), std::this_thread::get_id()}); };
  // P answers from inside its handler; it keeps the silent key's query.
  std::mutex held_mutex;
  // Guarded by held_mutex, and declared before the queryable so that it outlives the handler that
  // fills it.
  std::vector<Query> held;
  auto answering = star.p->declare_queryable("cb/q/**", QueryHandler([&](Query q) {
    if (q.key() == "cb/q/silent") {
      std::lock_guard lock(held_mutex);
      held.push_back(std::move(q));
      return;
    }
    EXPECT_TRUE(q.reply(q.key(), Bytes::copy_from("from p")));
  }));
  // The router puts again from its handler: a call into its own session.
  auto echo = star.r->declare_subscriber("cb/s/**", SampleHandler([&](const Sample& s) {
    if (s.key == "cb/s/x") {
      EXPECT_TRUE(star.r->put("cb/s/echo", s.payload));
    }
  }));
  // Optional, so that the subscriber can be undeclared in the middle of the test by a reset.
  std::optional<Subscriber> on_a;
  {
    auto sub = star.a->declare_subscriber("cb/s/**", SampleHandler([&](const Sample& s) {
      heard("sample " + s.key + " " + text(s));
    }));
    ASSERT_TRUE(answering && echo && sub);
    on_a.emplace(std::move(*sub));
  }
  star.settle();

  ASSERT_TRUE(star.a->put("cb/s/x", Bytes::copy_from("1")));
  // A's own put reaches its handler on the putting thread, before put returns;
  // the router's echo may already have come in on the reading thread.
  std::vector<Heard> after_put;
  while (auto h = rx.try_recv()) after_put.push_back(std::move(*h));
  auto own = std::ranges::find(after_put, std::string("sample cb/s/x 1"), &Heard::what);
  ASSERT_NE(own, after_put.end());
  EXPECT_EQ(own->thread, std::this_thread::get_id());
  auto back = std::ranges::find(after_put, std::string("sample cb/s/echo 1"), &Heard::what);
  if (back == after_put.end()) {
    auto echo_heard = rx.recv_blocking(10s);
    ASSERT_TRUE(echo_heard);
    after_put.push_back(std::move(*echo_heard));
    // push_back may have moved the vector's storage, so back is set anew. own is not used after
    // this point for the same reason.
    back = after_put.end() - 1;
  }
  EXPECT_EQ(back->what, "sample cb/s/echo 1");
  EXPECT_NE(back->thread, std::this_thread::get_id());
  // A's own sample and the router's echo, each heard once.
  EXPECT_EQ(after_put.size(), 2u);

  // An empty optional marks the end of the get; it comes after the replies, or alone when there
  // were none.
  auto on_reply = [&](std::optional<Reply> r) {
    heard(!r ? "end" : r->is_ok() ? "reply " + text(r->sample()) : "error");
  };
  // A get's replies, then its end; a silent queryable's get ends at the time-out.
  // The answered one's time-out is long: its end must come from the answer.
  for (const char* key : {"cb/q/x", "cb/q/silent"}) {
    const auto timeout = std::string_view(key) == "cb/q/x" ? 5000ms : 300ms;
    auto replies = star.a->get(key, std::nullopt, timeout, ReplyHandler(on_reply));
    ASSERT_TRUE(replies) << key;
    // With a handler given, replies go to it and the get's own receiver stays empty.
    EXPECT_FALSE(replies->receiver().try_recv()) << key;
    if (std::string_view(key) == "cb/q/x") {
      auto got = rx.recv_blocking(10s);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->what, "reply from p");
      EXPECT_NE(got->thread, std::this_thread::get_id());
    }
    // Waited for while replies is still in scope: dropping it cancels the get, and a cancelled get
    // reports no end.
    auto end = rx.recv_blocking(10s);
    ASSERT_TRUE(end) << key;
    EXPECT_EQ(end->what, "end") << key;
  }
  {
    std::lock_guard lock(held_mutex);
    // The silent get has already timed out, so letting go of its query now must not cause another
    // event.
    held.clear();
  }

  // Undeclared or cancelled: the handler hears nothing more, not even an end.
  on_a.reset();
  // A's own puts reach its handlers before put returns, so a handler still declared would have
  // queued an entry by the next line.
  ASSERT_TRUE(star.a->put("cb/s/own", Bytes::copy_from("2")));
  {
    // The time-out is far longer than the test, so an "end" heard later could not be put down to
    // it. Leaving the block drops the replies and thereby cancels the get.
    auto cancelled = star.a->get("cb/q/silent", std::nullopt, 60s, ReplyHandler(on_reply));
    ASSERT_TRUE(cancelled);
  }
  ASSERT_TRUE(star.p->put("cb/s/y", Bytes::copy_from("2")));
  // A queue subscriber beside the undeclared one still gets the sample.
  auto witness = star.a->declare_subscriber("cb/s/**");
  ASSERT_TRUE(witness);
  star.settle();
  ASSERT_TRUE(star.p->put("cb/s/z", Bytes::copy_from("3")));
  ASSERT_TRUE(witness->receiver().recv_blocking(10s));
  // One check covers everything since the reset: A's own put, P's two puts, and any reply or end
  // of the cancelled get. The witness's sample shows that A was still receiving meanwhile.
  EXPECT_FALSE(rx.try_recv());
}

// ---- a waiting thread reads the link ----------------------------------------------

}  // namespace
}  // namespace kz
