// Device log capture against the simulated device over loopback UDP.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "base/log.hpp"
#include "base/testing/support.hpp"
#include "client/manager/device_manager.hpp"
#include "client/tests/sim_process.hpp"
#include "sdk/log/device_log_task.hpp"
#include "sdk/log/tests/defmt_test_frames.hpp"

namespace kivo::sdk::log {
namespace {

using namespace std::chrono_literals;
using client::testing::SimProcess;
using test::Payload;
using test::stream_frame;
using Bytes = std::vector<std::uint8_t>;

const std::filesystem::path kFixtures = KIVO_DEFMT_FIXTURES;
// The capture names its file by this day and raw_file() spells that name out, so the two must
// change together.
constexpr std::time_t kNow = 1784622615;  // 2026-07-21T08:30:15Z
// Target of the capture's own messages; decoded device lines are logged under "device_log"
// instead.
constexpr const char* kDevice = "kivo_sdk::device";

// Builds a frame for format 1 with `value` as its first number: 42 renders as "unsigned 42 2 3 4
// 5".
Bytes info_frame(std::uint8_t value) {
  return Payload().u16(1).u8(value).u16(2).u32(3).u64(4).u32(5).encoded();
}

using kivo::testing::hex;

using kivo::testing::eventually;

/// The glove sim with its periodic streams paused, so only pushed frames flow.
class Sim {
 public:
  Sim() : process_({"--kind", "glove", "--set", R"({"cmd":"streams","on":false})"}) {}
  bool ok() const { return process_.ok(); }
  client::DiscoveredDevice target() const {
    return {process_.address(), std::nullopt, std::nullopt, client::TransportType::Udp,
            core::frame::DeviceKind::Unknown};
  }
  // Sends the bytes as hex in a JSON command to the simulator process, which emits them on its
  // "log" path. A failed assertion leaves this method but not the calling test.
  void push(const Bytes& value) {
    auto answer = process_.command(fmt::format(R"({{"cmd":"push","path":"log","hex":"{}"}})", hex(value)));
    ASSERT_NE(answer.find("\"ok\": true"), std::string::npos) << answer;
  }

 private:
  SimProcess process_;
};

// The tests share one course: connect() a simulator, start() a capture, push frames, poll the file
// and the log with eventually(), then disconnect and join the task. Polling is needed because the
// capture works on its own thread of control, with no signal for a record written.
class SimCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pins the zone so that a local date made from kNow is 2026-07-21 on each machine; at UTC-9,
    // 08:30 would still be 23:30 on the 20th. tzset() makes the C library take up the new value.
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_FALSE(dir_.empty());
  }

  // Returns null after a failed connection, so callers have to check the entry before using it.
  std::shared_ptr<client::DeviceEntry> connect(const std::string& name, const Sim& sim) {
    client::ConnectOptions quiet;
    quiet.auto_time_sync_interval = std::nullopt;
    auto entry = devices_.connect_protocol(name, "fallback-sn", sim.target(), quiet);
    EXPECT_TRUE(entry) << (entry ? "" : entry.error().message());
    return entry ? *entry : nullptr;
  }

  /// Starts a capture of `entry`; returns once its stream is open on the device.
  base::TaskHandle start(std::shared_ptr<client::DeviceEntry> entry,
                         std::shared_ptr<DeviceLogManager> manager, ElfFetcher fetch = nullptr) {
    auto subject = log_subject(std::move(entry));
    auto opened = std::make_shared<std::promise<void>>();
    auto ready = opened->get_future();
    // Fulfils the promise after the inner subscribe has returned, when the stream exists. The
    // promise is shared because the lambda must be copyable and outlives this call. It can be set
    // once, so a second subscribe on the same subject would throw.
    subject.subscribe = [inner = std::move(subject.subscribe), opened](std::string_view path) {
      auto stream = inner(path);
      opened->set_value();
      return stream;
    };
    CaptureOptions options;
    options.now = [] { return kNow; };
    // Without a fetcher from the test, the answer is that no firmware is published, which keeps
    // the capture off the network.
    options.fetch = fetch ? std::move(fetch)
                          : [](const std::string& type, const std::string& version,
                               const base::CancellationToken&)
        -> std::expected<std::filesystem::path, ElfError> {
      return std::unexpected(ElfError{ElfError::Kind::NoPublishedFirmware, type, version, {}, {}, 0});
    };
    auto task = start_device_log(std::move(subject), std::move(manager), std::move(options));
    // A frame pushed before the stream is open could be missed, so the caller gets the task after
    // this wait.
    EXPECT_EQ(ready.wait_for(10s), std::future_status::ready);
    return task;
  }

  // Makes a new manager at each call, but on the same folder, so two of them write to one file.
  std::shared_ptr<DeviceLogManager> log_manager() {
    return std::make_shared<DeviceLogManager>(std::filesystem::path(dir_) / "logs");
  }

  // Gives an empty result while the file does not exist yet, so it can be polled from the start.
  Bytes raw_file() const {
    std::ifstream in(std::filesystem::path(dir_) / "logs" / "device_2026-07-21.bin", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  static void join(const base::TaskHandle& task) { ASSERT_TRUE(task.join(10s).has_value()); }

  // Must stay above dir_, which is initialised from it. Members go in reverse order, so the
  // devices are gone before the folder is.
  kivo::testing::TempDir tmp_{"kivo-devlog"};
  client::DeviceManager devices_;
  std::string dir_ = tmp_.path().string();
};

TEST_F(SimCaptureTest, RecordsDecodesAndEndsAtDisconnect) {
  Sim sim;
  ASSERT_TRUE(sim.ok());
  auto entry = connect("dev", sim);
  ASSERT_TRUE(entry);
  auto manager = log_manager();
  ASSERT_TRUE(manager->set_decoder_from_file(kFixtures / "defmt_fixture.elf"));
  kivo::log::ScopedCapture cap("debug");
  auto task = start(entry, manager);

  // Bytes 8 and 9 hold the data length, low byte first, after an 8-byte timestamp. A length of 20
  // needs 10 + 20 = 30 bytes: these 40 are enough, the 25 below are not, and 9 bytes do not even
  // fill the header.
  Bytes forty(40, 0x55);
  forty[8] = 20;
  forty[9] = 0;
  Bytes short_data(25, 0x66);
  short_data[8] = 20;
  short_data[9] = 0;
  Bytes info = stream_frame(7, info_frame(42));
  for (const Bytes& frame : {Bytes(9, 1), short_data, forty, info}) sim.push(frame);
  // The number counts received frames, the two refused ones included.
  ASSERT_TRUE(eventually([&] { return !cap.find("(frame #4)", kDevice).empty(); }));
  // The decoded line follows the raw record.
  ASSERT_TRUE(eventually(
      [&] { return !cap.find("[dev] [Info] unsigned 42 2 3 4 5", "device_log").empty(); }));

  // The record ends after its declared 30 bytes; the ten surplus ones are not written.
  Bytes expected(forty.begin(), forty.begin() + 30);
  for (auto byte : info) expected.push_back(byte);
  EXPECT_EQ(raw_file(), expected);
  EXPECT_EQ(cap.find("[dev] Failed to parse log frame (9 bytes): [1, 1, 1, 1, 1, 1, 1, 1, 1]", kDevice).size(), 1u);
  EXPECT_EQ(cap.find("[dev] Failed to parse log frame (25 bytes): [102, 102", kDevice).size(), 1u);
  EXPECT_EQ(cap.find("[dev] [Info] unsigned 42 2 3 4 5", "device_log").size(), 1u);
  EXPECT_EQ(cap.find("[dev] Device log load started (type=KG1K, version=1.2.3)", kDevice).size(), 1u);

  ASSERT_TRUE(devices_.disconnect("dev").has_value());
  join(task);
  EXPECT_EQ(cap.find("[dev] Device log ended (disconnected)", kDevice).size(), 1u);
  EXPECT_EQ(cap.find("[dev] Log subscription task ended", kDevice).size(), 1u);
}

TEST_F(SimCaptureTest, AHeldDownloadDoesNotStopRawRecords) {
  Sim sim;
  ASSERT_TRUE(sim.ok());
  auto entry = connect("dev", sim);
  ASSERT_TRUE(entry);
  std::promise<void> release;
  // A shared future can be copied, which the fetcher needs to be stored as a function object.
  auto released = release.get_future().share();
  auto fetch = [released](const std::string&, const std::string&, const base::CancellationToken&)
      -> std::expected<std::filesystem::path, ElfError> {
    released.wait();
    return kFixtures / "defmt_fixture.elf";
  };
  kivo::log::ScopedCapture cap("info");
  auto task = start(entry, log_manager(), fetch);
  for (std::uint8_t k = 1; k <= 3; ++k) sim.push(stream_frame(k, info_frame(k)));
  // Header plus data. The values 1 to 3 are single non-zero bytes, so their encoded frames have
  // the same length.
  const std::size_t record = 10 + info_frame(1).size();
  ASSERT_TRUE(eventually([&] { return raw_file().size() == 3 * record; }));
  EXPECT_TRUE(cap.find("[Info]", "device_log").empty());

  // The three frames recorded while the fetcher was blocked are now decoded, in the order they
  // came.
  release.set_value();
  ASSERT_TRUE(eventually([&] { return cap.find("[dev] [Info]", "device_log").size() == 3; }));
  auto lines = cap.find("[dev] [Info] unsigned", "device_log");
  for (std::size_t k = 0; k < lines.size(); ++k) {
    EXPECT_TRUE(lines[k].message.starts_with(fmt::format("[dev] [Info] unsigned {} ", k + 1)));
  }
  ASSERT_TRUE(devices_.disconnect("dev").has_value());
  join(task);
}

TEST_F(SimCaptureTest, TwoDevicesCaptureIntoOneFileRecordByRecord) {
  constexpr std::uint64_t kFrames = 150;
  Sim sims[2];
  std::shared_ptr<DeviceLogManager> managers[2];
  base::TaskHandle tasks[2];
  for (int d = 0; d < 2; ++d) {
    ASSERT_TRUE(sims[d].ok());
    auto entry = connect(fmt::format("dev{}", d + 1), sims[d]);
    ASSERT_TRUE(entry);
    managers[d] = log_manager();
    tasks[d] = start(entry, managers[d]);
  }
  auto feed = [&](std::uint64_t device) {
    for (std::uint64_t k = 0; k < kFrames; ++k) {
      // Multiplication and remainder go before the sum, so lengths run from 1 to 200: k = 6 gives
      // 1 + 222 % 200 = 23. The fill byte names the device, which shows up any mixing of records.
      Bytes data(1 + k * 37 % 200, static_cast<std::uint8_t>(device));
      // The timestamp carries the device in the upper 32 bits and the frame number in the lower:
      // frame 5 of device 2 is 0x200000005.
      sims[device - 1].push(stream_frame(device << 32 | k, data));
    }
  };
  std::thread a(feed, 1), b(feed, 2);
  a.join();
  b.join();
  std::size_t expected_size = 0;
  for (std::uint64_t k = 0; k < kFrames; ++k) expected_size += 2 * (10 + 1 + k * 37 % 200);
  ASSERT_TRUE(eventually([&] { return raw_file().size() >= expected_size; }));

  Bytes file = raw_file();
  std::size_t pos = 0;
  // Indexed by device number, so slot 0 stays unused.
  std::uint64_t next[3] = {0, 0, 0};
  // Walks the file from record to record. A torn or interleaved write would shift a header, break
  // a number sequence or put a foreign byte into the data.
  while (pos < file.size()) {
    auto frame = parse_log_frame(std::span(file).subspan(pos));
    ASSERT_TRUE(frame) << "at " << pos;
    auto device = frame->timestamp >> 32;
    ASSERT_TRUE(device == 1 || device == 2);
    EXPECT_EQ(frame->timestamp & 0xFFFFFFFF, next[device]++);
    for (auto byte : frame->data) ASSERT_EQ(byte, device);
    pos += 10 + frame->data.size();
  }
  EXPECT_EQ(next[1], kFrames);
  EXPECT_EQ(next[2], kFrames);
  for (int d = 0; d < 2; ++d) {
    ASSERT_TRUE(devices_.disconnect(fmt::format("dev{}", d + 1)).has_value());
    join(tasks[d]);
  }
}

TEST_F(SimCaptureTest, ASecondStartEndsTheFirst) {
  Sim sim;
  ASSERT_TRUE(sim.ok());
  auto entry = connect("dev", sim);
  ASSERT_TRUE(entry);
  auto manager = log_manager();
  kivo::log::ScopedCapture cap("debug");
  auto first = start(entry, manager);
  auto second = start(entry, manager);
  // Nothing was disconnected yet, so the first task can finish here just because the second start
  // replaced it.
  join(first);
  EXPECT_EQ(cap.find("[dev] Device log subscription cancelled (restart or disconnect)", kDevice).size(), 1u);
  EXPECT_FALSE(second.is_finished());

  // The newer capture goes on alone.
  Bytes frame = stream_frame(5, info_frame(5));
  sim.push(frame);
  ASSERT_TRUE(eventually([&] { return raw_file() == frame; }));
  // One line for one frame shows that the replaced capture did not receive it as well.
  EXPECT_EQ(cap.find("[dev] Received raw log data", kDevice).size(), 1u);
  ASSERT_TRUE(devices_.disconnect("dev").has_value());
  join(second);
  EXPECT_EQ(cap.find("[dev] Device log ended (disconnected)", kDevice).size(), 1u);
}

}  // namespace
}  // namespace kivo::sdk::log
