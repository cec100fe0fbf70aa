/*
 * Runs Python snippets against the subscriptions and publishers of a scripted device and compares
 * the results as text. Each test builds a fixture from a topic table, opens a stream or publisher
 * through the Python object `d`, then feeds frames in through `f.client` or reads back the
 * payloads that were sent. A Python exception comes back from `run` as its type and message, so
 * values and errors go through the same comparison. Each test has its own serial number, because
 * subscriptions are counted in one global hub by serial number and topic.
 */
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "python/device/bind_device.hpp"
#include "python/streams/publisher.hpp"
#include "python/streams/subscription.hpp"
#include "python/tests/device_fixture.hpp"
#include "python/tests/py_test_util.hpp"
#include "sdk/hub/hub.hpp"
#include "sdk/hub/tests/fake_client.hpp"

namespace kivo::python {
namespace {

using sdk::testing::TableRow;
using sdk::testing::kPub;
using sdk::testing::kSub;
using testing::outcome;
using testing::repr_of;
// Goes in the third column of a table row. Topics marked with it carry JSON text, while rows with
// 0 there use the binary encoding of their schema id.
constexpr std::uint8_t kJson = 1;

// Copies the characters as they are, with no length prefix or terminator, so a test can also feed
// text that is not valid JSON.
base::Bytes text_frame(std::string_view s) {
  return base::Bytes(std::vector<std::uint8_t>(s.begin(), s.end()));
}

// A `KivoDevice` over a scripted device registered with the hub, as `d`.
struct Fixture : testing::DeviceFixture {
  // The tests that publish override the default backend: Zenoh where sends should go through,
  // Native where typed publishing is refused.
  Fixture(std::string sn, std::vector<TableRow> table,
          sdk::device::BackendKind backend = sdk::device::BackendKind::DeviceLink)
      : DeviceFixture(std::move(sn), std::move(table), std::nullopt, backend) {}
};

TEST(SubscriptionRecv, TypedValuesInOrderThenClosed) {
  Fixture f("ST1", {{"count", 0x0002, 0, kSub}});
  f.exec("s = d.subscribe('count')");
  // `recv` does not wait: with nothing queued it returns None at once.
  EXPECT_EQ(f.run("s.recv()"), "None");
  // u16 in postcard: varints.
  f.client->feed("count", base::Bytes(std::vector<std::uint8_t>{7}));
  // Varints hold seven bits per byte, low group first, with the top bit meaning that more follow:
  // 0xAC gives 44 and 0x02 gives 2 * 128, together 300.
  f.client->feed("count", base::Bytes(std::vector<std::uint8_t>{0xAC, 0x02}));
  EXPECT_EQ(f.next("s"), "7");
  EXPECT_EQ(f.next("s"), "300");
  EXPECT_EQ(f.run("s.recv()"), "None");
  // A frame that does not decode fails once; the next one is received.
  f.client->feed("count", base::Bytes(std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
  f.client->feed("count", base::Bytes(std::vector<std::uint8_t>{9}));
  // All four bytes have the continuation bit set, so the varint never ends within what a u16 can
  // take. Only the prefix is compared, as the decoder's own detail follows it.
  EXPECT_TRUE(f.next("s").starts_with("KivoException: Deserialization error: "));
  EXPECT_EQ(f.next("s"), "9");

  // Closed wins over items still queued; a second close does nothing.
  f.client->feed("count", base::Bytes(std::vector<std::uint8_t>{1}));
  auto hub = sdk::hub::SubscriptionHub::global();
  // The count is read while the subscription is open, so that the missing entry after the close
  // can be put down to the close.
  EXPECT_EQ(hub->ref_count(sdk::hub::EntryKind::Shared, "ST1", "count"), 1U);
  EXPECT_EQ(f.run("(s.close(), s.close())"), "(None, None)");
  // No value, rather than a count of 0: the last close removes the hub's entry altogether.
  EXPECT_EQ(hub->ref_count(sdk::hub::EntryKind::Shared, "ST1", "count"), std::nullopt);
  EXPECT_EQ(f.run("s.recv()"), "KivoException: Stream closed");
}

// The counterpart of closing: when the device ends the stream, items that were already queued are
// still delivered, and only then does the error appear.
TEST(SubscriptionRecv, EndedStreamGivesQueuedItemsThenDisconnected) {
  Fixture f("ST2", {{"count", 0x0002, 0, kSub}});
  f.exec("s = d.subscribe('count')");
  f.client->feed("count", base::Bytes(std::vector<std::uint8_t>{1}));
  f.client->feed("count", base::Bytes(std::vector<std::uint8_t>{2}));
  f.client->end_streams("count");
  EXPECT_EQ(f.next("s"), "1");
  EXPECT_EQ(f.next("s"), "2");
  EXPECT_EQ(f.next("s"), "KivoException: Device disconnected");
  // The end is a lasting state, not a one-time event: a further `recv` raises the same error
  // instead of returning None.
  EXPECT_EQ(f.run("s.recv()"), "KivoException: Device disconnected");
}

TEST(SubscriptionRecv, ByteListsArriveAsBytes) {
  Fixture f("ST3", {{"blob", 0x0011, 0, kSub}});
  f.exec("s = d.subscribe('blob')");
  ASSERT_EQ(f.run("s.dtype"), "'list[u8]'");
  // The leading 3 is the list's length prefix. It is consumed by the decoder, so Python gets just
  // the three bytes 0x00, 0x01 and 0xFF.
  f.client->feed("blob", base::Bytes(std::vector<std::uint8_t>{3, 0, 1, 0xFF}));
  EXPECT_EQ(f.next("s"), "b'\\x00\\x01\\xff'");
}

TEST(SubscriptionRecv, JsonTopic) {
  Fixture f("ST4", {{"cfg", 0x0001, kJson, kSub}});
  // Set before subscribing, so that the stream is opened with room for four frames. The lag case
  // below depends on this number.
  f.client->stream_capacity = 4;
  f.exec("s = d.subscribe('cfg')");
  EXPECT_EQ(f.run("s.recv()"), "None");
  struct Case {
    std::vector<std::string> frames;
    std::vector<std::string> want;
  };
  // The cases share one subscription and run in order, so each must leave the queue empty for the
  // next. In the last one six frames meet four places: 1 and 2 are lost, the error reports 2, and
  // 3 to 6 follow. The first case also shows that object keys come back sorted.
  const Case cases[] = {
      {{R"({"b":[1,null],"a":true})"}, {"{'a': True, 'b': [1, None]}"}},
      // A payload that is not JSON fails once; the next call works.
      {{"nope", "2"}, {"KivoException: JSON parse error: ", "2"}},
      // Falling behind raises, then the oldest held item follows.
      {{"1", "2", "3", "4", "5", "6"},
       {"KivoException: Subscription lagged by 2 messages", "3", "4", "5", "6", "None"}},
  };
  log::ScopedCapture cap("warn");
  for (const auto& c : cases) {
    for (const auto& fr : c.frames) f.client->feed("cfg", text_frame(fr));
    // Compared by prefix because the JSON error goes on with the parser's own detail.
    for (const auto& w : c.want) EXPECT_TRUE(f.run("s.recv()").starts_with(w)) << w;
  }
  // The lag is also logged as a warning, once for the whole gap and not once per lost frame. The
  // capture has to be in place before the frames are fed.
  EXPECT_EQ(cap.find("Stream receiver lagged by 2 messages", "kivo_client::stream").size(), 1U);

  // Closing drops the raw stream: the device sees the cancel, receives fail.
  f.client->feed("cfg", text_frame("7"));
  EXPECT_EQ(f.run("s.close()"), "None");
  EXPECT_EQ(f.client->cancels(1).size(), 1U);
  // The frame holding 7 was still unread, yet the closed error wins, as it does on typed topics.
  EXPECT_EQ(f.run("s.recv()"), "KivoException: Stream closed");
  EXPECT_EQ(f.run("s.close()"), "None");
  // Still one cancel: the second close finds nothing left to drop and does not reach the device.
  EXPECT_EQ(f.client->cancels().size(), 1U);
}

TEST(SubscriptionRecv, BusyWhileTheStateIsHeld) {
  Fixture f("ST5", {{"count", 0x0002, 0, kSub}, {"cfg", 0x0001, kJson, kPub}},
            sdk::device::BackendKind::Zenoh);
  f.exec("s = d.subscribe('count'); p = d.publish('cfg')");
  // The test takes the locks itself in place of a concurrent call, which makes the busy state
  // certain and needs no timing. The calls below must fail at once; if one waited for the lock
  // instead, this thread would block on itself.
  auto held_sub = f.scope["s"].cast<Subscription&>().inner->mutex.try_lock();
  auto held_pub = f.scope["p"].cast<Publisher&>().inner->mutex.try_lock();
  ASSERT_TRUE(held_sub && held_pub);
  struct Case {
    const char* expr;
    const char* want;
  };
  const Case cases[] = {
      {"s.recv()", "KivoException: Subscription is busy (concurrent access)"},
      {"s.close()", "KivoException: Subscription is busy (concurrent access)"},
      {"p.send(1)", "KivoException: Publisher is busy (concurrent access)"},
      {"p.close()", "KivoException: Publisher is busy (concurrent access)"},
      {"p.send_async(1)", "KivoException: Publisher is busy (concurrent access)"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.run(c.expr), c.want) << c.expr;
  // Dropping the guards releases both locks. The calls that follow succeed, which also shows that
  // the refused `close` calls changed nothing.
  held_sub.reset();
  held_pub.reset();
  EXPECT_EQ(f.run("(s.recv(), p.send(1))"), "(None, None)");
  // Exactly one payload: the `send(1)` after the release. The refused `send` and `send_async` left
  // nothing behind to be sent later.
  EXPECT_EQ(f.client->payload_texts(), std::vector<std::string>{"1"});
}

TEST(PublisherSend, JsonTopicSendsTextUntilClosed) {
  Fixture f("ST6", {{"cfg", 0x0001, kJson, kPub}}, sdk::device::BackendKind::Zenoh);
  f.exec("p = d.publish('cfg')");
  struct Case {
    const char* expr;
    const char* want;
  };
  // The order matters, as all cases use one publisher: the sends have to come before the close,
  // and the last case needs it closed.
  const Case cases[] = {
      {"p.send({'b': [1, 2.5], 'a': None})", "None"},
      {"p.send(data='x')", "None"},
      {"p.send({1})", "TypeError: Cannot convert set to JSON value"},
      {"p.send()", "TypeError"},
      {"(p.close(), p.close())", "(None, None)"},
      {"p.send(1)", "KivoException: Device disconnected"},
  };
  for (const auto& c : cases) EXPECT_TRUE(f.run(c.expr).starts_with(c.want)) << c.expr;
  // Two payloads for the two good sends, so a value that cannot be converted is refused before
  // anything goes out. Keys are sorted, None becomes null and a string keeps its JSON quotes.
  EXPECT_EQ(f.client->payload_texts(), (std::vector<std::string>{R"({"a":null,"b":[1,2.5]})", "\"x\""}));
}

// The asyncio side: `feed(text)` puts a frame on the JSON topic, `take(s)`
// polls `recv` past the busy error (a cancelled receive frees the state on
// the bridge's thread).
constexpr const char* kAsyncHelpers = R"PY(
import asyncio

async def take(s):
    for _ in range(10000):
        try:
            return s.recv()
        except kivo_sdk.KivoException as e:
            if 'busy' not in str(e):
                raise
        await asyncio.sleep(0.001)
    raise AssertionError('state stayed busy')

async def until_busy(s):
    for _ in range(10000):
        try:
            assert s.recv() is None
        except kivo_sdk.KivoException as e:
            return str(e)
        await asyncio.sleep(0.001)
    raise AssertionError('never busy')
)PY";

TEST(SubscriptionRecvAsync, WaitsInTurnAndCancelsCleanly) {
  Fixture f("ST7", {{"cfg", 0x0001, kJson, kSub}});
  // Lets the Python code feed frames at an exact point between two awaits. The lambda holds its
  // own copy of the client pointer, as Python may keep the function for longer than this scope.
  f.scope["feed"] = py::cpp_function(
      [client = f.client](std::string text) { (void)client->feed("cfg", text_frame(text)); });
  // Has to run before the main script, which uses its `asyncio` import and both helpers from the
  // same scope.
  f.exec(kAsyncHelpers);
  // Two receives are started together; one holds the state while the other waits for it. Which of
  // them gets 1 is not fixed, hence the `sorted`. Each timeout round feeds 10 + i only after the
  // cancelled receive, and `take` must return that very number: had the cancelled receive still
  // been active, it could have swallowed the frame. The JSON error is cut at its first colon to
  // drop the parser's detail.
  f.exec(R"PY(
s = d.subscribe('cfg')
async def main():
    out = {}
    a = s.recv_async()
    b = s.recv_async()
    # While a receive waits it holds the state: recv and close are busy.
    out['busy'] = await until_busy(s)
    try:
        s.close()
    except kivo_sdk.KivoException as e:
        out['close'] = str(e)
    feed('1'); feed('2')
    out['both'] = sorted([await a, await b])
    # Receives cancelled by a timeout, before or while they wait, take
    # nothing and free the state.
    out['timeout'] = []
    for i, limit in enumerate([0, 0.001, 0.01]):
        try:
            await asyncio.wait_for(s.recv_async(), limit)
        except asyncio.TimeoutError:
            feed(str(10 + i))
            out['timeout'].append(await take(s))
    feed('3')
    out['after'] = await take(s)
    feed('{"k": [null]}')
    out['next'] = await s.recv_async()
    feed('nope')
    try:
        await s.recv_async()
    except kivo_sdk.KivoException as e:
        out['bad'] = str(e).split(':')[0]
    s.close()
    try:
        await s.recv_async()
    except kivo_sdk.KivoException as e:
        out['closed'] = str(e)
    return out
result = asyncio.run(main())
)PY");
  EXPECT_EQ(repr_of(f.scope["result"]),
            "{'busy': 'Subscription is busy (concurrent access)', 'close': 'Subscription is busy "
            "(concurrent access)', 'both': [1, 2], 'timeout': [10, 11, 12], 'after': 3, 'next': {'k': "
            "[None]}, 'bad': 'JSON parse error', 'closed': 'Stream closed'}");
  // Raised by the call itself, without an await. The subscription is already closed here, so the
  // check for a running loop comes before the closed check.
  EXPECT_EQ(f.run("s.recv_async()"), "RuntimeError: no running event loop");
}

TEST(SubscriptionRecvAsync, TypedEndsAsTheStreamEnds) {
  Fixture f("ST8", {{"count", 0x0002, 0, kSub}});
  f.exec("s = d.subscribe('count')");
  f.client->feed("count", base::Bytes(std::vector<std::uint8_t>{5}));
  // The stream ends before the first await, so the queued 5 must outlive the end and the awaits
  // after it must fail rather than wait forever.
  f.client->end_streams("count");
  f.exec(R"PY(
import asyncio
async def main():
    out = [await s.recv_async()]
    for _ in range(2):
        try:
            await s.recv_async()
        except kivo_sdk.KivoException as e:
            out.append(str(e))
    return out
result = asyncio.run(main())
)PY");
  EXPECT_EQ(repr_of(f.scope["result"]), "[5, 'Device disconnected', 'Device disconnected']");
}

TEST(PublisherSendAsync, ConvertsAtTheCallAndSendsWhenAwaited) {
  Fixture f("ST9", {{"cfg", 0x0001, kJson, kPub}}, sdk::device::BackendKind::Zenoh);
  // The set is refused by the call itself, with no await, so conversion is done before the send is
  // scheduled. The loop retries the second send while the first one's task holds the state, and
  // lets other errors through.
  f.exec(R"PY(
import asyncio
p = d.publish('cfg')
async def main():
    out = []
    try:
        p.send_async({1})
    except TypeError as e:
        out.append(str(e))
    first = p.send_async([1])
    # While the first send's task holds the state, a call is refused as busy.
    while True:
        try:
            second = p.send_async({'x': 'y'})
            break
        except kivo_sdk.KivoException as e:
            if str(e) != 'Publisher is busy (concurrent access)':
                raise
            await asyncio.sleep(0.001)
    out.append((await first, await second))
    p.close()
    try:
        await p.send_async(2)
    except kivo_sdk.KivoException as e:
        out.append(str(e))
    return out
result = asyncio.run(main())
)PY");
  EXPECT_EQ(repr_of(f.scope["result"]),
            "['Cannot convert set to JSON value', (None, None), 'Device disconnected']");
  // The two sends take the state in the order they reach it.
  auto sent = f.client->payload_texts();
  // The arrival order is not fixed, so the payloads are sorted before comparing; "[" sorts before
  // "{".
  std::ranges::sort(sent);
  EXPECT_EQ(sent, (std::vector<std::string>{"[1]", R"({"x":"y"})"}));
  // `asyncio.run` returns None, so `or` goes on to evaluate the send when no loop is running any
  // more. The publisher is closed by then, yet the loop error is the one raised.
  EXPECT_EQ(f.run("asyncio.run(asyncio.sleep(0)) or p.send_async(1)"),
            "RuntimeError: no running event loop");
}

TEST(PublisherTyped, NetworkPublishersOpenNothingAndSendEncodedValues) {
  // A byte format in the table's third column. A publisher opens for such a topic, but sending a
  // `JointCommand` on it fails to serialize.
  constexpr std::uint8_t kLe = 2;
  Fixture f("ST10",
            {{"rate", 0x0002, 0, kPub},
             {"state", 0x0116, 0, kPub},
             {"le_cmd", 0x013a, kLe, kPub},
             {"cmd", 0x013a, 0, kPub},
             {"info", 0x0222, 0, kPub}},
            sdk::device::BackendKind::Zenoh);
  f.exec("p = d.publish('rate'); j = d.publish('state'); le = d.publish('le_cmd'); "
         "c = d.publish('cmd'); cmd = kivo_sdk.JointCommand(1.0, 2.0, 3.0)");
  EXPECT_TRUE(f.client->payload_texts().empty());  // opening puts nothing on the network
  struct Case {
    const char* expr;
    const char* want;
  };
  // 300 fits a u16, while 65536 is one past its largest value. The stream id is 0 for these
  // publishers, in keeping with no stream being opened. The sends on `p` come before its close, as
  // the cases run in order.
  const Case cases[] = {
      {"repr(p)", "\"Publisher(stream_id=0, dtype='u16')\""},
      {"(j.dtype, j.stream_id)", "('JointState', 0)"},
      {"(d.publish('cmd').dtype, d.publish('info').dtype)",
       "('JointCommand', 'TactileGloveDeviceInfo')"},
      {"p.send(300)", "None"},
      {"p.send(65536)", "KivoException: Expected u16 value"},
      {"p.send('1')", "KivoException: Expected u16 value"},
      {"j.send(cmd)", "TypeError: 'JointCommand' object cannot be cast as 'JointState'"},
      {"le.send(cmd)", "KivoException: Serialization error"},
      {"c.send(cmd)", "None"},
      {"(p.close(), p.close())", "(None, None)"},
      {"p.send(1)", "KivoException: Device disconnected"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.run(c.expr), c.want) << c.expr;
  using namespace std::string_literals;
  // Only two sends got through: 300 as the varint AC 02, then 1.0, 2.0 and 3.0 as little-endian
  // 32-bit floats. The second literal needs its `s` suffix, because a plain C string would stop at
  // its first zero byte.
  EXPECT_EQ(f.client->payload_texts(),
            (std::vector<std::string>{"\xac\x02",
                                      "\x00\x00\x80\x3f\x00\x00\x00\x40\x00\x00\x40\x40"s}));
}

TEST(PublisherTyped, RefusedBeforeAnyPublisherExists) {
  const std::uint16_t ids[] = {0x0000, 0x000D, 0x0010, 0x0015, 0x0103, 0x011D, 0x013C, 0x8001};
  std::vector<TableRow> table;
  for (auto id : ids) table.push_back({fmt::format("t{:04x}", id), id, 0, kPub});
  table.push_back({"rate", 0x0002, 0, kPub});
  // This backend refuses typed publishing altogether, yet the ids below fail with the schema
  // error. The schema id is therefore checked before the backend.
  Fixture f("ST11", table, sdk::device::BackendKind::Native);
  for (auto id : ids) {
    EXPECT_EQ(f.run(fmt::format("d.publish('t{:04x}')", id)),
              fmt::format("KivoException: Unsupported schema_id: 0x{:04X} for PUBLISH on path: "
                          "t{:04x}",
                          id, id));
  }
  // The u16 id passes the schema check, so this call gets as far as the backend's refusal.
  EXPECT_EQ(f.run("d.publish('rate')"),
            "KivoException: Internal error: Protocol error: Typed publish not supported on "
            "CppNative backend, use publish_raw() instead");
  EXPECT_TRUE(f.client->payload_texts().empty());
}

}  // namespace
}  // namespace kivo::python
