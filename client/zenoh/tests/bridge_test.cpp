// Pieces of the device bridge that need no network: capability documents
// and pages, and the stream task's state machine on fakes.
#include "base/async.hpp"
#include "client/zenoh/bridge.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/testing/support.hpp"
#include "client/device/capability.hpp"

namespace kivo::client {
namespace {

using namespace std::chrono_literals;
using kivo::testing::eventually;

constexpr std::string_view kTarget = "kivo_client::zenoh::bridge";

// ------------------------------------------------------------ retry table

TEST(BridgeRetry, TransientSubscribeFailures) {
  struct Case {
    ClientError error;
    bool transient;
  };
  // Session errors are split: one that is not yet established or has lost its heartbeat may
  // recover, while one that already exists would fail the same way again. A missing path or an
  // unsupported operation is permanent too.
  const Case cases[] = {
      {ClientError::transport(TransportError::connection_closed()), true},
      {ClientError::protocol("bad"), false},
      {ClientError::session(SessionError::not_established()), true},
      {ClientError::session(SessionError::heartbeat_timeout()), true},
      {ClientError::session(SessionError::already_exists()), false},
      {ClientError::operation_timeout(), true},
      {ClientError::disconnected(), true},
      {ClientError::no_data(), true},
      {ClientError::lagged(3), true},
      {ClientError::path_not_found("/x"), false},
      {ClientError::unsupported("x"), false},
      {ClientError::internal("Runtime not available in non-async context"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bridge::is_transient(c.error), c.transient) << c.error.debug_text();
  }
}

// Delays under a second are written in milliseconds, the longer ones here in seconds without
// trailing zeros: 1600 ms gives "1.6s", 5000 ms gives "5s" and 1250 ms gives "1.25s".
TEST(BridgeRetry, DelayTexts) {
  EXPECT_EQ(bridge::retry_text(200ms), "200ms");
  EXPECT_EQ(bridge::retry_text(800ms), "800ms");
  EXPECT_EQ(bridge::retry_text(1600ms), "1.6s");
  EXPECT_EQ(bridge::retry_text(3200ms), "3.2s");
  EXPECT_EQ(bridge::retry_text(5000ms), "5s");
  EXPECT_EQ(bridge::retry_text(1250ms), "1.25s");
}

TEST(BridgeTexts, SingleWriterRefusalIsTheDevicesOwnText) {
  // The size counts bytes, not characters: the dash searched for below takes three bytes in UTF-8.
  // Any change to the wording that alters the length fails here.
  EXPECT_EQ(bridge::kSingleWriterText.size(), 136u);
  EXPECT_NE(bridge::kSingleWriterText.find("allowed \xE2\x80\x94 close"), std::string_view::npos);
}

// ------------------------------------------------------------------ pages

TEST(CapabilityPageCodec, EncodedPagesDecodeToTheSameValue) {
  // The second resource has an empty path, which is how a resource located exactly at its node is
  // stored, so the codec must keep it. The value 300 needs more than one byte.
  NodeTypePage types{3, 1, {{1, {{1, "joint", 0x05, 300, 2, false}, {2, "", 0x01, 7, 4, true}}}}};
  std::array<std::uint8_t, 256> buf{};
  auto n = capability::encode_node_type_page(types, buf);
  ASSERT_TRUE(n);
  // Only the bytes the encoder reports as written are decoded, not the zeros after them.
  auto back = capability::decode_node_type_page(std::span(buf.data(), *n));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, types);

  NodePage nodes{2, 1, {}};
  for (std::uint16_t i = 0; i < 16; ++i) {
    // The page is filled to its limits: 16 entries, each with a 24-byte path. Ids rise in steps of
    // 40 to 600, so they need two bytes.
    nodes.entries.push_back({static_cast<std::uint16_t>(i * 40), static_cast<std::uint8_t>(i),
                             std::string(24, static_cast<char>('a' + i))});
  }
  // The paths alone take 16 × 24 = 384 bytes. The encoder must report failure and not return a
  // shortened page.
  n = capability::encode_node_page(nodes, buf);
  ASSERT_FALSE(n) << "256 bytes cannot hold 16 nodes of 24-byte paths";
  std::array<std::uint8_t, 1024> big{};
  n = capability::encode_node_page(nodes, big);
  ASSERT_TRUE(n);
  auto nodes_back = capability::decode_node_page(std::span(big.data(), *n));
  ASSERT_TRUE(nodes_back);
  EXPECT_EQ(*nodes_back, nodes);
}

TEST(CapabilityPageCodec, RefusesWhatTheReadersWouldMisread) {
  // The buffer is roomy, so lack of space cannot be the reason for a refusal. Each page below is
  // one past a limit: a 33-byte resource path, a 25-byte node path and 17 nodes.
  std::array<std::uint8_t, 8192> buf{};
  NodeTypePage long_path{1, 0, {{0, {{1, std::string(33, 'p'), 1, 0, 2, false}}}}};
  EXPECT_FALSE(capability::encode_node_type_page(long_path, buf));
  NodePage long_node{1, 0, {{1, 1, std::string(25, 'n')}}};
  EXPECT_FALSE(capability::encode_node_page(long_node, buf));
  NodePage seventeen{1, 0, std::vector<NodeInfo>(17, NodeInfo{1, 1, "n"})};
  EXPECT_FALSE(capability::encode_node_page(seventeen, buf));
}

// ------------------------------------------------------- capability docs

ZenohCapabilityEntry resource(std::string path, bool get, bool sub = false) {
  ZenohCapabilityEntry e;
  e.path = std::move(path);
  e.schema_id = 9;
  e.can_get = get;
  e.can_sub = sub;
  e.serde_format = "postcard";
  return e;
}

// The resources cover the grouping cases: below a node, exactly at a node, below two nested nodes,
// below none, and written with outer slashes. Their order matters, because ids are assigned by
// position starting at 1.
ZenohCapabilityResponse sample_doc() {
  ZenohCapabilityResponse doc;
  doc.device_id = 0x21;
  doc.firmware_version = "1.2.3";
  doc.serial_number = "HND.7";
  doc.resources = {resource("hand/left/joint", true), resource("hand/left", true, true),
                   resource("a/b/c", false, true), resource("free", true),
                   resource("/hand/right/", true)};
  // Outer slashes are ignored, so "/hand/left/" repeats the first node, and "/" is the root that
  // the pages add by themselves.
  doc.nodes = {{"hand/left"}, {"/hand/left/"}, {"a"}, {"a/b"}, {"hand/right"}, {"/"}};
  return doc;
}

std::string text(const base::Bytes& b) { return std::string(b.as_string_view()); }

// Fetches one node-types page and returns its single entry. The checks are non-fatal because a
// function that returns a value cannot use ASSERT; on failure the caller gets an empty entry and
// its own checks fail too.
NodeTypeEntry type_page(const bridge::CapabilityDocs& docs, std::string_view params) {
  auto a = bridge::answer_capability(docs, params);
  EXPECT_TRUE(a.ok) << params;
  auto page = capability::decode_node_type_page(a.payload.span());
  EXPECT_TRUE(page && page->entries.size() == 1) << params;
  return page && !page->entries.empty() ? page->entries[0] : NodeTypeEntry{};
}

TEST(CapabilityDocs, FullJsonAndSummary) {
  auto json = bridge::capability_text(sample_doc());
  // The sample document leaves these fields unset, and an unset field must not appear in the text
  // at all.
  EXPECT_EQ(json.find("uptime_s"), std::string::npos);
  EXPECT_EQ(json.find("flag"), std::string::npos);
  EXPECT_EQ(json.find("json_schema"), std::string::npos);
  auto docs = bridge::build_docs(json);
  // An empty fallback means that the pages were built and will be served; otherwise it holds the
  // reason they were not.
  EXPECT_EQ(docs.fallback, "");

  // A query without parameters gets the same text back, byte for byte.
  EXPECT_EQ(text(bridge::answer_capability(docs, "").payload), json);
  auto summary = capability::parse_capability_response(
      text(bridge::answer_capability(docs, "kind=summary").payload));
  ASSERT_TRUE(summary) << summary.error().text;
  // The flag appears in the summary only. The identity fields are kept while both lists are
  // emptied, so a reader has to fetch the pages for them.
  EXPECT_EQ(summary->flag, 2);
  EXPECT_TRUE(summary->resources.empty());
  EXPECT_TRUE(summary->nodes.empty());
  EXPECT_EQ(summary->serial_number, "HND.7");
  EXPECT_EQ(summary->device_id, 0x21);
  EXPECT_EQ(summary->firmware_version, "1.2.3");
}

TEST(CapabilityDocs, GroupsResourcesUnderTheLongestNodePath) {
  auto docs = bridge::build_docs(bridge::capability_text(sample_doc()));
  ASSERT_EQ(docs.fallback, "");
  // Index: "/", hand/left, a, a/b, hand/right (duplicates and "/" skipped).
  ASSERT_EQ(docs.node_type_pages.size(), 5u);
  ASSERT_EQ(docs.node_pages.size(), 1u);

  // A missing index means page 0, which belongs to the root.
  auto root = type_page(docs, "kind=node_types");
  EXPECT_EQ(root.type_id, 0);
  ASSERT_EQ(root.resources.size(), 1u);
  EXPECT_EQ(root.resources[0].path, "free");
  // "free" is the fourth resource of the document, hence id 4. The id follows the document and not
  // the position within the page.
  EXPECT_EQ(root.resources[0].resource_id, 4);

  auto left = type_page(docs, "kind=node_types&index=1");
  EXPECT_EQ(left.type_id, 1);
  ASSERT_EQ(left.resources.size(), 2u);
  EXPECT_EQ(left.resources[0].path, "joint");
  EXPECT_EQ(left.resources[0].resource_id, 1);
  EXPECT_EQ(left.resources[0].default_priority, 2);
  // This resource has the same path as its node, so nothing remains after the prefix is removed.
  EXPECT_EQ(left.resources[1].path, "");
  EXPECT_EQ(left.resources[1].access, access::kGet | access::kSubscribe);

  // "a" is a prefix of "a/b/c", but "a/b" is longer and takes the resource. The page for "a" still
  // exists, empty, so that page indexes keep matching type ids.
  EXPECT_TRUE(type_page(docs, "kind=node_types&index=2").resources.empty());
  auto ab = type_page(docs, "kind=node_types&index=3");
  ASSERT_EQ(ab.resources.size(), 1u);
  EXPECT_EQ(ab.resources[0].path, "c");
  auto right = type_page(docs, "kind=node_types&index=4");
  ASSERT_EQ(right.resources.size(), 1u);
  EXPECT_EQ(right.resources[0].path, "");

  // An index that is not a number is read as 0, unlike a number out of range, which is refused.
  auto nodes = capability::decode_node_page(
      bridge::answer_capability(docs, "kind=nodes&index=x").payload.span());
  ASSERT_TRUE(nodes);
  EXPECT_EQ(nodes->total_count, 1);
  // Each node has a type of its own, so node id, type id and page index are the same number.
  std::vector<NodeInfo> want{
      {0, 0, "/"}, {1, 1, "hand/left"}, {2, 2, "a"}, {3, 3, "a/b"}, {4, 4, "hand/right"}};
  EXPECT_EQ(nodes->entries, want);

  // The catalogue a reader builds from these pages.
  std::vector<NodeTypeEntry> types;
  for (int i = 0; i < 5; ++i) {
    types.push_back(type_page(docs, fmt::format("kind=node_types&index={}", i)));
  }
  // The reader joins node path and page path again: "hand/left" with "joint" gives
  // "hand/left/joint", and an empty page path gives the node's own path.
  auto cap = Capability::build(types, nodes->entries);
  for (const char* path : {"hand/left/joint", "hand/left", "a/b/c", "free", "hand/right"}) {
    EXPECT_TRUE(cap.find_resource(path)) << path;
  }
}

TEST(CapabilityDocs, NodesGoSixteenToAPageAndReadBackWhole) {
  // 40 nodes and the root: three nodes pages, as many as a reader accepts on each.
  ZenohCapabilityResponse doc;
  doc.serial_number = "HND.7";
  // Each node has exactly one resource, so a node lost or misnumbered between pages shows up below
  // as a path that cannot be found.
  for (int i = 0; i < 40; ++i) {
    doc.nodes.push_back({fmt::format("n{}", i)});
    doc.resources.push_back(resource(fmt::format("n{}/v", i), true));
  }
  auto docs = bridge::build_docs(bridge::capability_text(doc));
  ASSERT_EQ(docs.fallback, "");
  ASSERT_EQ(docs.node_pages.size(), 3u);
  std::vector<NodeInfo> nodes;
  for (std::uint8_t j = 0; j < 3; ++j) {
    auto page = capability::decode_node_page(
        bridge::answer_capability(docs, fmt::format("kind=nodes&index={}", j)).payload.span());
    ASSERT_TRUE(page) << int{j};
    EXPECT_EQ(page->total_count, 3);
    EXPECT_EQ(page->current_index, j);
    // The pages hold 16, 16 and 9 entries, which makes the 41 checked below.
    nodes.insert(nodes.end(), page->entries.begin(), page->entries.end());
  }
  ASSERT_EQ(nodes.size(), 41u);
  // Ids run on across page borders: the second page starts at 16, not at 0.
  for (std::size_t k = 0; k < nodes.size(); ++k) EXPECT_EQ(nodes[k].node_id, k);
  std::vector<NodeTypeEntry> types;
  for (int i = 0; i < 41; ++i) {
    types.push_back(type_page(docs, fmt::format("kind=node_types&index={}", i)));
  }
  auto cap = Capability::build(types, nodes);
  for (const auto& r : doc.resources) EXPECT_TRUE(cap.find_resource(r.path)) << r.path;
}

TEST(CapabilityDocs, RefusedQueries) {
  auto docs = bridge::build_docs(bridge::capability_text(sample_doc()));
  // The first two indexes are one past the end, as the sample has a single nodes page and five
  // type pages. An index without a kind is refused, although a query with no parameters at all is
  // answered.
  for (std::string_view params : {"kind=nodes&index=1", "kind=node_types&index=5", "kind=other",
                                  "index=1", "kind=nodes&index=300"}) {
    auto a = bridge::answer_capability(docs, params);
    EXPECT_FALSE(a.ok) << params;
    EXPECT_EQ(text(a.payload), "unsupported capability query") << params;
  }
}

// The fallback covers the whole document: a single entry over a limit makes every kind of query
// return the full JSON, so a reader does not see a mix of pages and text.
TEST(CapabilityDocs, PagesThatWouldCorruptTheCatalogueGiveWayToTheFullJson) {
  struct Case {
    std::string name;
    ZenohCapabilityResponse doc;
    std::string cause;
  };
  std::vector<Case> cases;
  {
    auto doc = sample_doc();
    // The limit applies to what is left after the node prefix. Here that is 40 bytes, against 32
    // allowed.
    doc.resources.push_back(resource("hand/left/" + std::string(40, 'x'), true));
    cases.push_back({"40-byte page path", doc, "exceeds 32 bytes"});
  }
  {
    auto doc = sample_doc();
    doc.nodes.push_back({std::string(25, 'n')});
    cases.push_back({"25-byte node path", doc, "exceeds 24 bytes"});
  }
  {
    auto doc = sample_doc();
    // Together with the root and the sample's own nodes this passes 255, the highest count one
    // byte can carry.
    for (int i = 0; i < 300; ++i) doc.nodes.push_back({fmt::format("n{}", i)});
    cases.push_back({"300 nodes", doc, "one-byte page counts"});
  }
  {
    auto doc = sample_doc();
    // Each name is 31 bytes, just within the path limit, and matches no node, so all of them land
    // on the root's page. The names alone take 400 × 31 = 12400 bytes.
    for (int i = 0; i < 400; ++i)
      doc.resources.push_back(resource(fmt::format("r{:030}", i), true));
    cases.push_back({"a page over 8192 bytes", doc, "exceeds 8192 bytes"});
  }
  for (const auto& c : cases) {
    auto json = bridge::capability_text(c.doc);
    auto docs = bridge::build_docs(json);
    EXPECT_NE(docs.fallback.find(c.cause), std::string::npos) << c.name << ": " << docs.fallback;
    // The summary is replaced too. If it were still served, the reader would go on to ask for
    // pages that do not exist.
    for (std::string_view params : {"", "kind=summary", "kind=node_types", "kind=nodes&index=0"}) {
      auto a = bridge::answer_capability(docs, params);
      EXPECT_TRUE(a.ok);
      EXPECT_EQ(text(a.payload), json) << c.name << " " << params;
    }
    // The reader's summary form keeps every resource.
    auto parsed = capability::parse_capability_response(json);
    ASSERT_TRUE(parsed);
    auto cap = capability::from_summary(*parsed);
    EXPECT_EQ(cap.resources().size(), c.doc.resources.size()) << c.name;
  }
  // Text that does not parse is still passed on unchanged; the fallback only records why there are
  // no pages.
  auto broken = bridge::build_docs("{\"device_id\": ");
  EXPECT_NE(broken.fallback, "");
  EXPECT_EQ(text(bridge::answer_capability(broken, "kind=summary").payload), "{\"device_id\": ");
}

// ------------------------------------------------------------ stream task

/// The stream task's world: matching status and events, device subscribe
/// results, puts and retry timers, all driven by the test.
class FakeStreamIo final : public bridge::StreamIo {
  // These channels must stay above the public members, whose initialisers move a sender out of one
  // and bind references to the others. Members are built in order of declaration, so placing them
  // lower would use them before they exist.
  template <class T>
  using Channel = std::pair<base::mpsc::Sender<T>, base::mpsc::Receiver<T>>;
  Channel<bool> events_ = base::mpsc::channel<bool>(16);
  Channel<std::chrono::milliseconds> sleeps_ =
      base::mpsc::unbounded_channel<std::chrono::milliseconds>();
  Channel<bool> fire_ = base::mpsc::unbounded_channel<bool>();

 public:
  /// Matching events; reset to end them.
  std::optional<base::mpsc::Sender<bool>> events_tx{std::move(events_.first)};
  /// Each delay the task waits before a retry, when it starts waiting.
  base::mpsc::Receiver<std::chrono::milliseconds>& sleeps = sleeps_.second;
  /// Ends the pending retry wait.
  base::mpsc::Sender<bool>& fire_tx = fire_.first;

  /// Runs inside each subscribe, before its answer.
  std::function<void()> on_subscribe;

  /// A subscriber matches already; no event.
  void set_present() { matching_ = true; }
  /// Changes the status and reports it, as the listener does.
  void set_matching(bool on) {
    // The status changes before the event is sent, so a task woken by the event and asking for the
    // status sees the new value.
    matching_ = on;
    ASSERT_TRUE(events_tx->try_send(on));
  }
  /// The next subscribe gives `error`; without one it succeeds.
  void fail_next(ClientError error) {
    // Failures queue up and each subscribe takes one from the front, so several calls script
    // several attempts in a row.
    std::lock_guard lock(mutex_);
    failures_.push_back(std::move(error));
  }
  /// Sends `frame` on the device stream opened last.
  void device_send(std::string_view frame) {
    std::lock_guard lock(mutex_);
    // Needs a successful subscribe first, since that is what creates the sender.
    ASSERT_TRUE(device_tx_);
    (void)device_tx_->send(base::Bytes::copy_from(frame));
  }
  /// Ends the device stream opened last.
  void device_end() {
    std::lock_guard lock(mutex_);
    // Dropping the sender closes the stream, which the task sees as the device ending it.
    device_tx_.reset();
  }
  void refuse_puts(kz::ErrorKind kind, int count) {
    // The next `count` puts fail with this kind; after them puts succeed again.
    std::lock_guard lock(mutex_);
    put_error_ = kind;
    put_errors_ = count;
  }
  int subscribes() const {
    std::lock_guard lock(mutex_);
    return subscribes_;
  }
  std::vector<std::string> puts() const {
    std::lock_guard lock(mutex_);
    return puts_;
  }

  bool matching() override { return matching_; }
  base::mpsc::Receiver<bool>& events() override { return events_.second; }
  Result<stream::DeviceStream> subscribe() override {
    // Called before the mutex is taken, so a hook that lingers does not block the test's own calls
    // to subscribes() and puts().
    if (on_subscribe) on_subscribe();
    std::lock_guard lock(mutex_);
    // Attempts are counted, failed ones included, and only after the hook has returned.
    ++subscribes_;
    if (!failures_.empty()) {
      auto e = std::move(failures_.front());
      failures_.pop_front();
      return std::unexpected(std::move(e));
    }
    // The capacity of 64 is what the lag test overruns.
    auto [tx, rx] = base::broadcast::channel<base::Bytes>(64);
    auto [ctx, crx] = base::mpsc::unbounded_channel<std::uint16_t>();
    // Replaces the sender of any earlier stream, so device_send and device_end act on the newest
    // subscription.
    device_tx_ = std::move(tx);
    // Held so that the cancel channel stays open for as long as the fake lives.
    cancels_.push_back(std::move(crx));
    return stream::DeviceStream(std::move(rx), std::move(ctx), 7);
  }
  kz::Result<void> put(base::Bytes frame) override {
    std::lock_guard lock(mutex_);
    // A refused frame is not recorded, so puts() lists only what got through.
    if (put_errors_ > 0) {
      --put_errors_;
      return std::unexpected(kz::Error(put_error_, "refused"));
    }
    puts_.emplace_back(frame.as_string_view());
    return {};
  }
  // No real time passes: the delay is reported to the test and the wait lasts until the test fires
  // it. Delays can therefore be compared exactly, and an unfired wait stays pending until the task
  // drops it.
  asio::awaitable<void> sleep(std::chrono::milliseconds delay) override {
    (void)sleeps_.first.try_send(delay);
    (void)co_await fire_.second.recv();
  }

 private:
  // Written by the test thread and read by the task without the mutex, hence atomic.
  std::atomic<bool> matching_{false};
  mutable std::mutex mutex_;
  std::deque<ClientError> failures_;
  std::optional<base::broadcast::Sender<base::Bytes>> device_tx_;
  std::vector<base::mpsc::Receiver<std::uint16_t>> cancels_;
  kz::ErrorKind put_error_ = kz::ErrorKind::Io;
  int put_errors_ = 0;
  int subscribes_ = 0;
  std::vector<std::string> puts_;
};

class StreamTaskTest : public ::testing::Test {
 protected:
  // Failures and a subscriber that is present from the beginning must be set up before this call,
  // as the task may run at once. The gate is new and unshared, so nothing else holds it.
  void start() {
    task = rt->spawn(bridge::run_stream(io, "hand/joint", "kivo/K/hand/joint",
                                        std::make_shared<base::AsyncMutex>()));
  }
  std::size_t logged(std::string_view text) const { return cap.find(text, kTarget).size(); }
  bool eventually_logged(std::string_view text, std::size_t n = 1) const {
    return eventually([&] { return logged(text) >= n; });
  }
  // Blocks until the task starts a retry wait. If none comes, the check fails and 0 ms is
  // returned, which matches no expected delay.
  std::chrono::milliseconds next_sleep() {
    auto d = io.sleeps.recv_blocking(10s);
    EXPECT_TRUE(d);
    return d ? *d : 0ms;
  }

  log::ScopedCapture cap;
  FakeStreamIo io;
  std::unique_ptr<base::Runtime> rt = base::Runtime::multi_thread("stream-test", 2);
  base::TaskHandle task;

  void TearDown() override {
    // The task works on the fake held by this fixture, so it is stopped and waited for before the
    // members are destroyed. This also covers tests that returned early on a failed check.
    task.abort();
    (void)task.join(5s);
  }
};

TEST_F(StreamTaskTest, IdleUntilASubscriberMatchesThenFollowsThem) {
  start();
  ASSERT_TRUE(
      eventually_logged("Bridge SUB (gated): hand/joint \u2192 kivo/K/hand/joint \u2014 "
                        "waiting for subscribers"));
  // The waiting line is already logged at this point, so a subscribe made too early would show
  // here.
  EXPECT_EQ(io.subscribes(), 0);

  io.set_matching(true);
  // Matched now or already at the start: either way one device subscription.
  ASSERT_TRUE(eventually_logged("for kivo/K/hand/joint, starting device subscription"));
  EXPECT_EQ(io.subscribes(), 1);
  io.device_send("f1");
  io.device_send("f2");
  ASSERT_TRUE(eventually([&] { return io.puts().size() == 2; }));
  EXPECT_EQ(io.puts(), (std::vector<std::string>{"f1", "f2"}));

  io.set_matching(false);
  ASSERT_TRUE(
      eventually_logged("No Zenoh subscribers for kivo/K/hand/joint, pausing device subscription"));
  // A returning subscriber gets a new device subscription, hence the count of 2; the paused one is
  // not resumed.
  io.set_matching(true);
  ASSERT_TRUE(eventually([&] { return io.subscribes() == 2; }));

  // A device stream that ends ends the task.
  ASSERT_TRUE(eventually_logged("starting device subscription", 2));
  io.device_end();
  ASSERT_TRUE(eventually_logged("Device subscription closed for hand/joint"));
  // Nothing has aborted the task yet, so a successful join means it ended by itself.
  EXPECT_TRUE(task.join(5s));
}

TEST_F(StreamTaskTest, TransientFailuresBackOffDoublingUpToFiveSeconds) {
  // The first attempt and four retries use up the five failures; the fifth retry, which is the
  // sixth subscribe, succeeds.
  for (int i = 0; i < 5; ++i) io.fail_next(ClientError::operation_timeout());
  io.set_present();
  start();
  ASSERT_TRUE(eventually_logged(
      "Failed to subscribe device resource hand/joint: OperationTimeout, will retry"));
  for (auto want : {100ms, 200ms, 400ms, 800ms}) {
    // Each delay is read before its wait is ended, so the attempts go in step with the test: 100,
    // 200, 400, 800 and then 1600 ms, each twice the one before.
    EXPECT_EQ(next_sleep(), want);
    ASSERT_TRUE(io.fire_tx.try_send(true));
  }
  EXPECT_EQ(next_sleep(), 1600ms);
  EXPECT_EQ(logged("Retry subscribe_raw failed for hand/joint: OperationTimeout, next retry in "
                   "1.6s"),
            1u);
  EXPECT_EQ(logged("next retry in 200ms"), 1u);
  // The fifth attempt has failed and its 1600 ms wait is still pending, so no sixth has been made
  // yet.
  EXPECT_EQ(io.subscribes(), 5);
  ASSERT_TRUE(io.fire_tx.try_send(true));
  ASSERT_TRUE(
      eventually_logged("Retry succeeded for kivo/K/hand/joint, starting device subscription"));
  // A frame sent now must reach the put, which shows that the retried subscription is really being
  // read.
  io.device_send("after");
  ASSERT_TRUE(eventually([&] { return io.puts().size() == 1; }));
}

TEST_F(StreamTaskTest, PermanentFailuresAreNotRetried) {
  // Only one failure is queued, so the second subscribe further down succeeds.
  io.fail_next(ClientError::path_not_found("hand/joint"));
  io.set_present();
  start();
  ASSERT_TRUE(eventually_logged("Non-transient subscribe error for hand/joint: PathNotFound"));
  EXPECT_EQ(logged("not retrying"), 1u);
  // Idle again: the next appearance of a subscriber tries once more.
  io.set_matching(false);
  io.set_matching(true);
  ASSERT_TRUE(eventually([&] { return io.subscribes() == 2; }));
  // No delay was ever reported, so the second attempt came from the matching event and not from a
  // retry timer.
  EXPECT_TRUE(io.sleeps.try_recv().error().kind() == base::ChannelErrorKind::Empty);
}

TEST_F(StreamTaskTest, ASubscriberLeavingCancelsThePendingRetry) {
  io.fail_next(ClientError::operation_timeout());
  start();
  io.set_matching(true);
  // Reading the delay makes sure that the task is inside its retry wait before the subscriber
  // leaves. The wait is never fired here, so only the matching event can end it.
  EXPECT_EQ(next_sleep(), 100ms);
  io.set_matching(false);
  ASSERT_TRUE(eventually_logged("No Zenoh subscribers for kivo/K/hand/joint, cancelling retry"));
  EXPECT_EQ(io.subscribes(), 1);
}

TEST_F(StreamTaskTest, LagAndOversizedFramesAreDroppedOtherPutFailuresEndTheTask) {
  start();
  io.set_matching(true);
  ASSERT_TRUE(eventually([&] { return io.subscribes() == 1; }));
  // One oversized frame is refused and lost, while the stream goes on: "next" becomes the first
  // recorded put.
  io.refuse_puts(kz::ErrorKind::TooLarge, 1);
  io.device_send("too big");
  io.device_send("next");
  ASSERT_TRUE(eventually([&] { return io.puts().size() == 1; }));
  EXPECT_EQ(io.puts()[0], "next");
  EXPECT_EQ(logged("Zenoh publish error for kivo/K/hand/joint:"), 1u);
  // Overrun the 64-item stream: the task gets Lagged, drops it, goes on.
  for (int i = 0; i < 200; ++i) io.device_send(fmt::format("burst {}", i));
  ASSERT_TRUE(eventually([&] {
    auto p = io.puts();
    // How many frames survive the burst depends on timing, but a lagging reader loses the oldest
    // ones, so the last frame still has to arrive.
    return !p.empty() && p.back() == "burst 199";
  }));
  io.refuse_puts(kz::ErrorKind::Closed, 1);
  // A refusal for any reason other than size ends the task, so this frame is neither delivered nor
  // tried again.
  io.device_send("lost");
  EXPECT_TRUE(task.join(5s));
  // One line for the oversized frame and one for the closed session; the lag adds none.
  EXPECT_EQ(logged("Zenoh publish error for kivo/K/hand/joint:"), 2u);
}

TEST(StreamTaskGate, TasksOfOneBridgeSubscribeOneAfterTheOther) {
  // Each subscribe lingers until another one joins it, or 300 ms: with the
  // gate none ever joins.
  std::mutex m;
  std::condition_variable cv;
  int inside = 0;
  int most = 0;
  auto linger = [&] {
    std::unique_lock lock(m);
    // Keeps the highest number of subscribes seen at the same time. Without a shared gate the two
    // tasks would meet here and it would reach 2.
    most = std::max(most, ++inside);
    cv.notify_all();
    (void)cv.wait_for(lock, 300ms, [&] { return inside >= 2; });
    --inside;
  };
  FakeStreamIo first, second;
  first.on_subscribe = linger;
  second.on_subscribe = linger;
  first.set_present();
  second.set_present();
  // Both tasks must be given this same mutex; with one each they would not wait for one another.
  auto gate = std::make_shared<base::AsyncMutex>();
  auto rt = base::Runtime::multi_thread("gate-test", 2);
  auto a = rt->spawn(bridge::run_stream(first, "a", "kivo/K/a", gate));
  auto b = rt->spawn(bridge::run_stream(second, "b", "kivo/K/b", gate));
  // Each fake counts a subscribe after its hook has returned, so once both counts are 1 both hooks
  // are done and `most` can be read without the lock.
  ASSERT_TRUE(eventually([&] { return first.subscribes() == 1 && second.subscribes() == 1; }));
  EXPECT_EQ(most, 1);
  // Both tasks refer to the local fakes, so they are stopped and joined before the test returns.
  a.abort();
  b.abort();
  (void)a.join(5s);
  (void)b.join(5s);
}

TEST_F(StreamTaskTest, EndsQuietlyWhenTheMatchingEventsEnd) {
  start();
  // Dropping the only sender closes the event channel. The task must take that as its end even
  // though no subscriber ever matched.
  io.events_tx.reset();
  EXPECT_TRUE(task.join(5s));
}

}  // namespace
}  // namespace kivo::client
