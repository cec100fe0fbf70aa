/*
 * Drives capture_device_log and the pieces around it with a scripted stream, a fixed clock and
 * replaceable firmware fetchers, then checks the raw file and the captured log records. FakeStream
 * carries items from the test to the capture through a channel, and its counters let a test wait
 * until the capture has handled them. CaptureTest supplies a fresh directory, a manager and
 * default options. Tests that only need the result queue everything and close the stream before
 * run_capture blocks; those that act during a capture run it on a second thread and must end any
 * held fetch before joining.
 */
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/async.hpp"
#include "base/channel/mpsc.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/testing/fresh_process.hpp"
#include "base/testing/support.hpp"
#include "sdk/log/device_log.hpp"
#include "sdk/log/device_log_task.hpp"
#include "sdk/log/tests/defmt_test_frames.hpp"

namespace kivo::sdk::log {
namespace {

using test::Payload;
using test::stream_frame;
using Bytes = std::vector<std::uint8_t>;

const std::filesystem::path kFixtures = KIVO_DEFMT_FIXTURES;
constexpr std::time_t kNow = 1784622615;  // 2026-07-21T08:30:15Z

/// A scripted device stream: the test pushes items, the capture takes them.
class FakeStream final : public LogStreamSource {
 public:
  // The capacity leaves room for a test to queue its whole script before a capture reads; the
  // largest script here is 301 items per stream.
  FakeStream() {
    auto [tx, rx] = base::mpsc::channel<StreamItem>(4096);
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }

  void push(StreamItem item) {
    {
      // Counted before the send, so wait_drained can't see equal counts while this item is still
      // on its way.
      std::lock_guard lock(mutex_);
      ++pushed_;
    }
    ASSERT_TRUE(tx_->try_send(std::move(item)).has_value());
  }
  void frame(Bytes bytes) { push({StreamItem::Kind::Frame, std::move(bytes), {}}); }
  void close() { push({StreamItem::Kind::Closed, {}, {}}); }

  /// Returns once every pushed item was taken and the capture waits again,
  /// so everything before it has been handled.
  void wait_drained() {
    // Equal counts alone would only show that the last item was taken; waiting_ turns true again
    // when the capture returns to next(), after handling it.
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return taken_ == pushed_ && waiting_; });
  }

  asio::awaitable<StreamItem> next() override {
    {
      std::lock_guard lock(mutex_);
      waiting_ = true;
      changed_.notify_all();
    }
    auto got = co_await rx_->recv();
    // Both changes happen under one lock, so wait_drained can't see the item as taken while the
    // old waiting_ still stands.
    std::lock_guard lock(mutex_);
    waiting_ = false;
    if (!got) co_return StreamItem{StreamItem::Kind::Closed, {}, {}};
    ++taken_;
    co_return std::move(*got);
  }

 private:
  std::optional<base::mpsc::Sender<StreamItem>> tx_;
  std::optional<base::mpsc::Receiver<StreamItem>> rx_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t pushed_ = 0;
  std::size_t taken_ = 0;
  bool waiting_ = false;
};

/// Runs a capture to its end on the background runtime.
void run_capture(std::shared_ptr<FakeStream> stream, std::shared_ptr<DeviceLogManager> manager,
                 base::CancellationToken cancel, CaptureOptions options) {
  auto done = base::block_on(
      capture_device_log(std::move(stream), std::move(manager), std::move(cancel), std::move(options)));
  ASSERT_TRUE(done.has_value());
}

// Builds the frame that the fixture's decoder renders as "unsigned <value> 2 3 4 5". With a
// non-zero value the 21 payload bytes encode to 9, six non-zero bytes plus three group masks, so
// file sizes computed from it don't depend on the value.
Bytes info_frame(std::uint8_t value) {
  return Payload().u16(1).u8(value).u16(2).u32(3).u64(4).u32(5).encoded();
}

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The raw file is named by local date, so pinning the zone makes kNow fall on 2026-07-21
    // whatever the machine's own setting.
    setenv("TZ", "UTC", 1);
    tzset();
    dir_ = std::filesystem::path(::testing::TempDir()) / ("capture_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir_);
    manager_ = std::make_shared<DeviceLogManager>(dir_ / "logs");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  CaptureOptions options(ElfFetcher fetch = nullptr) {
    CaptureOptions o;
    o.device_name = "dev";
    o.type = "DEV1";
    o.version = "1.0";
    o.now = [] { return kNow; };
    if (!fetch) {
      // Counts the call and fails without touching the network. It captures this, so the capture
      // must end before the fixture goes.
      fetch = [this](const std::string&, const std::string&, const base::CancellationToken&)
          -> std::expected<std::filesystem::path, ElfError> {
        ++fetches_;
        return std::unexpected(
            ElfError{ElfError::Kind::NoPublishedFirmware, "DEV1", "1.0", {}, {}, 0});
      };
    }
    o.fetch = std::move(fetch);
    return o;
  }

  Bytes raw_file() const {
    // The name follows from kNow and UTC. A missing file reads as empty bytes, not as an error.
    std::ifstream in(dir_ / "logs" / "device_2026-07-21.bin", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Hands out a copy because a capture may delete an ELF it can't load, and the shared fixture
  // must survive that. Call it once per test: copy_file throws if the target exists.
  std::filesystem::path fixture_copy() const {
    std::filesystem::create_directories(dir_);
    auto path = dir_ / "fw.elf";
    std::filesystem::copy_file(kFixtures / "defmt_fixture.elf", path);
    return path;
  }

  std::filesystem::path dir_;
  std::shared_ptr<DeviceLogManager> manager_;
  std::atomic<int> fetches_ = 0;
};

TEST_F(CaptureTest, WritesWellFormedFramesAndWarnsOnOthers) {
  auto stream = std::make_shared<FakeStream>();
  // Bytes 8 and 9 hold the little-endian data length. Here 20 plus the 10-byte header makes a
  // 30-byte record, and the last ten of the forty bytes are surplus.
  Bytes forty(40, 0x55);
  forty[8] = 20;
  forty[9] = 0;
  // Claims 20 data bytes but only 15 follow the header, so it must be refused.
  Bytes short_data(25, 0x66);
  short_data[8] = 20;
  short_data[9] = 0;
  stream->frame(Bytes(9, 1));
  stream->frame(short_data);
  stream->frame(forty);
  stream->frame(forty);
  stream->push({StreamItem::Kind::Error, {}, "Subscription lagged by 3 messages"});
  stream->close();
  kivo::log::ScopedCapture cap("debug");
  run_capture(stream, manager_, base::CancellationToken(), options());

  // Both good frames are stored cut to 30 bytes, and neither refused frame leaves a trace in the
  // file.
  Bytes record(forty.begin(), forty.begin() + 30);
  Bytes expected = record;
  expected.insert(expected.end(), record.begin(), record.end());
  EXPECT_EQ(raw_file(), expected);
  const char* target = "kivo_sdk::device";
  EXPECT_EQ(cap.find("[dev] Failed to parse log frame (9 bytes): [1, 1, 1, 1, 1, 1, 1, 1, 1]", target).size(), 1u);
  EXPECT_EQ(cap.find("[dev] Failed to parse log frame (25 bytes): [102, 102", target).size(), 1u);
  // Refused frames are counted too, which makes the second good one number 4.
  EXPECT_EQ(cap.find("[dev] Received raw log data: 40 bytes (frame #4)", target).size(), 1u);
  EXPECT_EQ(cap.find("[dev] Log recv error: Subscription lagged by 3 messages", target).size(), 1u);
  EXPECT_EQ(cap.find("[dev] Failed to download ELF for DEV1 v1.0: no published firmware found for DEV1 v1.0. Logs saved but not decoded.", target).size(), 1u);
  EXPECT_EQ(cap.find("[dev] Device log ended (disconnected)", target).size(), 1u);
  EXPECT_EQ(fetches_, 1);
}

// Said once per process: only a process where no capture has said it yet shows it.
KIVO_FRESH_TEST_F(CaptureTest, NoFirmwareAddressIsSaidOnceAtInfoLevel) {
  auto fetch = [](const std::string& type, const std::string& version,
                  const base::CancellationToken&) -> std::expected<std::filesystem::path, ElfError> {
    return std::unexpected(ElfError{ElfError::Kind::NoAddress, type, version, {}, {}, 0});
  };
  kivo::log::ScopedCapture cap("debug");
  // The second round uses a new stream but the same process, so only one of the two may speak.
  for (int i = 0; i < 2; ++i) {
    auto stream = std::make_shared<FakeStream>();
    stream->frame(stream_frame(1, info_frame(1)));
    stream->close();
    run_capture(stream, manager_, base::CancellationToken(), options(fetch));
  }
  const auto said = cap.find("No firmware web address set", "kivo_sdk::device");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].level, kivo::log::Level::Info);
  EXPECT_TRUE(cap.find("Failed to download ELF").empty());
}

TEST_F(CaptureTest, DecodesWithTheDecoderInTheSlot) {
  // With a decoder already present the capture has no reason to fetch, which the zero count below
  // confirms.
  ASSERT_TRUE(manager_->set_decoder_from_file(kFixtures / "defmt_fixture.elf"));
  auto stream = std::make_shared<FakeStream>();
  stream->frame(stream_frame(7, info_frame(42)));
  stream->frame(stream_frame(8, Payload().u16(2).u8(1).u8(0).encoded()));
  stream->frame(stream_frame(9, Payload().u16(1).u8(1).encoded()));  // truncated
  stream->close();
  kivo::log::ScopedCapture cap("debug");
  run_capture(stream, manager_, base::CancellationToken(), options());

  EXPECT_EQ(cap.find("[dev] [Info] unsigned 42 2 3 4 5", "device_log").size(), 1u);
  EXPECT_EQ(cap.find("[dev] [] println true false", "device_log").size(), 1u);
  EXPECT_EQ(cap.find("defmt decode error: unexpected end of data", "kivo_sdk::device").size(), 1u);
  EXPECT_EQ(fetches_, 0);
  // Only the decoded frames enter the replay; the truncated one leaves an error record in the log
  // instead.
  auto replay = manager_->replay();
  ASSERT_EQ(replay.size(), 2u);
  EXPECT_EQ(replay[0].level, "Info");
  EXPECT_EQ(replay[0].timestamp, 7u);
  EXPECT_EQ(replay[1].level, "");
}

TEST_F(CaptureTest, AHeldDownloadDoesNotStopRawRecords) {
  std::promise<void> release;
  auto released = release.get_future().share();
  auto elf = fixture_copy();
  auto fetch = [&](const std::string&, const std::string&, const base::CancellationToken&)
      -> std::expected<std::filesystem::path, ElfError> {
    // Holds the download open until the test sets the promise, so the checks before release see a
    // capture without a decoder.
    released.wait();
    return elf;
  };
  auto stream = std::make_shared<FakeStream>();
  kivo::log::ScopedCapture cap("debug");
  std::thread capture([&] {
    run_capture(stream, manager_, base::CancellationToken(), options(fetch));
  });
  for (std::uint8_t k = 1; k <= 3; ++k) stream->frame(stream_frame(k, info_frame(k)));
  stream->wait_drained();
  EXPECT_EQ(raw_file().size(), 3 * (10 + info_frame(1).size()));
  EXPECT_TRUE(cap.find("[Info]", "device_log").empty());

  // The gate must open before join: the held frames are decoded only once the fetch returns, and
  // joining first would hang.
  release.set_value();
  stream->close();
  capture.join();
  auto lines = cap.find("[dev] [Info] unsigned", "device_log");
  ASSERT_EQ(lines.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_TRUE(lines[k].message.starts_with("[dev] [Info] unsigned " + std::to_string(k + 1)));
  }
  EXPECT_EQ(cap.find("[dev] ELF loaded, device log decoding enabled", "kivo_sdk::device").size(), 1u);
}

TEST_F(CaptureTest, HoldsOnlyTheNewestFramesWhileFetching) {
  std::promise<void> release;
  auto released = release.get_future().share();
  auto elf = fixture_copy();
  auto o = options([&](const std::string&, const std::string&, const base::CancellationToken&)
                       -> std::expected<std::filesystem::path, ElfError> {
    released.wait();
    return elf;
  });
  // With room for two, frames 1 and 2 give way to 3 and 4.
  o.max_held_frames = 2;
  auto stream = std::make_shared<FakeStream>();
  kivo::log::ScopedCapture cap("info");
  std::thread capture([&] { run_capture(stream, manager_, base::CancellationToken(), o); });
  for (std::uint8_t k = 1; k <= 4; ++k) stream->frame(stream_frame(k, info_frame(k)));
  // All four frames must arrive while the fetch is blocked; releasing earlier could let some
  // decode directly and change the count.
  stream->wait_drained();
  release.set_value();
  stream->close();
  capture.join();
  auto lines = cap.find("[dev] [Info] unsigned", "device_log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].message.starts_with("[dev] [Info] unsigned 3 "));
  EXPECT_TRUE(lines[1].message.starts_with("[dev] [Info] unsigned 4 "));
  // Every frame is in the raw file all the same.
  EXPECT_EQ(raw_file().size(), 4 * (10 + info_frame(1).size()));
}

TEST_F(CaptureTest, ACancelledCaptureDoesNotWaitForItsDownload) {
  // The fetch blocks until its own token is cancelled, as a held request does.
  auto fetch = [](const std::string&, const std::string&, const base::CancellationToken& token)
      -> std::expected<std::filesystem::path, ElfError> {
    while (!token.is_cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Reached only after cancellation, so this error must not surface as a download warning.
    return std::unexpected(ElfError{ElfError::Kind::Network, {}, {}, {}, {}, 0});
  };
  auto stream = std::make_shared<FakeStream>();
  auto first = manager_->begin_task();
  kivo::log::ScopedCapture cap("debug");
  std::thread capture([&] { run_capture(stream, manager_, first, options(fetch)); });
  stream->frame(stream_frame(1, info_frame(1)));
  stream->wait_drained();
  // A newer start for the same serial number ends this capture.
  auto second = manager_->begin_task();
  // Nothing closes the stream in this test, so join returning at all shows that cancellation ended
  // the capture.
  capture.join();
  EXPECT_TRUE(first.is_cancelled());
  EXPECT_FALSE(second.is_cancelled());
  EXPECT_EQ(cap.find("[dev] Device log subscription cancelled (restart or disconnect)", "kivo_sdk::device").size(), 1u);
  EXPECT_EQ(cap.find("[dev] Log subscription task ended", "kivo_sdk::device").size(), 1u);
  EXPECT_TRUE(cap.find("Failed to download ELF").empty());
}

TEST_F(CaptureTest, ABrokenCachedFileIsRemovedAfterItsFailedLoad) {
  ElfManagerOptions elf_options;
  elf_options.cache_dir = dir_ / "elf";
  // The cache layout is a directory per type holding a file named by type and version. A file
  // planted there plays the part of an earlier download.
  auto cached = elf_options.cache_dir / "DEV1" / "zedere-DEV1-v1.0.elf";
  std::filesystem::create_directories(cached.parent_path());
  std::ofstream(cached) << "truncated download";
  auto elf = std::make_shared<ElfManager>(elf_options);
  auto fetch = [elf](const std::string& type, const std::string& version,
                     const base::CancellationToken& token) { return elf->get_elf(type, version, token); };
  auto stream = std::make_shared<FakeStream>();
  stream->frame(stream_frame(1, info_frame(1)));
  stream->close();
  kivo::log::ScopedCapture cap("debug");
  run_capture(stream, manager_, base::CancellationToken(), options(fetch));
  EXPECT_EQ(cap.find("[dev] Failed to parse ELF: failed to parse ELF: ", "kivo_sdk::device").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(cached));
  EXPECT_FALSE(manager_->has_decoder());
}

TEST_F(CaptureTest, TwoDevicesShareOneFileRecordByRecord) {
  // A second manager on the same directory gives each capture its own decoder slot and replay
  // while both append to one raw file.
  auto other = std::make_shared<DeviceLogManager>(dir_ / "logs");
  constexpr int kFrames = 300;
  auto feed = [](FakeStream& stream, std::uint64_t device) {
    for (int k = 0; k < kFrames; ++k) {
      // Lengths vary from 1 to 200 and the bytes all hold the device number: frame 5 has 1 + 185 =
      // 186 of them. A torn or mixed record shows up as a foreign byte or a bad header.
      Bytes data(1 + static_cast<std::size_t>(k * 37 % 200), static_cast<std::uint8_t>(device));
      // The upper 32 bits carry the device and the lower ones the frame number, so the file alone
      // tells whose record it is and where it belongs.
      stream.frame(stream_frame(device << 32 | static_cast<std::uint64_t>(k), data));
    }
    stream.close();
  };
  auto a = std::make_shared<FakeStream>();
  auto b = std::make_shared<FakeStream>();
  feed(*a, 1);
  feed(*b, 2);
  std::thread ta([&] { run_capture(a, manager_, base::CancellationToken(), options()); });
  std::thread tb([&] { run_capture(b, other, base::CancellationToken(), options()); });
  ta.join();
  tb.join();

  Bytes file = raw_file();
  std::size_t pos = 0;
  // Next expected frame number, indexed by device. The two devices may interleave freely, but each
  // one's own frames must stay in order.
  int next[3] = {0, 0, 0};
  while (pos < file.size()) {
    ASSERT_GE(file.size() - pos, 10u);
    auto frame = parse_log_frame(std::span(file).subspan(pos));
    ASSERT_TRUE(frame) << "at " << pos;
    auto device = frame->timestamp >> 32;
    ASSERT_TRUE(device == 1 || device == 2);
    EXPECT_EQ(frame->timestamp & 0xFFFFFFFF, static_cast<std::uint64_t>(next[device]++));
    for (auto byte : frame->data) ASSERT_EQ(byte, device);
    pos += 10 + frame->data.size();
  }
  EXPECT_EQ(next[1], kFrames);
  EXPECT_EQ(next[2], kFrames);
}

TEST(DeviceLogManager, ReplayKeepsTheNewest128AndResetEmptiesIt) {
  DeviceLogManager manager("unused");
  // Timestamps 0 to 129 overfill the buffer by two, so 0 and 1 drop out and 2 becomes the oldest.
  for (std::uint64_t k = 0; k < 130; ++k) manager.push_entry({"Info", "m", k});
  auto replay = manager.replay();
  ASSERT_EQ(replay.size(), 128u);
  EXPECT_EQ(replay.front().timestamp, 2u);
  EXPECT_EQ(replay.back().timestamp, 129u);
  manager.reset();
  EXPECT_TRUE(manager.replay().empty());
  EXPECT_EQ(device_log_manager("SN-1"), device_log_manager("SN-1"));
  EXPECT_NE(device_log_manager("SN-1"), device_log_manager("SN-2"));
}

TEST(DeviceLogManager, FirmwareIdentityOfTheDevice) {
  struct Case {
    std::optional<std::string> serial, version;
    const char* type;
    const char* expected_version;
  };
  // The type is the serial's first four bytes, not characters. In "AB\xC3\xA9X" they end on a
  // character boundary and are kept; in "ABC\xC3\xA9" they would split the two-byte character, so
  // UNKN is used, as for a short or absent serial.
  const std::vector<Case> cases = {
      {"DEV1234", "1.4.2", "DEV1", "1.4.2"},
      {"DEV1", "2.0", "DEV1", "2.0"},
      {"AB", "1.0", "UNKN", "1.0"},
      {"ABC\xC3\xA9", "1.0", "UNKN", "1.0"},
      {"AB\xC3\xA9X", "1.0", "AB\xC3\xA9", "1.0"},
      {std::nullopt, std::nullopt, "UNKN", "0.0.0"},
  };
  for (const auto& c : cases) {
    auto id = firmware_identity(c.serial, c.version);
    EXPECT_EQ(id.type, c.type);
    EXPECT_EQ(id.version, c.expected_version);
  }
}

TEST(DeviceLogStart, SkipsADeviceWithoutASubscribableLogResource) {
  using Resources = std::vector<std::pair<std::string, std::uint8_t>>;
  const std::vector<Resources> cases = {
      {},
      {{"log", 0x01}},                     // GET only
      {{"logs", 0x04}, {"/log", 0x04}},  // other paths
  };
  auto manager = std::make_shared<DeviceLogManager>("unused");
  // The path must be exactly "log" and offer more than GET; otherwise the returned task is already
  // finished and subscribe isn't called.
  for (const auto& resources : cases) {
    int subscribes = 0;
    LogSubject subject{"dev", resources, {}, [&](std::string_view) {
                         ++subscribes;
                         return client::Result<client::stream::DeviceStream>(
                             std::unexpected(client::ClientError::disconnected()));
                       }};
    kivo::log::ScopedCapture cap("debug");
    auto task = start_device_log(std::move(subject), manager);
    EXPECT_TRUE(task.is_finished());
    EXPECT_EQ(subscribes, 0);
    EXPECT_EQ(cap.find("[dev] Device does not have /log topic, skipping log subscription",
                       "kivo_sdk::device").size(), 1u);
  }
}

TEST(DeviceLogStart, SettingTheElfReportsTheDecoderError) {
  DeviceLogManager manager("unused");
  auto missing = set_device_log_elf(manager, "/nonexistent/fw.elf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Internal error: Failed to set ELF: failed to read ELF file /nonexistent/fw.elf: No "
            "such file or directory");
  // A failed load leaves the slot empty and doesn't prevent the later good one.
  EXPECT_FALSE(manager.has_decoder());
  ASSERT_TRUE(set_device_log_elf(manager, kFixtures / "defmt_fixture.elf"));
  EXPECT_TRUE(manager.has_decoder());
}

TEST(RawLogFile, ReportsOpenErrors) {
  auto missing = RawLogFile::open("/nonexistent-dir/x", kNow);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory");
}

TEST(RawLogFile, RefusesAFrameLongerThanARecordHolds) {
  kivo::testing::TempDir dir;
  auto file = RawLogFile::open(dir.path(), kNow);
  ASSERT_TRUE(file) << file.error().message();
  // One byte more than the 16-bit length field can express.
  const std::vector<std::uint8_t> data(65536, 0);
  auto written = file->append(LogFrame{1, data});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "data length 65536 exceeds u16::MAX (65535)");
  // An empty file shows the frame was refused before its header was written.
  EXPECT_EQ(std::filesystem::file_size(file->path()), 0u);
}

}  // namespace
}  // namespace kivo::sdk::log
