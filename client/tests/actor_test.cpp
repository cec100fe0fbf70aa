#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "base/async.hpp"
#include "base/channel/broadcast.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "client/message/manager.hpp"
#include "client/tests/fake_transport.hpp"
#include "core/frame/messages.hpp"

namespace kivo::client {
namespace {

using namespace std::chrono_literals;
using testing::FakeLink;
using testing::FakeTransport;
using testing::make_frame;
namespace fr = core::frame;

constexpr std::string_view kActor = "kivo_client::message::actor";

fr::FrameBuilder request_frame(std::uint8_t msg_type, std::uint32_t session = 5) {
  fr::FrameBuilder b;
  b.header.msg_type = msg_type;
  b.header.session_id = session;
  const std::uint8_t payload[] = {0x01, 0x00, 0x05};
  (void)b.set_payload(payload);
  return b;
}

std::uint32_t seq_of(const std::vector<std::uint8_t>& frame) {
  auto h = fr::PacketHeader::decode(frame);
  return h ? h->seq : 0xFFFFFFFF;
}

/// Answers every request with code + 1, same session and seq, and a
/// payload of the status prefix plus the seq's low byte.
FakeLink::Responder echo() {
  return [](const fr::Frame& req) {
    return std::vector<std::vector<std::uint8_t>>{
        make_frame(static_cast<std::uint8_t>(req.header.msg_type + 1), req.header.session_id,
                   req.header.seq, {0, 0, 1, static_cast<std::uint8_t>(req.header.seq)})};
  };
}

/// Every case runs twice: callers sending from their own threads while the
/// link is idle, and every send going through the actor (a transport that
/// cannot take a frame from a caller's thread).
class ActorTest : public ::testing::TestWithParam<bool> {
 protected:
  /// Retransmissions far beyond any test's span, so a loaded machine
  /// cannot reorder what the fake sees.
  static MessageConfig quiet() {
    MessageConfig c;
    c.retry_policy = RetryPolicy::fixed(600'000);
    c.request_timeout_ms = 60'000;
    return c;
  }

  /// A retry schedule that runs its course in well under a second.
  static MessageConfig fast() {
    MessageConfig c;
    c.retry_policy = RetryPolicy::fixed(40);
    c.max_retries = 3;
    c.retry_check_interval_ms = 5;
    c.request_timeout_ms = 10'000;
    return c;
  }

  MessageManager& start(MessageConfig config = quiet()) {
    link->direct_sends(GetParam());
    manager.emplace(MessageManager::start(*rt, std::make_unique<FakeTransport>(link), config).value());
    actor = manager->actor_task();
    return *manager;
  }

  /// Runs `a` on the runtime; the result arrives through the receiver.
  template <class T>
  base::oneshot::Receiver<T> launch(asio::awaitable<T> a) {
    auto [tx, rx] = base::oneshot::channel<T>();
    rt->spawn([](asio::awaitable<T> task, base::oneshot::Sender<T> out) -> asio::awaitable<void> {
      (void)out.send(co_await std::move(task));
    }(std::move(a), std::move(tx)));
    return std::move(rx);
  }

  template <class T>
  T wait(base::oneshot::Receiver<T>& rx) {
    auto r = rx.recv_blocking(20s);
    if (!r) ADD_FAILURE() << "no result: " << r.error().message();
    return r ? std::move(*r) : T{};
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    auto rx = launch(std::move(a));
    return wait(rx);
  }

  bool logged(std::string_view text) const { return !capture.find(text, kActor).empty(); }

  void TearDown() override {
    if (HasFailure()) {
      for (auto& r : capture.records()) std::fprintf(stderr, "  log %s: %s\n", r.target.c_str(), r.message.c_str());
    }
    if (manager) (void)run(manager->shutdown());
    manager.reset();
    EXPECT_TRUE(actor.join(10s)) << "actor did not stop";
  }

  log::ScopedCapture capture{"trace"};
  std::unique_ptr<base::Runtime> rt = base::Runtime::multi_thread("actor-test", 2);
  std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
  std::optional<MessageManager> manager;
  base::TaskHandle actor;
};

TEST_P(ActorTest, ResponsesMatchRequestsBySeq) {
  auto& m = start();
  auto first = launch(m.request(request_frame(fr::msg::kGet)));
  EXPECT_EQ(seq_of(link->wait_sent(0)), 1u);
  auto second = launch(m.request(request_frame(fr::msg::kSet)));
  EXPECT_EQ(seq_of(link->wait_sent(1)), 2u);

  link->deliver(make_frame(0x23, 5, 2, {0, 0, 1, 0xB2}));
  link->deliver(make_frame(0x21, 5, 1, {0, 0, 1, 0xA1}));
  auto a = wait(first);
  auto b = wait(second);
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(a->header.msg_type, 0x21);
  EXPECT_EQ(a->payload()[3], 0xA1);
  EXPECT_EQ(b->header.msg_type, 0x23);
  EXPECT_EQ(b->payload()[3], 0xB2);
}

TEST_P(ActorTest, UnansweredRequestIsRetransmittedThenTimesOut) {
  auto& m = start(fast());
  auto r = run(m.request(request_frame(fr::msg::kGet)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ClientError::operation_timeout());

  const auto sent = link->sent();
  ASSERT_EQ(sent.size(), 4u);  // the first transmission and max_retries more
  for (std::size_t i = 1; i < sent.size(); ++i) {
    auto want = sent[0];
    want[3] |= fr::kFlagRetransmission;
    ASSERT_EQ(sent[i].size(), want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end() - 2, sent[i].begin())) << i;
    EXPECT_NE(sent[i], sent[0]);
    EXPECT_TRUE(fr::Frame::decode(sent[i])) << "fresh CRC " << i;
  }
  EXPECT_TRUE(logged("Registered request for retry: seq=1, msg_type=0x20"));
  EXPECT_TRUE(logged("Retrying request: session_id=5, seq=1, retry_count=3"));
  auto timeouts = capture.find("Request timeout after ", kActor);
  ASSERT_EQ(timeouts.size(), 1u);
  EXPECT_EQ(timeouts[0].level, log::Level::Error);
  EXPECT_NE(timeouts[0].message.find(
                "s: session_id=5, seq=1 - Please check: 1) Device is reachable (same subnet) 2) "
                "Device IP configuration is correct 3) Firewall settings"),
            std::string::npos)
      << timeouts[0].message;
}

// Idle, the retry clock sleeps until the earliest deadline; a request whose
// deadline comes sooner than the one it sleeps towards wakes it.
TEST_P(ActorTest, SoonerDeadlineWakesTheRetryClock) {
  auto c = fast();
  c.retry_policy = RetryPolicy::exponential(200, 10'000);  // waits 200, 400, 800 ms
  auto& m = start(c);
  auto first = launch(m.request(request_frame(fr::msg::kGet)));
  (void)link->wait_sent(2);  // the first request's second retransmission; the next is 800 ms out
  auto second = launch(m.request(request_frame(fr::msg::kSet)));
  EXPECT_EQ(seq_of(link->wait_sent(3)), 2u);
  const auto retransmitted = link->wait_sent(4);
  EXPECT_EQ(seq_of(retransmitted), 2u) << "the later request's retransmission came first";
  EXPECT_NE(retransmitted[3] & fr::kFlagRetransmission, 0);
}

TEST_P(ActorTest, ManagerTimeoutFiresBeforeTheActorGivesUp) {
  auto c = fast();
  c.retry_policy = RetryPolicy::fixed(60'000);
  // Long enough for the request to leave through the actor's queue on a slow host.
  c.request_timeout_ms = 500;
  auto& m = start(c);
  auto r = run(m.request(request_frame(fr::msg::kGet)));
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt::format("{}", r.error()), "Operation timeout - device not responding");
  EXPECT_EQ(link->sent_count(), 1u);
  EXPECT_FALSE(logged("Request timeout after"));
}

TEST_P(ActorTest, BadAndStrayReplies) {
  // A reply damaged on the way counts as lost: the resend brings a good one.
  auto& m = start(fast());
  std::atomic<int> sent{0};
  link->set_responder([&sent](const fr::Frame& req) {
    auto reply = make_frame(0x21, 5, req.header.seq);
    if (sent++ == 0) reply.back() ^= 0xFF;
    return std::vector<std::vector<std::uint8_t>>{reply};
  });
  auto r = run(m.request(request_frame(fr::msg::kGet)));
  ASSERT_TRUE(r) << fmt::format("{}", r.error());
  EXPECT_EQ(sent.load(), 2);
  EXPECT_EQ(capture.find("Response CRC mismatch: seq=1, msg_type=0x21, dropped as lost", kActor).size(), 1u);

  // Nothing pending now.
  const auto before = link->delivered();
  link->deliver(make_frame(0x21, 5, 9));
  ASSERT_TRUE(link->wait_processed(before + 1));
  auto warn = capture.find("No pending request for seq=9, msg_type=0x21, pending_seqs=[]", kActor);
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, log::Level::Warn);
}

TEST_P(ActorTest, PendingSeqsAreListedInStrayWarnings) {
  auto& m = start();
  auto a = launch(m.request(request_frame(fr::msg::kGet)));
  auto b = launch(m.request(request_frame(fr::msg::kGet)));
  link->wait_sent(1);
  link->deliver(make_frame(0x21, 5, 42));
  link->deliver(make_frame(0x21, 5, 1));
  link->deliver(make_frame(0x21, 5, 2));
  EXPECT_TRUE(wait(a));
  EXPECT_TRUE(wait(b));
  EXPECT_TRUE(logged("No pending request for seq=42, msg_type=0x21, pending_seqs=[1, 2]"));
}

// A response ends its request's retransmissions even when its header
// carries a session id other than the request's.
TEST_P(ActorTest, ResponsesWithOtherSessionIdsEndRetransmission) {
  auto config = fast();
  config.retry_policy = RetryPolicy::fixed(250);
  auto& m = start(config);
  struct Case {
    std::uint8_t request;
    std::uint32_t request_session;
    std::uint8_t response;
    std::uint32_t response_session;
  };
  const Case cases[] = {
      {fr::msg::kHello, 0, fr::msg::kHelloResp, 0x1234},  // new session from HELLO
      {fr::msg::kGet, 5, fr::msg::kGetResp, 77},          // foreign session id
      {fr::msg::kSet, 5, fr::msg::kSetResp, 5},
  };
  std::uint32_t seq = 0;
  std::vector<std::size_t> sent_when_answered;  // a slow answer may follow a resend, nothing after
  for (const auto& c : cases) {
    ++seq;
    const std::size_t before = link->sent_count();
    auto rx = launch(m.request(request_frame(c.request, c.request_session)));
    ASSERT_EQ(seq_of(link->wait_sent(before)), seq);
    link->deliver(make_frame(c.response, c.response_session, seq));
    auto r = wait(rx);
    ASSERT_TRUE(r) << r.error().message();
    sent_when_answered.push_back(link->sent_count());
    EXPECT_EQ(r->header.session_id, c.response_session);
    EXPECT_TRUE(logged(fmt::format("Completed retry tracking for seq={}", seq))) << seq;
  }
  // A later unanswered request runs through all its retries; the answered
  // ones, registered earlier on the same schedule, would have been resent
  // by then.
  auto r = run(m.request(request_frame(fr::msg::kGet)));
  EXPECT_EQ(r.error(), ClientError::operation_timeout());
  const auto sent = link->sent();
  for (std::uint32_t s = 1; s <= seq; ++s) {
    EXPECT_EQ(std::count_if(sent.begin() + static_cast<std::ptrdiff_t>(sent_when_answered[s - 1]),
                            sent.end(), [&](auto& f) { return seq_of(f) == s; }),
              0)
        << s;
  }
  EXPECT_EQ(capture.find("Request timeout after", kActor).size(), 1u);
}

TEST_P(ActorTest, UntrackedRequestsAreSentOnce) {
  auto c = fast();
  c.request_timeout_ms = 60'000;
  auto& m = start(c);
  std::vector<base::oneshot::Receiver<Result<fr::Frame>>> waiting;
  const std::uint8_t untracked[] = {fr::msg::kDiscover, fr::msg::kHeartbeat, fr::msg::kTimeSync,
                                    fr::msg::kTimeOffset};
  for (auto t : untracked) waiting.push_back(launch(m.request(request_frame(t, 0))));
  link->wait_sent(std::size(untracked) - 1);
  // A frame too short for a header is sent, never tracked, and can still
  // be answered by seq.
  auto short_frame = launch(m.send(base::Bytes(std::vector<std::uint8_t>{0x4B, 0x10, 0x20}), 500,
                                   60'000));
  link->wait_sent(std::size(untracked));
  auto r = run(m.request(request_frame(fr::msg::kNodes)));
  EXPECT_EQ(r.error(), ClientError::operation_timeout());
  EXPECT_EQ(link->sent_count(), std::size(untracked) + 1 + 4);
  const auto reply = make_frame(fr::msg::kGetResp, 0, 500);
  link->deliver(reply);
  auto answered = wait(short_frame);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->to_vector(), reply);
  ASSERT_TRUE(run(m.shutdown()));
  for (auto& w : waiting) EXPECT_EQ(wait(w).error(), ClientError::disconnected());
}

TEST_P(ActorTest, NothingIsRetransmittedWithRetriesDisabled) {
  auto c = fast();
  c.retry_enabled = false;
  c.request_timeout_ms = 500;  // several retry periods
  auto& m = start(c);
  auto r = run(m.request(request_frame(fr::msg::kGet)));
  EXPECT_EQ(r.error(), ClientError::operation_timeout());
  EXPECT_EQ(link->sent_count(), 1u);
  EXPECT_FALSE(logged("Registered request for retry"));
}

TEST_P(ActorTest, LateResponseCompletesAndDuplicateIsDropped) {
  auto config = fast();
  config.max_retries = 1000;  // still pending whenever the answer comes
  auto& m = start(config);
  auto rx = launch(m.request(request_frame(fr::msg::kGet)));
  link->wait_sent(1);  // retransmitted once
  link->deliver(make_frame(0x21, 5, 1));
  ASSERT_TRUE(wait(rx));
  const auto before = link->delivered();
  link->deliver(make_frame(0x21, 5, 1));
  ASSERT_TRUE(link->wait_processed(before + 1));
  EXPECT_TRUE(logged("No pending request for seq=1, msg_type=0x21, pending_seqs=[]"));
}

TEST_P(ActorTest, HeartbeatResponseIsLoggedAndCompletes) {
  auto& m = start();
  link->set_responder(echo());
  auto r = run(m.request(request_frame(fr::msg::kHeartbeat)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.msg_type, fr::msg::kHeartbeatResp);
  EXPECT_TRUE(logged("Received HEARTBEAT_RESP: seq=1"));
}

TEST_P(ActorTest, MalformedFramesAreDropped) {
  auto& m = start();
  auto bad_magic = make_frame(0x21, 5, 1);
  bad_magic[0] = 0x4C;
  link->deliver({1, 2, 3, 4, 5});
  link->deliver(bad_magic);
  link->deliver(make_frame(0x77, 5, 1));
  link->deliver_nothing();
  link->set_responder(echo());
  auto r = run(m.request(request_frame(fr::msg::kGet)));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->header.seq, 1u);
  EXPECT_TRUE(logged("Received frame too short: 5 bytes"));
  EXPECT_TRUE(logged(
      "Failed to decode header: InvalidMagic, data[..16]=[4c, 10, 21, 00, 05, 00, 00, 00, 01, "
      "00, 00, 00, 00, 00, 00, 00]"));
  EXPECT_TRUE(logged("Unexpected msg_type: 0x77"));
}

TEST_P(ActorTest, SendFailuresAndFramesWithoutResponse) {
  auto& m = start(fast());
  link->fail_next_send(TransportError::send_failed());
  auto r = run(m.request(request_frame(fr::msg::kGet)));
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt::format("{}", r.error()), "Transport error: Send failed");
  EXPECT_TRUE(logged("Failed to send frame: Send failed"));

  auto frame = base::Bytes(make_frame(fr::msg::kStreamData, 5, 0));
  EXPECT_TRUE(run(m.send_frame(frame)));
  link->fail_next_send(TransportError::io("No route to host (os error 113)"));
  EXPECT_EQ(fmt::format("{}", run(m.send_frame(frame)).error()),
            "Transport error: IO error: No route to host (os error 113)");

  EXPECT_TRUE(run(m.send_without_response(request_frame(fr::msg::kStreamData))));
  EXPECT_EQ(seq_of(link->sent().back()), 2u);

  // A failed send is not retransmitted: a later request times out alone.
  auto later = run(m.request(request_frame(fr::msg::kGet)));
  EXPECT_EQ(later.error(), ClientError::operation_timeout());
  const auto sent = link->sent();
  EXPECT_EQ(std::ranges::count_if(sent, [](auto& f) { return seq_of(f) == 1; }), 1);
}

TEST_P(ActorTest, EncodeFailureUsesUpASeq) {
  auto& m = start();
  fr::FrameBuilder big = request_frame(fr::msg::kSet);
  std::vector<std::uint8_t> payload(1481, 0xAB);
  ASSERT_TRUE(big.set_payload(payload));
  auto r = run(m.request(big));
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt::format("{}", r.error()), "Protocol error: Encode failed: BufferTooSmall");
  EXPECT_EQ(link->sent_count(), 0u);
  link->set_responder(echo());
  auto ok = run(m.request(request_frame(fr::msg::kGet)));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->header.seq, 2u);
}

// Every way the actor stops answers the waiting requests, and later
// requests fail without touching the transport.
TEST_P(ActorTest, StoppingAnswersEveryWaiter) {
  enum class Stop { Shutdown, DropSenders, ReceiveError };
  struct Case {
    Stop how;
    const char* want;
    const char* log;
  };
  const Case cases[] = {
      {Stop::Shutdown, "Disconnected", "MessageActor shutting down (requested)"},
      {Stop::DropSenders, "Disconnected",
       "MessageActor channel closed with 2 pending requests (possible timeout or connection "
       "failure)"},
      {Stop::ReceiveError, "Transport error: IO error: reset", "Transport recv error: IO error: reset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    capture.clear();
    link = std::make_shared<FakeLink>();
    auto& m = start();
    auto a = launch(m.request(request_frame(fr::msg::kGet)));
    auto b = launch(m.request(request_frame(fr::msg::kSet)));
    link->wait_sent(1);
    switch (c.how) {
      case Stop::Shutdown:
        EXPECT_TRUE(run(m.shutdown()));
        break;
      case Stop::DropSenders:
        manager.reset();  // the requests dropped their sender copies once queued
        break;
      case Stop::ReceiveError:
        link->fail_receive(TransportError::io("reset"));
        break;
    }
    EXPECT_EQ(fmt::format("{}", wait(a).error()), c.want);
    EXPECT_EQ(fmt::format("{}", wait(b).error()), c.want);
    ASSERT_TRUE(actor.join(10s));
    EXPECT_TRUE(logged(c.log));
    EXPECT_TRUE(logged("MessageActor stopped"));
    if (manager) {
      const auto sent = link->sent_count();
      EXPECT_EQ(run(manager->request(request_frame(fr::msg::kGet))).error(),
                ClientError::disconnected());
      EXPECT_EQ(run(manager->shutdown()).error(), ClientError::disconnected());
      EXPECT_EQ(link->sent_count(), sent);
    }
  }
  manager.reset();
}

// A caller aborted while it waits leaves its reply slot: the reply that
// comes later finds nobody and is dropped, and the link serves the next
// request as before.
TEST_P(ActorTest, AbortedWaiterLeavesItsReplySlot) {
  auto& m = start();
  auto waiting = rt->spawn([](MessageManager mgr) -> asio::awaitable<void> {
    (void)co_await mgr.request(request_frame(fr::msg::kGet));
    ADD_FAILURE() << "an aborted request returned";
  }(m));
  (void)link->wait_sent(0);
  waiting.abort();
  ASSERT_TRUE(waiting.join(10s));
  EXPECT_EQ(waiting.outcome(), base::TaskOutcome::Aborted);

  const auto before = link->delivered();
  link->deliver(make_frame(0x21, 5, 1, {0, 0, 1, 0xA1}));
  ASSERT_TRUE(link->wait_processed(before + 1));
  EXPECT_TRUE(capture.find("No pending request", kActor).empty());

  link->set_responder(echo());
  auto r = run(m.request(request_frame(fr::msg::kGet)));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->header.seq, 2u);
}

// A plain thread that waits on its reply itself gets what a task gets: the
// answer, a timeout, the reason the actor stopped; later requests fail
// without touching the transport.
TEST_P(ActorTest, BlockingCallerGetsWhatATaskGets) {
  enum class Then { Answer, Nothing, Shutdown, ReceiveError };
  struct Case {
    Then then;
    std::uint64_t timeout_ms;
    const char* want;
  };
  const Case cases[] = {
      {Then::Answer, 60'000, ""},
      {Then::Nothing, 30, "Operation timeout - device not responding"},
      {Then::Shutdown, 60'000, "Disconnected"},
      {Then::ReceiveError, 60'000, "Transport error: IO error: reset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    link = std::make_shared<FakeLink>();
    auto config = quiet();
    config.request_timeout_ms = c.timeout_ms;
    auto& m = start(config);
    std::optional<Result<fr::Frame>> got;
    std::thread caller([&] { got.emplace(m.request_blocking(request_frame(fr::msg::kGet))); });
    EXPECT_EQ(seq_of(link->wait_sent(0)), 1u);
    switch (c.then) {
      case Then::Answer: link->deliver(make_frame(0x21, 5, 1, {0, 0, 1, 0xA1})); break;
      case Then::Nothing: break;
      case Then::Shutdown: EXPECT_TRUE(run(m.shutdown())); break;
      case Then::ReceiveError: link->fail_receive(TransportError::io("reset")); break;
    }
    caller.join();
    ASSERT_TRUE(got);
    if (*c.want == 0) {
      ASSERT_TRUE(*got) << got->error().message();
      EXPECT_EQ((*got)->header.msg_type, 0x21);
      EXPECT_EQ((*got)->payload()[3], 0xA1);
    } else {
      ASSERT_FALSE(*got);
      EXPECT_EQ(fmt::format("{}", got->error()), c.want);
    }
    if (c.then == Then::Answer || c.then == Then::Nothing) (void)run(m.shutdown());
    ASSERT_TRUE(actor.join(10s));
    const auto sent = link->sent_count();
    EXPECT_EQ(m.request_blocking(request_frame(fr::msg::kGet)).error(), ClientError::disconnected());
    EXPECT_EQ(link->sent_count(), sent);
  }
  manager.reset();
}

TEST_P(ActorTest, ManyTasksShareOneConnection) {
  auto& m = start();
  link->set_responder(echo());
  constexpr int kTasks = 8;
  constexpr int kEach = 100;
  std::vector<base::oneshot::Receiver<int>> done;
  for (int t = 0; t < kTasks; ++t) {
    done.push_back(launch([](MessageManager mgr) -> asio::awaitable<int> {
      int ok = 0;
      for (int i = 0; i < kEach; ++i) {
        auto r = co_await mgr.request(request_frame(fr::msg::kGet));
        if (r && r->header.msg_type == fr::msg::kGetResp &&
            r->payload()[3] == static_cast<std::uint8_t>(r->header.seq)) {
          ++ok;
        }
      }
      co_return ok;
    }(m)));
  }
  for (auto& d : done) EXPECT_EQ(wait(d), kEach);
  EXPECT_EQ(link->sent_count(), static_cast<std::size_t>(kTasks * kEach));
}

TEST_P(ActorTest, WaitingForQueueRoomDoesNotCountAgainstTheTimeout) {
  auto c = fast();
  c.channel_capacity = 1;
  c.request_timeout_ms = 800;
  c.retry_enabled = false;
  auto& m = start(c);
  link->set_responder(echo());
  link->hold_sends(true);
  auto first = launch(m.request(request_frame(fr::msg::kGet)));
  link->wait_sent(0);  // the actor is stuck in this send
  auto [tx, rx] = base::broadcast::channel<base::Bytes>(1);
  ASSERT_TRUE(m.command_sender().try_send(
      ActorCommand{command::RegisterDispatcher{1, std::move(tx)}}));  // the queue is full now
  auto second = launch(m.request(request_frame(fr::msg::kGet)));
  // A request with the same timeout on an unanswering link, started after the
  // second: once it has timed out, the second would have too, had its wait for
  // room counted.
  auto probe_link = std::make_shared<FakeLink>();
  auto probe = MessageManager::start(*rt, std::make_unique<FakeTransport>(probe_link), c).value();
  auto probe_actor = probe.actor_task();
  auto probe_request = launch(probe.request(request_frame(fr::msg::kGet)));
  EXPECT_EQ(wait(probe_request).error(), ClientError::operation_timeout());
  (void)run(probe.shutdown());
  EXPECT_TRUE(probe_actor.join(10s));
  // The first times out on its caller's clock, while its frame is still held:
  // released earlier, its answer could beat a deadline only just passed.
  EXPECT_EQ(wait(first).error(), ClientError::operation_timeout());
  link->hold_sends(false);
  link->release_sends(1);
  auto r = wait(second);
  EXPECT_TRUE(r) << r.error().message();
}

TEST_P(ActorTest, DispatchersAreRegisteredAndDroppedAtStop) {
  auto& m = start();
  auto [tx, rx] = base::broadcast::channel<base::Bytes>(4);
  auto [tx2, rx2] = base::broadcast::channel<base::Bytes>(4);
  auto sender = m.command_sender();
  ASSERT_TRUE(sender.try_send(ActorCommand{command::RegisterDispatcher{7, std::move(tx)}}));
  ASSERT_TRUE(sender.try_send(ActorCommand{command::RegisterDispatcher{8, std::move(tx2)}}));
  ASSERT_TRUE(sender.try_send(ActorCommand{command::UnregisterDispatcher{8}}));
  EXPECT_EQ(rx2.recv_blocking(10s).error(), base::ChannelError::closed());
  ASSERT_TRUE(run(m.shutdown()));
  EXPECT_EQ(rx.recv_blocking(10s).error(), base::ChannelError::closed());
  EXPECT_TRUE(logged("Registering stream dispatcher for stream_id=7"));
  EXPECT_TRUE(logged("Unregistering stream dispatcher for stream_id=8"));
}

INSTANTIATE_TEST_SUITE_P(Sends, ActorTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "FromCallers" : "ThroughTheActor";
                         });

}  // namespace
}  // namespace kivo::client
