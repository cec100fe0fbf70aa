/*
 * Tests subscribing, publishing, cancelling and typed publishing over client streams, partly
 * against a scripted in-memory link and partly against a simulator process over UDP. The fixture
 * puts a StreamManager on top of a MessageManager and spawns cancel_worker, which takes stream ids
 * from a queue and cancels them. Calls are coroutines that the test thread runs on the fixture's
 * runtime and waits for, then checks through received values, frames sent, entries in the shared
 * stream state and captured log lines. Teardown has a fixed order: the manager goes first, then
 * the worker is joined, then the message actor is stopped. In the scripted tests stream ids follow
 * from resource ids, so resource 7 becomes stream 47.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "base/channel/oneshot.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/testing/support.hpp"
#include "client/message/manager.hpp"
#include "client/message/open.hpp"
#include "client/stream/device_stream.hpp"
#include "client/stream/manager.hpp"
#include "client/stream/publisher.hpp"
#include "client/stream_frame/fragment.hpp"
#include "client/tests/fake_transport.hpp"
#include "client/tests/sim_process.hpp"
#include "client/transport/udp.hpp"
#include "core/frame/messages.hpp"
#include "core/varint.hpp"

namespace kivo::client::stream {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
namespace fr = core::frame;
using testing::make_frame;

// Log target passed to cap.find, so that a text counts only when the stream manager logged it and
// not the message actor or the reassembler.
constexpr std::string_view kManager = "kivo_client::stream::manager";

/// A request payload: 0x01 then varints.
Bytes req_payload(std::initializer_list<std::uint16_t> fields) {
  // The leading 0x01 is a byte of its own, ahead of the varints: req_payload({3, 47}) gives 01 03
  // 2F. Callers that want only the varints drop it again.
  Bytes out = {0x01};
  for (auto f : fields) {
    // A varint holds seven bits per byte, so a 16-bit value needs at most three bytes.
    std::uint8_t buf[3];
    auto n = core::varint::encode(f, buf);
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

// Owns the runtime, both managers and the cancel worker. A derived fixture must fill messages,
// streams and worker, through start or in its own way, before a test uses them.
class StreamManagerTest : public ::testing::Test {
 protected:
  void start(std::unique_ptr<Transport> transport) {
    messages.emplace(MessageManager::start(*rt, std::move(transport), MessageConfig{}).value());
    // 0x55 is the session id that the tests later expect in the headers of sent frames. The second
    // half of the pair is the receiving end of the cancel queue, which goes to the worker.
    auto [sm, rx] = StreamManager::create(*messages, 0x55);
    streams.emplace(std::move(sm));
    worker = rt->spawn(cancel_worker(*messages, std::move(rx), streams->state()));
  }
  void TearDown() override {
    // The manager has to go before the join, since the worker is expected to end once the senders
    // of its queue are gone. A handle or publisher still alive at this point would hold a sender
    // and make the join time out. The actor is stopped last because the worker may still have
    // cancels to send through it.
    streams.reset();
    EXPECT_TRUE(worker.join(10s));
    // Empty when start_on could not open its link; the test has then failed already, and there is
    // no actor to stop.
    if (messages) {
      (void)run(messages->shutdown());
      EXPECT_TRUE(messages->actor_task().join(10s));
    }
  }
  // Runs a coroutine on the runtime and blocks the calling thread for its result, up to 20 s. Call
  // it from the test thread only: blocking a runtime thread could hold up the very task it waits
  // for.
  template <class T>
  T run(asio::awaitable<T> a) {
    auto [tx, rx] = base::oneshot::channel<T>();
    // The closure is a temporary that is gone once this statement ends, while the coroutine runs
    // on. Task and sender are therefore passed as parameters, which live in the coroutine frame;
    // captures would dangle.
    rt->spawn([](asio::awaitable<T> task, base::oneshot::Sender<T> out) -> asio::awaitable<void> {
      (void)out.send(co_await std::move(task));
    }(std::move(a), std::move(tx)));
    auto r = rx.recv_blocking(20s);
    // A fatal gtest assertion needs a function returning void and there is no T to hand back, so a
    // missing result ends the process.
    if (!r) std::abort();
    return std::move(*r);
  }
  // The channel in run has to carry a value, so the void task is wrapped in one that returns a
  // dummy 0.
  void run_void(asio::awaitable<void> a) {
    (void)run([](asio::awaitable<void> t) -> asio::awaitable<int> {
      co_await std::move(t);
      co_return 0;
    }(std::move(a)));
  }

  // Declared first and so destroyed last: lines logged while the runtime and the managers go down
  // still find the capture in place. The runtime likewise outlives the managers and the task
  // handle declared after it.
  log::ScopedCapture cap{"trace"};
  std::unique_ptr<base::Runtime> rt = base::Runtime::multi_thread("stream-mgr-test", 2);
  std::optional<MessageManager> messages;
  std::optional<StreamManager> streams;
  base::TaskHandle worker;
};

/// A stream data frame of `sid` carrying the one byte `value`.
Bytes data_frame(std::uint16_t sid, std::uint8_t value) {
  fr::FrameBuilder f;
  f.header.msg_type = fr::msg::kStreamData;
  auto payload = req_payload({sid, 5});  // stream id and timestamp
  // Data frames have no leading 0x01, so the one from req_payload is dropped. data_frame(47, 0xAB)
  // ends up with the payload 2F 05 AB.
  payload.erase(payload.begin());
  payload.push_back(value);
  (void)f.set_payload(payload);
  // The encoder writes into a buffer of full frame size and returns the length used, to which the
  // buffer is then cut.
  Bytes out(fr::kFrameBufferSize);
  out.resize(*fr::Frame::encode(f, out));
  return out;
}

/// Scripted device: subscribe/open of resource R gives stream R + 40;
/// replies to 0x32 and 0x30 use `open_status`, to 0x34 `cancel_status`
/// and `cancel_reply`.
struct Device {
  // Held by the responder for the whole of a call and by sent() while it copies, so a test never
  // reads the request list while it grows.
  std::mutex mutex;
  std::uint16_t open_status = 0;
  std::uint16_t cancel_status = 0;
  std::uint8_t cancel_reply = fr::msg::kStreamCancelResp;
  /// When false, 0x32 goes unanswered; `reply_to` answers it later.
  bool answer_subscribe = true;
  /// When set, a value of the stream right behind each answer to 0x32,
  /// counting up from `pushed + 1`.
  bool push_on_subscribe = false;
  // Goes on counting across closes and new subscribes, so a received value tells which subscribe
  // caused it.
  std::uint8_t pushed = 0;
  std::vector<fr::Frame> requests;

  testing::FakeLink::Responder responder() {
    // The closure keeps a plain pointer to this Device, which must therefore stay in place for as
    // long as the link may call it.
    return [this](const fr::Frame& req) {
      std::lock_guard lock(mutex);
      requests.push_back(req);
      if (req.header.msg_type == fr::msg::kSubscribe && !answer_subscribe) {
        // The request is recorded above even so; an empty list only means that no frame goes back.
        return std::vector<Bytes>{};
      }
      std::vector<Bytes> out{reply_to(req)};
      if (req.header.msg_type == fr::msg::kSubscribe && push_on_subscribe) {
        auto p = req.payload();
        // Skips the leading 0x01. The first varint is the request's number, which is read only to
        // get past it; the second is the resource id.
        std::size_t pos = 1;
        (void)core::varint::decode<std::uint16_t>(p, pos);
        auto resource = core::varint::decode<std::uint16_t>(p, pos);
        out.push_back(data_frame(static_cast<std::uint16_t>(*resource + 40), ++pushed));
      }
      return out;
    };
  }
  /// The reply to an open, subscribe or cancel request.
  Bytes reply_to(const fr::Frame& req) const {
    const auto& h = req.header;
    auto p = req.payload();
    std::size_t pos = 1;
    auto rid = core::varint::decode<std::uint16_t>(p, pos);
    auto arg = core::varint::decode<std::uint16_t>(p, pos);
    Bytes body;
    // A response type is its request's type plus one: 0x32 is answered by 0x33, 0x30 by 0x31.
    // Cancels use cancel_reply instead, so that a test can script a wrong type.
    std::uint8_t type = static_cast<std::uint8_t>(h.msg_type + 1);
    if (h.msg_type == fr::msg::kStreamCancel) {
      body = {static_cast<std::uint8_t>(cancel_status), 0, 1};
      type = cancel_reply;
    } else {
      body = {static_cast<std::uint8_t>(open_status), 0, 1};
      // Echoes the request's number and derives the stream id. A subscribe {1, 7, 100} yields the
      // varints 1, 47, 100 behind the three status bytes; begin() + 1 drops the 0x01 that
      // req_payload puts in front.
      auto more = req_payload({*rid, static_cast<std::uint16_t>(*arg + 40), 100});
      body.insert(body.end(), more.begin() + 1, more.end());
    }
    // Session and sequence number are copied from the request, so the reply can be matched to it.
    return make_frame(type, h.session_id, h.seq, body);
  }
  std::vector<fr::Frame> sent() {
    std::lock_guard lock(mutex);
    return requests;
  }
};

class FakeDeviceTest : public StreamManagerTest {
 protected:
  void SetUp() override {
    // Set before the managers start, so that even the first request finds a responder.
    link->set_responder(device.responder());
    start(std::make_unique<testing::FakeTransport>(link));
  }
  std::shared_ptr<testing::FakeLink> link = std::make_shared<testing::FakeLink>();
  Device device;
};

TEST_F(FakeDeviceTest, SharedSubscriptionIsCancelledByItsLastUser) {
  auto a = run(streams->subscribe("counter", 7, 3));
  ASSERT_TRUE(a) << a.error().message();
  auto b = run(streams->subscribe("counter", 7, 3));
  ASSERT_TRUE(b);
  EXPECT_EQ(a->first, 47);
  EXPECT_EQ(b->first, 47);
  EXPECT_FALSE(cap.find("Reusing existing stream for counter (resource_id=7, stream_id=47, "
                        "ref_count=2)", kManager).empty());
  // One channel feeds both receivers.
  link->deliver(data_frame(47, 0xAB));
  EXPECT_EQ(a->second.recv_blocking(5s)->span()[0], 0xAB);
  EXPECT_EQ(b->second.recv_blocking(5s)->span()[0], 0xAB);

  auto& state = *streams->state();
  // Each call gives up one use of stream 47. The exchange lock is taken first, as close_stream
  // does its work within the caller's hold on it.
  auto close = [&] {
    return run([](StreamState& s, MessageManager m) -> asio::awaitable<Result<void>> {
      auto g = co_await s.exchange.lock();
      co_return co_await StreamManager::close_stream(s, m, 47);
    }(state, *messages));
  };
  EXPECT_TRUE(close());
  // Both requests are subscribes: the second user also asks the device and gets the same stream id
  // back. The first close only lowers the count from 2 to 1.
  EXPECT_EQ(device.sent().size(), 2u);  // no cancel yet
  EXPECT_TRUE(close());
  // Returned once the actor let go of the stream: a subscribe sent next
  // cannot find its dispatcher.
  EXPECT_EQ(cap.find("Unregistering stream dispatcher for stream_id=47",
                     "kivo_client::message::actor").size(), 1u);
  auto sent = device.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].header.msg_type, fr::msg::kSubscribe);
  EXPECT_EQ(sent[0].header.session_id, 0x55u);
  EXPECT_EQ(sent[0].header.node_id, 3);
  EXPECT_EQ(Bytes(sent[0].payload().begin(), sent[0].payload().end()), req_payload({1, 7, 100}));
  EXPECT_EQ(sent[2].header.msg_type, fr::msg::kStreamCancel);
  EXPECT_EQ(sent[2].header.node_id, 3);
  // The cancel is number 3 because the two subscribes took 1 and 2; 47 is the stream to cancel.
  EXPECT_EQ(Bytes(sent[2].payload().begin(), sent[2].payload().end()), req_payload({3, 47}));
  // Closed now: a further close sends nothing.
  EXPECT_TRUE(close());
  EXPECT_EQ(device.sent().size(), 3u);
  EXPECT_FALSE(cap.find("Stream 47 not active, skip cancel", kManager).empty());

  // The same id again makes a fresh channel.
  auto c = run(streams->subscribe("counter", 7, 3));
  ASSERT_TRUE(c);
  // Two such lines, from the first subscribe and from this one. The shared subscribe in between
  // logged the reuse line instead.
  EXPECT_EQ(cap.find("Subscribed to counter (resource_id=7, stream_id=47)", kManager).size(), 2u);
}

TEST_F(FakeDeviceTest, ValueRightBehindTheSubscribeAnswerReachesTheSubscriber) {
  // The reply and the value reach the actor back to back, before the
  // subscriber has read the reply: a fresh stream, a second user of the
  // live one, and the same id opened again after its close.
  device.push_on_subscribe = true;
  auto first = run(streams->subscribe("status", 7, 1));
  ASSERT_TRUE(first) << first.error().message();
  auto second = run(streams->subscribe("status", 7, 1));
  ASSERT_TRUE(second) << second.error().message();
  // Gives -1 when nothing arrives in time, which no byte value can equal.
  auto value = [](StreamReceiver& rx) -> int {
    auto r = rx.recv_blocking(5s);
    return r ? r->span()[0] : -1;
  };
  EXPECT_EQ(value(first->second), 1);
  EXPECT_EQ(value(first->second), 2);
  // The second user joined after value 1 had gone out, so its first value is 2.
  EXPECT_EQ(value(second->second), 2);
  // One registration for the stream, the reply's.
  EXPECT_EQ(cap.find("Registering stream dispatcher for stream_id=47",
                     "kivo_client::message::actor").size(), 1u);

  // Two users hold the stream, so only the second round really closes it.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(run([](StreamState& s, MessageManager m) -> asio::awaitable<Result<void>> {
      auto g = co_await s.exchange.lock();
      co_return co_await StreamManager::close_stream(s, m, 47);
    }(*streams->state(), *messages)));
  }
  auto again = run(streams->subscribe("status", 7, 1));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(value(again->second), 3);
}

// A value that misses a fragment is lost after the group time-out (5 s);
// the warning names the stream by the path it was subscribed under.
TEST_F(FakeDeviceTest, ALostValueIsWarnedAboutByItsStreamsPath) {
  auto sub = run(streams->subscribe("imu/big", 7, 1));
  ASSERT_TRUE(sub) << sub.error().message();
  std::vector<std::uint8_t> value(2000, 0x5A);
  // 2000 bytes split into 1024 + 976. Only the first frame is delivered, hence received=1/2, and
  // the 9 passed here is the timestamp in the warning.
  auto frames = fragmenter::split_into_frames(kFragmentDataSize, 0x55, 1, 1, 47, 9, value);
  ASSERT_TRUE(frames && frames->size() == 2);
  link->deliver(frames->front());
  EXPECT_TRUE(kivo::testing::eventually(
      [&] {
        return !cap.find("Fragment group timeout: stream=imu/big, timestamp=9, received=1/2: "
                         "value lost",
                         "kivo_client::message::reassembler")
                    .empty();
      },
      20s));
}

TEST_F(FakeDeviceTest, ReceiversSeeTheirStreamEnd) {
  // Ended by its last user's close, by cancel-all, and by the actor stopping.
  auto first = run(streams->subscribe("a", 1, 1));
  auto second = run(streams->subscribe("a", 1, 1));
  auto all = run(streams->subscribe("b", 2, 1));
  ASSERT_TRUE(first && second && all);
  // Checks for the closed error in particular, since a plain time-out would fail the receive as
  // well.
  auto ended = [](StreamReceiver& rx) {
    auto r = rx.recv_blocking(10s);
    return !r && r.error() == base::ChannelError::closed();
  };
  auto close = [&](std::uint16_t id) {
    return run([](StreamState& s, MessageManager m, std::uint16_t sid)
                   -> asio::awaitable<Result<void>> {
      auto g = co_await s.exchange.lock();
      co_return co_await StreamManager::close_stream(s, m, sid);
    }(*streams->state(), *messages, id));
  };
  ASSERT_TRUE(close(41));
  EXPECT_EQ(first->second.try_recv().error(), base::ChannelError::empty());  // one user left
  ASSERT_TRUE(close(41));
  EXPECT_TRUE(ended(first->second));
  EXPECT_TRUE(ended(second->second));

  device.cancel_reply = 0x21;  // refused: the stream stays open
  run_void(streams->cancel_all());
  // Empty rather than closed means that the channel is still attached, with no value waiting.
  EXPECT_EQ(all->second.try_recv().error(), base::ChannelError::empty());
  device.cancel_reply = fr::msg::kStreamCancelResp;
  run_void(streams->cancel_all());
  EXPECT_TRUE(ended(all->second));

  auto stop = run(streams->subscribe("c", 3, 1));
  ASSERT_TRUE(stop);
  (void)run(messages->shutdown());
  // The receiver's channel has ended because the actor stopped; DeviceStream reports that to its
  // user as a disconnect. TearDown calls shutdown a second time, so a repeated call must be
  // tolerated.
  DeviceStream handle(std::move(stop->second), streams->cancel_sender(), stop->first);
  auto got = run(handle.recv());
  EXPECT_EQ(got.error(), ClientError::disconnected());
}

TEST_F(FakeDeviceTest, PublishDoesNotWaitForAnotherExchange) {
  auto id = run(streams->open_publish("name", 3, 2));
  ASSERT_TRUE(id);
  device.answer_subscribe = false;
  auto [stx, srx] = base::oneshot::channel<bool>();
  rt->spawn([](StreamManager sm, base::oneshot::Sender<bool> out) -> asio::awaitable<void> {
    (void)out.send((co_await sm.subscribe("slow", 1, 1)).has_value());
  }(*streams, std::move(stx)));
  // The argument is an index from 0: frame 0 was the open, frame 1 is the subscribe now left
  // waiting.
  const auto pending = link->wait_sent(1);
  ASSERT_FALSE(pending.empty());
  // The subscribe holds the exchange lock now; the publish must still go out.
  auto [ptx, prx] = base::oneshot::channel<Result<void>>();
  rt->spawn([](StreamManager sm, std::uint16_t sid,
               base::oneshot::Sender<Result<void>> out) -> asio::awaitable<void> {
    const Bytes value = {1, 2, 3};
    (void)out.send(co_await sm.publish(sid, value));
  }(*streams, *id, std::move(ptx)));
  auto published = prx.recv_blocking(10s);
  // The outer result tells whether the task reported within 10 s, the inner one whether the
  // publish itself succeeded.
  ASSERT_TRUE(published);
  EXPECT_TRUE(*published);
  // Answers the held subscribe by hand, so that its task finishes and lets go of its copy of the
  // manager before teardown.
  link->deliver(device.reply_to(*fr::Frame::decode(pending)));
  EXPECT_EQ(srx.recv_blocking(10s), true);
}

TEST_F(FakeDeviceTest, RefusedOpensLeaveNoEntry) {
  device.open_status = 5;
  auto s = run(streams->subscribe("counter", 7, 1));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Protocol error: SUB failed: status_code=5");
  auto p = run(streams->open_publish("name", 3, 1));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "Protocol error: PUB failed: status_code=5");
  EXPECT_TRUE(streams->state()->streams.empty());
  // 43 is the id the device named for resource 3 in its refusal. It must not have become usable.
  auto none = run(streams->publish(43, Bytes{1}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Protocol error: Stream 43 not found");
}

TEST_F(FakeDeviceTest, CancelOutcomes) {
  ASSERT_TRUE(run(streams->subscribe("a", 1, 1)));
  ASSERT_TRUE(run(streams->subscribe("b", 2, 1)));
  // A wrong reply type leaves the stream open; a refused cancel still closes it.
  device.cancel_reply = 0x21;
  run_void(streams->cancel_all());
  EXPECT_EQ(cap.find("Failed to cancel stream 41: Protocol error: Unexpected response type: 0x21",
                     kManager).size(), 1u);
  device.cancel_reply = fr::msg::kStreamCancelResp;
  // This cancel is answered at its first sending, so status 9 is logged as a failure.
  // AResentCancelAnsweredStreamNotFoundIsDone covers the same status after a resend, where it
  // counts as done.
  device.cancel_status = 9;
  run_void(streams->cancel_all());
  EXPECT_FALSE(cap.find("Cancel stream 41 failed: status_code=9", kManager).empty());
  // Closed streams keep their entry with the flag set, so the test looks at the flag and not for
  // an empty map.
  for (const auto& [id, e] : streams->state()->streams) EXPECT_TRUE(e.closed) << id;
  const auto before = device.sent().size();
  run_void(streams->cancel_all());
  EXPECT_EQ(device.sent().size(), before);
}

TEST_F(FakeDeviceTest, DroppingALiveStreamCancelsItOnce) {
  auto s = run(streams->subscribe("a", 1, 1));
  ASSERT_TRUE(s);
  { DeviceStream handle(std::move(s->second), streams->cancel_sender(), s->first); }
  // Dropping the handle only queues the id; the worker sends the cancel later, so the test waits
  // for frame 1, the one behind the subscribe.
  auto cancel = fr::Frame::decode(link->wait_sent(1));
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->header.msg_type, fr::msg::kStreamCancel);
  EXPECT_EQ(Bytes(cancel->payload().begin(), cancel->payload().end()), req_payload({2, 41}));
  // A cancel-all after it runs behind it and finds nothing open.
  run_void(streams->cancel_all());
  EXPECT_EQ(link->sent_count(), 2u);
}

TEST_F(FakeDeviceTest, PublishFramesBySize) {
  auto id = run(streams->open_publish("name", 3, 2));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 43);
  struct Case {
    std::size_t len;
    std::size_t frames;
    std::uint8_t type;
  };
  // Both sides of each limit: 1400 bytes still fit one data frame and 1401 need two fragments,
  // while 65536 is exactly 64 fragments of 1024.
  const Case cases[] = {{0, 1, fr::msg::kStreamData},
                        {1400, 1, fr::msg::kStreamData},
                        {1401, 2, fr::msg::kStreamFragment},
                        {65536, 64, fr::msg::kStreamFragment}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    // The link keeps all frames since the start, so a case finds its own from this offset on.
    const auto before = link->sent_count();
    ASSERT_TRUE(run(streams->publish(43, Bytes(c.len, 0x5A))));
    auto sent = link->sent();
    ASSERT_EQ(sent.size() - before, c.frames);
    auto f = fr::Frame::decode(sent[before]);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->header.msg_type, c.type);
    // publish is given only the stream id, so the node has to come from what open_publish stored.
    EXPECT_EQ(f->header.node_id, 2);
    EXPECT_EQ(f->header.session_id, 0x55u);
    if (c.type == fr::msg::kStreamData) {
      // Ten bytes stand in front of the value, beginning with the stream id, which takes one byte
      // as 43 is below 128.
      EXPECT_EQ(f->payload().size(), c.len + 10);
      EXPECT_EQ(f->payload()[0], 43);
      EXPECT_EQ(f->payload()[1], 0);
    }
  }
  {
    // 1401 bytes: 1024 + 377 data bytes on consecutive sequence numbers.
    const auto before = link->sent_count();
    ASSERT_TRUE(run(streams->publish(43, Bytes(1401, 0x5A))));
    auto sent = link->sent();
    ASSERT_EQ(sent.size(), before + 2);
    const std::size_t sizes[] = {1024, 377};
    std::uint32_t seq = 0;
    for (std::size_t i = 0; i < 2; ++i) {
      auto f = fr::Frame::decode(sent[before + i]);
      ASSERT_TRUE(f);
      std::size_t used = 0;
      auto h = FragmentHeader::decode(f->payload(), used);
      ASSERT_TRUE(h);
      EXPECT_EQ(h->index, i);
      EXPECT_EQ(h->total_len, 1401u);
      EXPECT_EQ(f->payload().size() - used, sizes[i]);
      if (i == 0) seq = f->header.seq;
      EXPECT_EQ(f->header.seq, seq + i);
    }
  }
  const auto before = link->sent_count();
  // One byte more would need a 65th fragment. The publish fails as a whole, with no fragment sent.
  auto big = run(streams->publish(43, Bytes(65537)));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "Protocol error: Fragmentation failed: TooManyFragments");
  EXPECT_EQ(link->sent_count(), before);
}

TEST_F(FakeDeviceTest, TypedPublisherSendsEncodedAndCancelsOnce) {
  auto id = run(streams->open_publish("rate", 4, 2));
  ASSERT_TRUE(id);
  {
    TypedPublisher<std::uint32_t> pub(*streams, streams->cancel_sender(), *id, 0);
    const auto before = link->sent_count();
    ASSERT_TRUE(pub.publish(300));
    ASSERT_TRUE(run(pub.publish_async(1)));
    auto sent = link->sent();
    ASSERT_EQ(sent.size(), before + 2);
    auto f = fr::Frame::decode(sent[before]);
    ASSERT_TRUE(f);
    // 300 as a varint: the low seven bits 0x2C with the continuation bit give AC, and the
    // remaining 2 gives 02.
    EXPECT_EQ(Bytes(f->payload().begin() + 10, f->payload().end()), (Bytes{0xAC, 0x02}));
    // Differs from pub only in its last argument, 2 instead of 0, and with it the value 1 is
    // refused before a frame goes out.
    TypedPublisher<std::uint32_t> wrong(*streams, streams->cancel_sender(), *id, 2);
    EXPECT_EQ(wrong.publish(1).error(), ClientError::serialize_error());
    EXPECT_EQ(link->sent_count(), before + 2);
    EXPECT_TRUE(pub.close());
    // Closing twice succeeds and must not queue a second cancel.
    EXPECT_TRUE(pub.close());
    // Once closed the stream id may be cancelled and handed out again.
    EXPECT_EQ(pub.publish(5).error(), ClientError::disconnected());
    EXPECT_EQ(run(pub.publish_async(5)).error(), ClientError::disconnected());
    std::size_t data_frames = 0;
    for (const auto& raw : link->sent()) {
      auto d = fr::Frame::decode(raw);
      data_frames += d && d->header.msg_type == fr::msg::kStreamData;
    }
    EXPECT_EQ(data_frames, 2u);
    auto moved = std::move(wrong);  // one cancel for the moved pair
  }
  // Close queued one cancel and `moved` one at drop: the second finds the
  // stream closed and sends nothing.
  streams.reset();
  EXPECT_TRUE(worker.join(10s));
  std::size_t cancels = 0;
  for (const auto& r : device.sent()) cancels += r.header.msg_type == fr::msg::kStreamCancel;
  EXPECT_EQ(cancels, 1u);
  EXPECT_FALSE(cap.find("Stream 44 not active, skip cancel", kManager).empty());
}

TEST(TypedPublisherClose, SingleThreadRuntimeNeverWaitsForRoom) {
  auto [tx, rx] = base::mpsc::channel<std::uint16_t>(1);
  // Fills the only slot, so a close has no room for its id.
  ASSERT_TRUE(tx.try_send(1));
  auto rt = base::Runtime::single_thread("pub-close-test");
  auto [sm, crx] = StreamManager::create(
      MessageManager::start(*rt, std::make_unique<testing::FakeTransport>(
                                     std::make_shared<testing::FakeLink>()), MessageConfig{})
          .value(),
      1);
  // Shared by the task and the test. Resetting the optional, not the pointer, destroys the
  // publisher at that moment even if the task still holds its copy of the pointer.
  auto pub = std::make_shared<std::optional<TypedPublisher<std::uint8_t>>>();
  // Takes the test's own queue in place of the manager's, so the test can read which ids are
  // queued.
  pub->emplace(sm, tx, 9, 0);
  auto [dtx, drx] = base::oneshot::channel<std::pair<Result<void>, Result<void>>>();
  rt->spawn([](std::shared_ptr<std::optional<TypedPublisher<std::uint8_t>>> p,
               base::oneshot::Sender<std::pair<Result<void>, Result<void>>> out)
                -> asio::awaitable<void> {
    auto sent = (*p)->publish(1);
    (void)out.send(std::pair{std::move(sent), (*p)->close()});
    co_return;
  }(pub, std::move(dtx)));
  auto outcome = drx.recv_blocking(10s);
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(outcome->first);
  EXPECT_EQ(outcome->first.error().message(),
            "Sync API not supported in current-thread runtime. Please use async API instead.");
  // Waiting for room would block the runtime's only thread, so close gives up with an error
  // instead.
  EXPECT_EQ(outcome->second.error(), ClientError::disconnected());
  // Still open: its drop queues the cancel once there is room.
  EXPECT_EQ(rx.recv_blocking(10s), 1);
  pub->reset();
  EXPECT_EQ(rx.recv_blocking(10s), 9);
}

/// Receives two ids, after letting the spawning task go on first.
asio::awaitable<void> take_two(CancelReceiver ids,
                               base::oneshot::Sender<std::vector<std::uint16_t>> out) {
  // Spawning may run this at once, inside the spawning task: step back.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  std::vector<std::uint16_t> seen;
  // 0 stands for a queue that closed early; the test uses only 1 and 9.
  for (int i = 0; i < 2; ++i) seen.push_back((co_await ids.recv()).value_or(0));
  (void)out.send(std::move(seen));
}

TEST(TypedPublisherClose, MultiThreadWorkerWaitsInPlaceForRoom) {
  auto [tx, rx] = base::mpsc::channel<std::uint16_t>(1);
  ASSERT_TRUE(tx.try_send(1));
  auto rt = base::Runtime::multi_thread("pub-close-mt", 1);
  auto link = std::make_shared<testing::FakeLink>();
  auto messages =
      MessageManager::start(*rt, std::make_unique<testing::FakeTransport>(link), MessageConfig{})
          .value();
  auto [sm, crx] = StreamManager::create(messages, 1);
  auto pub = std::make_shared<std::optional<TypedPublisher<std::uint8_t>>>();
  pub->emplace(sm, tx, 9, 0);
  auto [dtx, drx] = base::oneshot::channel<Result<void>>();
  auto [itx, irx] = base::oneshot::channel<std::vector<std::uint16_t>>();
  rt->spawn([](std::shared_ptr<std::optional<TypedPublisher<std::uint8_t>>> p, CancelReceiver ids,
               base::oneshot::Sender<std::vector<std::uint16_t>> got,
               base::oneshot::Sender<Result<void>> out) -> asio::awaitable<void> {
    // The queue's consumer can only run while this task waits in place:
    // the runtime has a single worker and this task holds it.
    base::Runtime::current()->spawn(take_two(std::move(ids), std::move(got)));
    (void)out.send((*p)->close());
    co_return;
  }(pub, std::move(rx), std::move(itx), std::move(dtx)));
  auto closed = drx.recv_blocking(10s);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(*closed);
  // The 1 that filled the queue comes out first and makes room for the 9 that close was waiting to
  // put in.
  EXPECT_EQ(irx.recv_blocking(10s), (std::vector<std::uint16_t>{1, 9}));
  pub->reset();  // closed: nothing more is queued
  (void)base::block_on(messages.shutdown());
}

class SimStreamTest : public StreamManagerTest {
 protected:
  /// Streams of session 0 over a UDP link to `sim`, which serves them until a
  /// session is opened; the link's error when it cannot be opened.
  std::optional<ClientError> start_on(const testing::SimProcess& sim, MessageConfig config = {}) {
    auto m = run(open_udp(*rt, sim.address(), "127.0.0.1", config));
    if (!m) return m.error();
    messages.emplace(*m);
    // Session 0, as the tests open none; the fake-device fixture uses 0x55.
    auto [sm, rx] = StreamManager::create(*messages, 0);
    streams.emplace(std::move(sm));
    worker = rt->spawn(cancel_worker(*messages, std::move(rx), streams->state()));
    return std::nullopt;
  }
};

TEST_F(SimStreamTest, SubscribeReceivesAndPublishArrives) {
  testing::SimProcess sim(
      {"--kind", "glove", "--set", R"({"cmd":"require_session","on":"auto"})"});
  ASSERT_TRUE(sim.ok());
  sim.command(R"({"cmd":"resource","node_id":1,"resource_id":3,"access":"get,set,sub,pub"})");
  auto failed = start_on(sim);
  ASSERT_FALSE(failed) << failed->message();

  auto sub = run(streams->subscribe("counter", 7, 1));
  ASSERT_TRUE(sub) << sub.error().message();
  auto v = sub->second.recv_blocking(10s);
  ASSERT_TRUE(v);
  EXPECT_GT(v->size(), 0u);

  auto pub = run(streams->open_publish("device_name", 3, 1));
  ASSERT_TRUE(pub) << pub.error().message();
  // 3000 bytes travel as 1024 + 1024 + 952, the three frames counted in the state below. The short
  // value after it shows up there as 010203.
  ASSERT_TRUE(run(streams->publish(*pub, Bytes(3000, 0x33))));
  ASSERT_TRUE(run(streams->publish(*pub, Bytes{1, 2, 3})));
  // The device answers in order: once DISCOVER is answered, the values are in.
  ASSERT_TRUE(run(messages->request(*fr::request::build_discover(0, 0))));
  auto state = sim.command(R"({"cmd":"state"})");
  EXPECT_NE(state.find("010203"), std::string::npos) << state;
  EXPECT_NE(state.find(R"("rx_0x51": 3)"), std::string::npos) << state;
  run_void(streams->cancel_all());
  state = sim.command(R"({"cmd":"state"})");
  EXPECT_NE(state.find(R"("streams": [])"), std::string::npos) << state;
}

// The first copy of a cancel closes the stream but its answer is lost; the
// copy sent again finds no stream (9), which is the cancel done, not failed.
TEST_F(SimStreamTest, AResentCancelAnsweredStreamNotFoundIsDone) {
  testing::SimProcess sim({"--kind", "glove", "--set", R"({"cmd":"require_session","on":"auto"})"});
  ASSERT_TRUE(sim.ok());
  MessageConfig config;
  // A resend after 200 ms, far inside the 10 s limit, gives the cancel time for another copy
  // before the request would time out.
  config.retry_policy = RetryPolicy::fixed(200);
  config.request_timeout_ms = 10000;
  auto failed = start_on(sim, config);
  ASSERT_FALSE(failed) << failed->message();
  auto sub = run(streams->subscribe("counter", 7, 1));
  ASSERT_TRUE(sub) << sub.error().message();

  // 53 is 0x35, the response to the 0x34 cancel. Set after the subscribe, so that the one drop
  // hits the cancel's answer.
  sim.command(R"({"cmd":"drop","count":1,"types":[53]})");  // one STREAM_CANCEL_RESP
  run_void(streams->cancel_all());
  EXPECT_EQ(sim.requests(fr::msg::kStreamCancel), 1);
  // At least two, as a slow run may resend more often. The simulator still counts the copies as
  // one request.
  EXPECT_GE(sim.frames(fr::msg::kStreamCancel), 2) << "the cancel was sent again";
  EXPECT_TRUE(cap.find("Cancel stream", kManager).empty()) << "reported as failed";
  EXPECT_TRUE(cap.find("Failed to cancel stream", kManager).empty());
  EXPECT_TRUE(streams->state()->streams.at(sub->first).closed);
}

}  // namespace
}  // namespace kivo::client::stream
