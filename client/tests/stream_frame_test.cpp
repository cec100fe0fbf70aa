#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

#include "base/async.hpp"
#include "base/channel/broadcast.hpp"
#include "base/channel/oneshot.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/testing/eventually.hpp"
#include "client/message/manager.hpp"
#include "client/stream_frame/fragment.hpp"
#include "client/stream_frame/reassembler.hpp"
#include "client/tests/fake_transport.hpp"
#include "core/frame/messages.hpp"
#include "core/varint.hpp"

namespace kivo::client::stream {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
namespace fr = core::frame;

constexpr std::string_view kReasm = "kivo_client::message::reassembler";
constexpr std::string_view kActor = "kivo_client::message::actor";

Bytes pattern(std::size_t n) {
  Bytes v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return v;
}

struct Piece {
  FragmentHeader header;
  Bytes data;
  fr::Frame frame;
};

Piece parse(const Bytes& frame) {
  auto f = fr::Frame::decode(frame);
  EXPECT_TRUE(f);
  Piece p{{}, {}, *f};
  std::size_t used = 0;
  auto h = FragmentHeader::decode(f->payload(), used);
  EXPECT_TRUE(h);
  p.header = *h;
  p.data.assign(f->payload().begin() + static_cast<std::ptrdiff_t>(used), f->payload().end());
  return p;
}

TEST(Fragmenter, SplitsAtDataSizeWithinLimits) {
  struct Case {
    std::size_t len;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {0, {0}},
      {1401, {1024, 377}},
      {2048, {1024, 1024}},
      {65536, std::vector<std::size_t>(64, 1024)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    const Bytes value = pattern(c.len);
    auto frames = fragmenter::split_into_frames(kFragmentDataSize, 0x1234, 100, 9, 7,
                                                1'700'000'000'000'000, value);
    ASSERT_TRUE(frames);
    ASSERT_EQ(frames->size(), c.sizes.size());
    Bytes joined;
    for (std::size_t i = 0; i < frames->size(); ++i) {
      auto p = parse((*frames)[i]);
      EXPECT_EQ(p.frame.header.msg_type, fr::msg::kStreamFragment);
      EXPECT_EQ(p.frame.header.session_id, 0x1234u);
      EXPECT_EQ(p.frame.header.seq, 100 + i);
      EXPECT_EQ(p.frame.header.node_id, 9);
      EXPECT_EQ(p.header, (FragmentHeader{7, 1'700'000'000'000'000, static_cast<std::uint32_t>(c.len),
                                          static_cast<std::uint32_t>(i * 1024),
                                          static_cast<std::uint16_t>(i),
                                          static_cast<std::uint16_t>(c.sizes.size())}));
      EXPECT_EQ(p.data.size(), c.sizes[i]);
      joined.insert(joined.end(), p.data.begin(), p.data.end());
    }
    EXPECT_EQ(joined, value);
  }
  auto too_big = fragmenter::split_into_frames(kFragmentDataSize, 1, 1, 1, 1, 1, pattern(65537));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(fragment_error_name(too_big.error()), "TooManyFragments");
}

TEST(FragmentHeader, RoundTripsAtExtremes) {
  const FragmentHeader cases[] = {
      {0, 0, 0, 0, 0, 0},
      {0xFFFF, 0xFFFF'FFFF'FFFF'FFFF, 0xFFFF'FFFF, 0xFFFF'FFFF, 0xFFFF, 0xFFFF},
  };
  for (const auto& h : cases) {
    std::array<std::uint8_t, FragmentHeader::kBufferSize> buf{};
    auto n = h.encode(buf);
    ASSERT_TRUE(n);
    EXPECT_LE(*n, 29u);
    std::size_t used = 0;
    EXPECT_EQ(FragmentHeader::decode(std::span(buf).first(*n), used), h);
    EXPECT_EQ(used, *n);
    EXPECT_FALSE(FragmentHeader::decode(std::span(buf).first(*n - 1), used));
  }
}

class ReassemblerTest : public ::testing::Test {
 protected:
  std::vector<Piece> pieces(std::size_t len, std::uint64_t ts = 42) {
    auto frames = fragmenter::split_into_frames(kFragmentDataSize, 1, 1, 1, 3, ts, pattern(len));
    std::vector<Piece> out;
    for (const auto& f : *frames) out.push_back(parse(f));
    return out;
  }
  std::optional<Reassembler::Value> feed(const Piece& p, Reassembler::Clock::time_point at) {
    return r.accept(p.header, p.data, at);
  }

  log::ScopedCapture cap{"trace"};
  Reassembler r;
  Reassembler::Clock::time_point t0 = Reassembler::Clock::now();
};

TEST_F(ReassemblerTest, AnyOrderWithDuplicatesGivesTheValueOnce) {
  const std::vector<std::vector<std::size_t>> orders = {
      {0, 1, 2, 3}, {3, 2, 1, 0}, {2, 0, 2, 3, 0, 1}};
  for (const auto& order : orders) {
    auto ps = pieces(3500);
    std::vector<Reassembler::Value> got;
    for (auto i : order) {
      if (auto v = feed(ps[i], t0)) got.push_back(*v);
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].stream_id, 3);
    EXPECT_EQ(Bytes(got[0].data.span().begin(), got[0].data.span().end()), pattern(3500));
    EXPECT_EQ(r.group_count(), 0u);
    // A late duplicate opens a new group that never completes.
    EXPECT_FALSE(feed(ps[order.front()], t0));
    r.expire(t0 + 6s);
  }
}

TEST_F(ReassemblerTest, ForeignFragmentsAreRefusedAndOffsetsOnlyWarned) {
  auto ps = pieces(2048);
  EXPECT_FALSE(feed(ps[0], t0));
  auto foreign_count = ps[1];
  foreign_count.header.count = 3;
  auto foreign_len = ps[1];
  foreign_len.header.total_len = 9999;
  EXPECT_FALSE(feed(foreign_count, t0));
  EXPECT_FALSE(feed(foreign_len, t0));
  EXPECT_EQ(cap.find("Fragment group mismatch for stream_id=3, timestamp=42", kReasm).size(), 2u);

  auto shifted = ps[1];
  shifted.header.offset = 1000;
  auto v = feed(shifted, t0);
  ASSERT_TRUE(v);
  EXPECT_EQ(Bytes(v->data.span().begin(), v->data.span().end()), pattern(2048));
  EXPECT_FALSE(cap.find("Fragment offset mismatch: expected 1024, got 1000", kReasm).empty());

  FragmentHeader huge{5, 1, 100, 0, 0, 65};
  EXPECT_FALSE(r.accept(huge, Bytes(10), t0));
  EXPECT_FALSE(cap.find("Fragment group rejected: total_fragments=65 exceeds MAX_FRAGMENTS=64 "
                        "for stream_id=5, timestamp=1", kReasm).empty());
  EXPECT_EQ(r.group_count(), 0u);

  auto empty = r.accept(FragmentHeader{6, 2, 0, 0, 0, 0}, {}, t0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->data.size(), 0u);
}

TEST_F(ReassemblerTest, IncompleteGroupsExpireAfterTimeout) {
  auto ps = pieces(3000);
  EXPECT_FALSE(feed(ps[0], t0));
  EXPECT_FALSE(feed(ps[2], t0));
  r.expire(t0 + 4s);
  EXPECT_EQ(r.group_count(), 1u);
  r.expire(t0 + 5s + 1ms);
  EXPECT_EQ(r.group_count(), 0u);
  // A lost value is said at WARN, naming its stream and the value.
  auto lost = cap.find("Fragment group timeout: stream_id=3, timestamp=42, received=2/3: value lost",
                       kReasm);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].level, log::Level::Warn);
}

TEST_F(ReassemblerTest, LostValuesWarnOncePerStreamAndScan) {
  // Three values of stream 3 each miss a fragment; one of stream 4 claims
  // more fragments than it sends.
  for (std::uint64_t ts : {50, 51, 52}) EXPECT_FALSE(feed(pieces(3000, ts)[0], t0));
  auto over = pieces(1000, 60)[0];
  over.header.stream_id = 4;
  over.header.count = 2;
  EXPECT_FALSE(feed(over, t0));
  // The layer above knows stream 3 by its path, not stream 4.
  r.expire(t0 + 6s, [](std::uint16_t id) { return id == 3 ? "imu_raw/palm" : ""; });
  EXPECT_EQ(r.group_count(), 0u);
  std::vector<std::string> warned;
  for (const auto& rec : cap.records()) {
    if (rec.level == log::Level::Warn && rec.target == kReasm) warned.push_back(rec.message);
  }
  EXPECT_EQ(warned, (std::vector<std::string>{
                        "Fragment group timeout: stream=imu_raw/palm, timestamp=50, "
                        "received=1/3: value lost (2 more of this stream)",
                        "Fragment group timeout: stream_id=4, timestamp=60, received=1/2: value "
                        "lost"}));
}

TEST_F(ReassemblerTest, AnnouncedLengthCutsButNeverInflates) {
  // total_len shorter than the data: cut; far longer: only what came.
  FragmentHeader shorter{1, 1, 5, 0, 0, 1};
  auto a = r.accept(shorter, pattern(20), t0);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->data.size(), 5u);
  FragmentHeader longer{1, 2, 0xFFFF'FFFF, 0, 0, 1};
  auto b = r.accept(longer, pattern(20), t0);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->data.size(), 20u);
}

TEST(StreamData, PrefixIsReadAsVarints) {
  // stream 300 (2 bytes), timestamp 1 (1 byte), then the value.
  const Bytes ok = {0xAC, 0x02, 0x01, 0xDE, 0xAD};
  auto v = decode_stream_data(ok);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->stream_id, 300);
  EXPECT_EQ(v->timestamp, 1u);
  EXPECT_EQ(Bytes(v->data.begin(), v->data.end()), (Bytes{0xDE, 0xAD}));
  const Bytes bad[] = {{}, {0xAC}, {0xAC, 0x02}, {0xFF, 0xFF, 0xFF, 0x01}};
  for (const auto& b : bad) EXPECT_FALSE(decode_stream_data(b));
}

/// Device-to-host stream data frame.
Bytes stream_frame(std::uint16_t stream_id, std::uint64_t ts, const Bytes& value) {
  Bytes payload(13);
  std::size_t n = core::varint::encode(stream_id, payload.data());
  n += core::varint::encode(ts, payload.data() + n);
  payload.resize(n);
  payload.insert(payload.end(), value.begin(), value.end());
  fr::FrameBuilder b;
  b.header.msg_type = fr::msg::kStreamData;
  (void)b.set_payload(payload);
  Bytes out(fr::kFrameBufferSize);
  auto len = fr::Frame::encode(b, out);
  out.resize(len ? *len : 0);
  return out;
}

class ActorStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager.emplace(MessageManager::start(*rt, std::make_unique<testing::FakeTransport>(link),
                                          MessageConfig{})
                        .value());
  }
  void TearDown() override {
    (void)run(manager->shutdown());
    EXPECT_TRUE(manager->actor_task().join(10s));
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    auto [tx, rx] = base::oneshot::channel<T>();
    rt->spawn([](asio::awaitable<T> task, base::oneshot::Sender<T> out) -> asio::awaitable<void> {
      (void)out.send(co_await std::move(task));
    }(std::move(a), std::move(tx)));
    auto r = rx.recv_blocking(20s);
    if (!r) std::abort();
    return std::move(*r);
  }
  /// Registers a channel for `stream_id` and waits until the actor has it.
  base::broadcast::Receiver<base::Bytes> subscribe(std::uint16_t stream_id) {
    return std::move(subscribe_watched(stream_id).rx);
  }
  /// A subscriber whose channel the test looks into, to see a receive parked
  /// on it.
  struct Watched {
    std::shared_ptr<base::broadcast::detail::State<base::Bytes>> state;
    base::broadcast::Receiver<base::Bytes> rx;
    bool parked() const {
      std::lock_guard lock(state->mutex);
      return !state->waiters.empty();
    }
  };
  Watched subscribe_watched(std::uint16_t stream_id) {
    auto state = std::make_shared<base::broadcast::detail::State<base::Bytes>>(1024);
    Watched sub{state, base::broadcast::Receiver<base::Bytes>(state, 0)};
    register_sender(stream_id, base::broadcast::Sender<base::Bytes>(state));
    return sub;
  }
  void register_sender(std::uint16_t stream_id, base::broadcast::Sender<base::Bytes> tx) {
    EXPECT_TRUE(
        manager->command_sender().try_send(command::RegisterDispatcher{stream_id, std::move(tx)}));
    // Commands run in order: once a frame queued behind it is sent, the
    // registration is through. (A caller's own send may leave at once,
    // ahead of the queue, so it is queued explicitly.)
    auto [sent_tx, sent_rx] = base::oneshot::channel<Result<void>>();
    EXPECT_TRUE(manager->command_sender().try_send(
        command::SendFrame{std::move(sent_tx), base::Bytes::copy_from(std::string_view("x"))}));
    auto sent = sent_rx.recv_blocking(20s);
    EXPECT_TRUE(sent && *sent);
  }
  /// Parks a thread in `recv_blocking` on `sub` for `n` values, then hands
  /// the actor `batch` as one read: the values the thread got once woken.
  /// A subscriber left asleep is reported here, well before its own
  /// deadline (at which it would take what is queued).
  std::vector<Bytes> read_parked(Watched& sub, std::size_t n, std::vector<testing::Incoming> batch) {
    std::vector<Bytes> got;
    auto [done_tx, done_rx] = base::oneshot::channel<bool>();
    std::thread reader([&, done = std::move(done_tx)]() mutable {
      while (got.size() < n) {
        auto v = sub.rx.recv_blocking(2 * kWoken);
        if (!v) break;
        got.push_back(bytes(*v));
      }
      (void)done.send(true);
    });
    EXPECT_TRUE(kivo::testing::eventually([&] { return sub.parked(); }));
    link->deliver_together(std::move(batch));
    const bool woken = done_rx.recv_blocking(kWoken).has_value();
    reader.join();
    EXPECT_TRUE(woken) << "the parked subscriber slept on with the values queued";
    return got;
  }
  /// Delivers frames and waits until the actor handled them all.
  void deliver(const std::vector<Bytes>& frames) {
    for (const auto& f : frames) link->deliver(f);
    ASSERT_TRUE(link->wait_processed(link->delivered()));
  }
  static Bytes bytes(const base::Bytes& b) { return Bytes(b.span().begin(), b.span().end()); }

  static constexpr auto kWoken = 5s;
  log::ScopedCapture cap{"trace"};
  std::unique_ptr<base::Runtime> rt = base::Runtime::multi_thread("stream-test", 2);
  std::shared_ptr<testing::FakeLink> link = std::make_shared<testing::FakeLink>();
  std::optional<MessageManager> manager;
};

TEST_F(ActorStreamTest, ValuesReachTheirStreamsSubscribers) {
  auto rx = subscribe(7);
  auto rx2 = rx.resubscribe();
  const std::uint8_t* first_whole = nullptr;
  auto other = subscribe(8);
  auto big = fragmenter::split_into_frames(kFragmentDataSize, 0, 1, 0, 7, 99, pattern(5000));
  ASSERT_TRUE(big);
  std::vector<Bytes> frames = {stream_frame(7, 1, {1, 2, 3})};
  // Fragments in reverse, with a single value for stream 8 in between.
  frames.insert(frames.end(), big->rbegin(), big->rend() - 1);
  frames.push_back(stream_frame(8, 2, {9}));
  frames.push_back(big->front());
  frames.push_back(stream_frame(7, 3, {}));
  deliver(frames);

  for (auto* r : {&rx, &rx2}) {
    EXPECT_EQ(bytes(*r->recv_blocking(5s)), (Bytes{1, 2, 3}));
    auto whole = r->recv_blocking(5s);
    EXPECT_EQ(bytes(*whole), pattern(5000));
    // One buffer for every subscriber.
    if (r == &rx) first_whole = whole->span().data();
    EXPECT_EQ(whole->span().data(), first_whole);
    EXPECT_EQ(bytes(*r->recv_blocking(5s)), Bytes{});
    EXPECT_FALSE(r->try_recv());
  }
  EXPECT_EQ(bytes(*other.recv_blocking(5s)), Bytes{9});
  EXPECT_FALSE(cap.find("Dispatched stream data to 2 subscribers, stream_id=7", kActor).empty());
}

testing::Incoming incoming(Bytes frame) { return {std::move(frame), std::nullopt}; }

// Values read together wake a parked subscriber once they are all out,
// whatever the read ends on: another stream's value, or a frame dropped.
TEST_F(ActorStreamTest, ValuesReadTogetherWakeAParkedSubscriber) {
  auto sub = subscribe_watched(7);
  auto other = subscribe(9);
  (void)subscribe(8);  // registered, its only subscriber gone
  auto fragments = fragmenter::split_into_frames(kFragmentDataSize, 0, 1, 0, 7, 99, pattern(2000));
  ASSERT_TRUE(fragments);
  Bytes bad_crc = stream_frame(7, 9, {9});
  bad_crc.back() ^= 0x01;
  struct Case {
    const char* ends_on;
    Bytes last;
  };
  const Case cases[] = {
      {"another stream's value", stream_frame(9, 9, {9})},
      {"a value failing its CRC", bad_crc},
      {"a reply nobody waits for", testing::make_frame(fr::msg::kGetResp, 0, 4242)},
      {"an unknown message type", testing::make_frame(0x7E, 0, 1)},
      {"a stream never registered", stream_frame(300, 9, {9})},
      {"a stream nobody subscribes to", stream_frame(8, 9, {9})},
      {"a fragment of a value still incomplete", (*fragments)[0]},
      {"a frame too short", Bytes{0x01, 0x02, 0x03}},
  };
  std::uint8_t mark = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ends_on);
    ++mark;
    const std::vector<Bytes> values = {{mark, 1}, {mark, 2}, {mark, 3}};
    std::vector<testing::Incoming> batch;
    for (const auto& v : values) batch.push_back(incoming(stream_frame(7, mark, v)));
    batch.push_back(incoming(c.last));
    EXPECT_EQ(read_parked(sub, values.size(), std::move(batch)), values);
    EXPECT_FALSE(sub.rx.try_recv());
  }
  auto others = other.try_recv();
  ASSERT_TRUE(others);
  EXPECT_EQ(bytes(*others), Bytes{9});
}

// A read that fails after some frames ends the actor; the values before it
// still reach a parked subscriber, and then the stream's end.
TEST_F(ActorStreamTest, ValuesReadBeforeAReadErrorReachAParkedSubscriber) {
  auto sub = subscribe_watched(7);
  const std::vector<Bytes> values = {{1}, {2}, {3}};
  std::vector<testing::Incoming> batch;
  for (const auto& v : values) batch.push_back(incoming(stream_frame(7, 1, v)));
  batch.push_back({{}, TransportError::io("reset")});
  EXPECT_EQ(read_parked(sub, values.size(), std::move(batch)), values);
  auto end = sub.rx.recv_blocking(kWoken);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), base::ChannelError::closed());
}

TEST_F(ActorStreamTest, UndeliverableValuesAreDroppedWithARecord) {
  auto rx = subscribe(7);
  {
    auto gone = subscribe(8);
  }
  deliver({stream_frame(300, 1, {1}), stream_frame(8, 1, {1})});
  {
    fr::FrameBuilder b;
    b.header.msg_type = fr::msg::kStreamData;
    const std::uint8_t half[] = {0x80};
    (void)b.set_payload(half);
    Bytes out(fr::kFrameBufferSize);
    out.resize(*fr::Frame::encode(b, out));
    deliver({out});
  }
  EXPECT_FALSE(cap.find("No dispatcher registered for stream_id=300, data dropped", kActor).empty());
  EXPECT_FALSE(cap.find("No active subscribers for stream_id=8, data dropped", kActor).empty());
  // The truncated prefix leaves a trace of the frame but nothing after it.
  EXPECT_EQ(cap.find("Reassembled:", kActor).size(), 2u);
  EXPECT_FALSE(rx.try_recv());
}

TEST_F(ActorStreamTest, FramesFailingTheirCrcAreDropped) {
  auto rx = subscribe(7);
  const Bytes good = stream_frame(7, 1, {1, 2, 3, 4});
  auto fragments = fragmenter::split_into_frames(kFragmentDataSize, 0, 1, 0, 7, 99, pattern(2000));
  ASSERT_TRUE(fragments);
  struct Case {
    const char* name;
    Bytes frame;
  };
  std::vector<Case> cases;
  auto flipped = [](Bytes f, std::size_t at) {
    f[at] ^= 0x01;
    return f;
  };
  cases.push_back({"crc byte", flipped(good, good.size() - 1)});
  cases.push_back({"value byte", flipped(good, fr::kHeaderSize + 3)});
  {
    // A byte lost on the line: the cutter still ends the frame at the CRC.
    Bytes lost = good;
    lost.erase(lost.begin() + fr::kHeaderSize + 2);
    cases.push_back({"lost byte", lost});
  }
  {
    // The head of one frame spliced onto the tail of the next.
    const Bytes next = stream_frame(7, 2, {9, 9, 9, 9});
    Bytes spliced(good.begin(), good.begin() + fr::kHeaderSize + 2);
    spliced.insert(spliced.end(), next.begin() + fr::kHeaderSize + 2, next.end());
    cases.push_back({"splice", spliced});
  }
  cases.push_back({"fragment", flipped((*fragments)[0], fr::kHeaderSize + 20)});
  for (const auto& c : cases) {
    deliver({c.frame});
    EXPECT_FALSE(rx.try_recv()) << c.name;
  }
  EXPECT_EQ(cap.find("Stream frame CRC mismatch", kActor).size(), cases.size());
  // The intact second fragment alone cannot complete the group.
  deliver({(*fragments)[1], good});
  EXPECT_EQ(bytes(*rx.recv_blocking(5s)), (Bytes{1, 2, 3, 4}));
  EXPECT_FALSE(rx.try_recv());
}

}  // namespace
}  // namespace kivo::client::stream
