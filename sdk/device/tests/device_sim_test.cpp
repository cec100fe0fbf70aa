// Typed GET, SET and ACTION through the SDK device handle against the
// simulated device over loopback UDP, asserting on the frames it received.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "base/async.hpp"
#include "base/channel/oneshot.hpp"
#include "base/runtime.hpp"
#include "base/testing/support.hpp"
#include "client/device/options.hpp"
#include "client/manager/device_entry.hpp"
#include "client/manager/device_manager.hpp"
#include "client/tests/sim_process.hpp"
#include "core/frame/device_kind.hpp"
#include "core/frame/frame.hpp"
#include "sdk/device/device.hpp"

namespace kivo::sdk {
namespace {

constexpr std::uint8_t kGetRequest = 0x20;
constexpr std::uint8_t kSetRequest = 0x22;
constexpr std::uint8_t kPublishOpen = 0x30;
constexpr std::uint8_t kStreamCancel = 0x34;
constexpr std::uint8_t kStreamData = 0x50;
constexpr std::uint8_t kStreamFragment = 0x51;

/// A value the device took from a host-to-device stream, as it logged it.
struct Published {
  int stream_id = 0;
  int frames = 0;
  std::string hex;
};

class DeviceOnSim : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::filesystem::temp_directory_path() /
           fmt::format("kivo_device_sim_{}_{}.jsonl", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    sim_.emplace(std::vector<std::string>{"--fixture", KIVO_DEVICE_SIM_FIXTURE, "--log",
                                          log_.string()});
    ASSERT_TRUE(sim_->ok());
    client::ConnectOptions options;
    options.auto_time_sync_interval = std::nullopt;
    auto entry = manager_.connect_protocol(
        "dev", "fallback-sn",
        client::DiscoveredDevice{sim_->address(), std::nullopt, std::nullopt,
                                 client::TransportType::Udp, core::frame::DeviceKind::Unknown},
        options);
    ASSERT_TRUE(entry) << entry.error().message();
    auto ops = *entry;
    const std::string sn = ops->serial_number();
    auto store = std::make_shared<SdkParamStore>(sn, kind_code(core::frame::DeviceKind::Example),
                                                 "", ParamTable{});
    device_.emplace(sn, std::move(ops), std::move(store), nullptr, true);
  }
  void TearDown() override {
    (void)manager_.disconnect("dev");
    std::filesystem::remove(log_);
  }

  int received(std::uint8_t type) { return sim_->requests(type); }

  /// The device's frame log, one JSON object a line; a line still being
  /// written is left out. Parsed, not matched: a pattern over a long hex
  /// dump recurses deep enough to overflow a sanitised stack.
  std::vector<nlohmann::json> log_entries() const {
    std::ifstream in(log_);
    std::vector<nlohmann::json> entries;
    for (std::string line; std::getline(in, line);) {
      auto entry = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (entry.is_object()) entries.push_back(std::move(entry));
    }
    return entries;
  }

  /// GET/SET frames in the order the device saw and answered them: "rx32", "tx33", ...
  std::vector<std::string> request_frames() const {
    std::vector<std::string> order;
    for (const auto& entry : log_entries()) {
      const auto dir = entry.value("dir", std::string());
      const int type = entry.value("msg_type", 0);
      if ((dir == "rx" || dir == "tx") && type >= 32 && type <= 35 && !entry.contains("fault")) {
        order.push_back(dir + std::to_string(type));
      }
    }
    return order;
  }

  /// Sequence numbers of the frames the device received, each once, with
  /// the last GET's.
  std::pair<std::set<std::uint32_t>, std::uint32_t> received_seqs() const {
    std::set<std::uint32_t> seqs;
    std::uint32_t last_get = 0;
    for (const auto& entry : log_entries()) {
      if (entry.value("dir", std::string()) != "rx" || !entry.contains("hex")) continue;
      const auto bytes = kivo::testing::from_hex(entry.value("hex", std::string()));
      const auto header = core::frame::PacketHeader::decode(bytes);
      if (!header) continue;
      seqs.insert(header->seq);
      if (header->msg_type == kGetRequest) last_get = header->seq;
    }
    return {seqs, last_get};
  }

  /// Values the device logged as published so far, waiting (up to a
  /// generous bound, never asserted on) until there are `at_least`.
  std::vector<Published> published(std::size_t at_least = 0) {
    std::vector<Published> out;
    (void)kivo::testing::eventually([&] {
      out.clear();
      for (const auto& entry : log_entries()) {
        if (entry.value("event", std::string()) == "published") {
          out.push_back({entry.value("stream_id", 0), entry.value("frames", 0),
                         entry.value("hex", std::string())});
        }
      }
      return out.size() >= at_least;
    });
    return out;
  }

  /// Whether the device holds the host-to-device stream `id`.
  bool stream_open(std::uint16_t id, std::string_view path) {
    const auto state = sim_->command(R"({"cmd":"state"})");
    return state.find(fmt::format(R"("stream_id": {}, "path": "{}", "kind": "pub")", id, path)) !=
           std::string::npos;
  }
  bool await_stream_closed(std::uint16_t id, std::string_view path) {
    return kivo::testing::eventually([&] { return !stream_open(id, path); });
  }

  /// Waits until the device has received `n` requests of `type`.
  bool await_received(std::uint8_t type, int n) {
    return kivo::testing::eventually([&] { return received(type) >= n; });
  }

  std::filesystem::path log_;
  std::optional<client::testing::SimProcess> sim_;
  client::DeviceManager manager_;
  std::optional<Device> device_;
};

TEST_F(DeviceOnSim, GetSetAndActionRoundTrip) {
  const Device& d = *device_;
  EXPECT_EQ(d.get<std::string>("serial").value(), "DEV-SIM-0001");
  EXPECT_EQ(d.get<std::uint16_t>("sensor.rate").value(), 100);

  ASSERT_TRUE(d.set<std::uint16_t>("sensor.rate", 250));
  ASSERT_TRUE(d.set<float>("sensor.gain", 1.25f));
  ASSERT_TRUE(d.set<std::string>("label", "left glove"));
  EXPECT_EQ(d.get<std::uint16_t>("sensor.rate").value(), 250);
  EXPECT_EQ(d.get<float>("sensor.gain").value(), 1.25f);
  EXPECT_EQ(d.get<std::string>("label").value(), "left glove");

  const int sets = received(kSetRequest);
  const auto action = d.execute_action("calibrate");
  ASSERT_TRUE(action) << fmt::format("{}", action.error());
  EXPECT_EQ(received(kSetRequest), sets + 1);
}

TEST_F(DeviceOnSim, RefusalsSendNothing) {
  const Device& d = *device_;
  const int gets = received(kGetRequest);
  const int sets = received(kSetRequest);
  struct Case {
    SdkResult<void> result;
    std::string_view text;
  };
  auto drop = [](auto r) -> SdkResult<void> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const std::vector<Case> cases{
      {d.set<std::string>("serial", "x"),
       "Access denied for 'serial': resource does not support SET operation"},
      {drop(d.get<bool>("calibrate")),
       "Access denied for 'calibrate': resource does not support GET operation"},
      {d.execute_action("sensor/rate"),
       "Access denied for 'sensor/rate': resource does not support ACTION operation"},
      {drop(d.get<std::uint8_t>("sensor.rate")),
       "Schema mismatch at 'sensor/rate': expected 0x0001, got 0x0002"},
      {d.set<float>("sensor.rate", 1.0f),
       "Schema mismatch at 'sensor/rate': expected 0x0009, got 0x0002"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.text;
    EXPECT_EQ(fmt::format("{}", c.result.error()), c.text);
  }
  EXPECT_EQ(received(kGetRequest), gets);
  EXPECT_EQ(received(kSetRequest), sets);
}

TEST_F(DeviceOnSim, EightThreadsNeverOverlapRequests) {
  const Device& d = *device_;
  // Slow answers give overlapping requests every chance to show.
  sim_->command(R"({"cmd":"delay","ms":5,"types":["0x21","0x23"]})");
  constexpr int kThreads = 8;
  constexpr int kRounds = 6;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const auto value = static_cast<std::uint16_t>(t * 100 + i);
        if (!d.set<std::uint16_t>("sensor.rate", value)) ++failures;
        if (!d.get<std::uint16_t>("sensor.rate")) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);

  (void)received(kSetRequest);  // the capture holds every answer before this one
  const auto frames = request_frames();
  ASSERT_EQ(frames.size(), 2u * 2u * kThreads * kRounds);
  for (std::size_t i = 0; i + 1 < frames.size(); i += 2) {
    const bool answered_first = (frames[i] == "rx32" && frames[i + 1] == "tx33") ||
                                (frames[i] == "rx34" && frames[i + 1] == "tx35");
    ASSERT_TRUE(answered_first) << "request " << i / 2 << ": " << frames[i] << " then "
                                << frames[i + 1];
  }
}

using kivo::testing::hex;

TEST_F(DeviceOnSim, TypedPublishersOpenSendAndCancelTheirStreams) {
  const Device& d = *device_;
  std::optional<TypedPublisher<std::uint16_t>> first, second;
  for (auto [slot, path] : {std::pair{&first, "cmd/rate"}, std::pair{&second, "cmd/rate2"}}) {
    auto opened = d.open_publisher<std::uint16_t>(path);
    ASSERT_TRUE(opened) << opened.error().message();
    slot->emplace(std::move(*opened));
    // It carries the id the device assigned to its open.
    EXPECT_NE((*slot)->stream_id(), 0);
    EXPECT_TRUE(stream_open((*slot)->stream_id(), path));
  }
  EXPECT_EQ(received(kPublishOpen), 2);
  EXPECT_NE(first->stream_id(), second->stream_id());

  ASSERT_TRUE(first->send_blocking(513));
  auto sent = base::block_on(second->send(7));
  ASSERT_TRUE(sent);
  ASSERT_TRUE(*sent) << sent->error().message();
  auto values = published(2);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].stream_id, first->stream_id());
  EXPECT_EQ(values[0].hex, "8104");  // postcard varint of 513
  EXPECT_EQ(values[1].stream_id, second->stream_id());
  EXPECT_EQ(values[1].hex, "07");

  // Closed: sends are refused before anything leaves; closing again is a no-op.
  ASSERT_TRUE(first->close());
  ASSERT_TRUE(first->close());
  const int data = received(kStreamData);
  auto refused = first->send_blocking(1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Device disconnected");
  auto refused_async = base::block_on(first->send(1));
  ASSERT_TRUE(refused_async);
  ASSERT_FALSE(*refused_async);
  EXPECT_EQ(refused_async->error().message(), "Device disconnected");

  // Dropping the closed one cancels nothing more, the open one once. Cancels
  // leave in the order they were queued: once the later publisher's stream is
  // gone, every earlier cancel has been taken. (A publisher opened on the same
  // path before then may share the first's stream, whose cancel then only
  // drops a user.)
  const std::uint16_t first_id = first->stream_id();
  const std::uint16_t second_id = second->stream_id();
  first.reset();
  second.reset();
  ASSERT_TRUE(await_stream_closed(second_id, "cmd/rate2"));
  EXPECT_FALSE(stream_open(first_id, "cmd/rate"));
  EXPECT_EQ(received(kStreamCancel), 2);
  EXPECT_EQ(received(kStreamData), data);
}

// A SET value as large as a frame carries is sent; one byte more fails in the
// message manager's encoding, after it took a sequence number; past the SET
// builder's frame it fails before the message manager. Each names the limit.
TEST_F(DeviceOnSim, TypedSetAroundTheFrameLimit) {
  const Device& d = *device_;
  const std::string limit = " (a SET carries at most 1475 bytes)";
  struct Case {
    std::size_t encoded;  // the text and its two-byte postcard length
    std::string want;     // empty: sent
    std::size_t seqs_unsent;
  };
  const std::vector<Case> cases{
      {1475, "", 0},
      {1476, "Internal error: Protocol error: Encode failed: BufferTooSmall" + limit, 1},
      {1495, "Internal error: Protocol error: Encode failed: BufferTooSmall" + limit, 1},
      {1496, "Internal error: Protocol error: Payload serialize error" + limit, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    // The SET between two GETs: the numbers between theirs that no frame the
    // device received carries. A heartbeat in between takes one of its own,
    // whose frame may still be on its way: waited for, not counted.
    ASSERT_TRUE(d.get<std::uint16_t>("sensor.rate"));
    const std::uint32_t before = received_seqs().second;
    const int sets = received(kSetRequest);
    const auto got = d.set<std::string>("label", std::string(c.encoded - 2, 'x'));
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want);
      EXPECT_EQ(got.error().kind(), SdkError::Kind::Internal);
    }
    ASSERT_TRUE(d.get<std::uint16_t>("sensor.rate"));
    EXPECT_EQ(received(kSetRequest), sets + (c.want.empty() ? 1 : 0));
    std::size_t unsent = 0;
    (void)kivo::testing::eventually([&] {
      const auto [seqs, after] = received_seqs();
      unsent = 0;
      for (std::uint32_t seq = before + 1; seq < after; ++seq) unsent += seqs.count(seq) == 0;
      return unsent <= c.seqs_unsent;
    });
    EXPECT_EQ(unsent, c.seqs_unsent);
  }
}

TEST_F(DeviceOnSim, TypedPublishPayloadsAroundTheFrameLimits) {
  const Device& d = *device_;
  // The device link carries postcard: a length prefix, then the bytes.
  auto blob = d.open_publisher<std::vector<std::uint8_t>>("cmd/blob");
  ASSERT_TRUE(blob) << blob.error().message();
  struct Case {
    std::size_t size;
    int frames;  // 0: refused, nothing sent
  };
  const std::vector<Case> cases{
      {1398, 1},  // 1400 bytes encoded: one frame
      {1399, 2},  // 1401: fragments of 1024 and 377
      {4094, 4},  // 4096: the largest postcard value
      {4095, 0},  // "Serialization error"
  };
  std::size_t expected_values = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<std::uint8_t> value(c.size);
    for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(i * 7);
    const int frames_before = received(kStreamData) + received(kStreamFragment);
    auto r = blob->send_blocking(value);
    if (c.frames == 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "Serialization error");
      EXPECT_EQ(received(kStreamData) + received(kStreamFragment), frames_before);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    auto values = published(++expected_values);
    ASSERT_EQ(values.size(), expected_values);
    const auto& got = values.back();
    EXPECT_EQ(got.stream_id, blob->stream_id());
    EXPECT_EQ(got.frames, c.frames);
    const std::uint8_t prefix[] = {static_cast<std::uint8_t>(0x80 | (c.size & 0x7f)),
                                   static_cast<std::uint8_t>(c.size >> 7)};
    EXPECT_EQ(got.hex, hex(prefix) + hex(value));
  }
}

TEST_F(DeviceOnSim, TypedPublishRefusalsOpenNothing) {
  const Device& d = *device_;
  struct Case {
    SdkResult<void> result;
    std::string_view text;
  };
  auto drop = [](auto r) -> SdkResult<void> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const std::vector<Case> cases{
      {drop(d.open_publisher<std::uint16_t>("/cmd/rate")),
       "Invalid path format '/cmd/rate': topic path must not start with '/'. Use "
       "'sensor/tactile_matrix' instead of '/sensor/tactile_matrix'."},
      {drop(d.open_publisher<std::uint16_t>("")),
       "Invalid path format '': path cannot be empty"},
      {drop(d.open_publisher<std::uint16_t>("cmd/none")), "Path not found: cmd/none"},
      {drop(d.open_publisher<std::uint16_t>("sensor/rate")),
       "Access denied for 'sensor/rate': resource does not support PUB operation"},
      {drop(d.open_publisher<std::uint8_t>("cmd/rate")),
       "Schema mismatch at 'cmd/rate': expected 0x0001, got 0x0002"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.text;
    EXPECT_EQ(c.result.error().message(), c.text);
  }
  EXPECT_EQ(received(kPublishOpen), 0);
}

TEST_F(DeviceOnSim, BlockingSendOnASingleThreadRuntimeIsRefused) {
  const Device& d = *device_;
  auto opened = d.open_publisher<std::uint16_t>("cmd/rate");
  ASSERT_TRUE(opened) << opened.error().message();
  auto publisher = std::make_shared<TypedPublisher<std::uint16_t>>(std::move(*opened));
  auto rt = base::Runtime::single_thread("pub-sdk-test");
  using Outcome = std::pair<SdkResult<void>, SdkResult<void>>;
  auto [tx, rx] = base::oneshot::channel<Outcome>();
  rt->spawn([](std::shared_ptr<TypedPublisher<std::uint16_t>> p,
               base::oneshot::Sender<Outcome> out) -> asio::awaitable<void> {
    auto sent = p->send_blocking(5);
    (void)out.send(Outcome{std::move(sent), p->close()});
    co_return;
  }(publisher, std::move(tx)));
  auto outcome = rx.recv_blocking(std::chrono::seconds(10));
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(outcome->first);
  EXPECT_EQ(outcome->first.error().message(),
            "Internal error: Sync API not supported in current-thread runtime. Please use async "
            "API instead.");
  // Closing there only tries; with room in the queue the cancel goes out.
  EXPECT_TRUE(outcome->second) << outcome->second.error().message();
  ASSERT_TRUE(await_received(kStreamCancel, 1));
  EXPECT_EQ(received(kStreamData), 0);
}

}  // namespace
}  // namespace kivo::sdk
