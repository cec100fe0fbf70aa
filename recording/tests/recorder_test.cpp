#include "base/async.hpp"
#include "recording/recorder.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/sha256.hpp"
#include "base/testing/support.hpp"
#include "core/schema/schema_registry.hpp"
#include "recording/tests/fake_opener.hpp"
#include "recording/tests/mcap_check.hpp"

namespace kivo::recording {

namespace testing {
struct TopicRecorderAccess {
  static void push(TopicRecorder& r, ChannelConfig c) { r.channels_.push_back(std::move(c)); }
};
}  // namespace testing

namespace {

using testing::check_mcap;
using testing::FakeOpener;
using testing::Step;
using namespace std::chrono_literals;

constexpr std::uint16_t kU32 = 0x0003;

ChannelConfig device_channel(std::string topic, std::string sn = "SN1", std::uint16_t id = kU32) {
  return {std::move(topic), std::nullopt, std::move(sn), 0, id, ChannelScope::Device};
}
ChannelConfig global_channel(std::string topic, std::uint16_t id = kU32) {
  return {std::move(topic), std::nullopt, std::nullopt, 0, id, ChannelScope::Global};
}

class RecorderTest : public ::testing::Test {
 protected:
  std::filesystem::path path(const std::string& name) const { return dir_.path() / name; }

  ::kivo::testing::TempDir dir_{"kivo-rec"};
  std::unique_ptr<base::Runtime> rt_ = base::Runtime::multi_thread("rec-test", 2);
};

TEST_F(RecorderTest, AddChannelRefusesWhatCannotBeRecorded) {
  TopicRecorder r;
  auto no_sn = device_channel("t");
  no_sn.device_sn.reset();
  EXPECT_EQ(r.add_channel(no_sn).error().message(),
            "invalid config: channel 't' has Device scope but no device_sn");
  ASSERT_TRUE(r.add_channel(device_channel("t")));
  EXPECT_EQ(r.add_channel(global_channel("t")).error().message(), "duplicate channel: t");
  ASSERT_TRUE(r.add_channel(global_channel("/t")));  // topics compare byte-wise
  EXPECT_EQ(r.channels().size(), 2u);
}

TEST_F(RecorderTest, StartRefusalsLeaveTheFileAsTheyShould) {
  struct Case {
    std::string name;
    std::vector<ChannelConfig> channels;  // pushed past add_channel's checks
    std::string error;
    bool file;                        // a finished file remains
    std::vector<std::string> topics;  // channels in that file
    std::string record;               // the start's own error record
  };
  auto no_sn = device_channel("b");
  no_sn.device_sn.reset();
  const std::vector<Case> cases{
      {"no channels", {}, "invalid config: no channels configured", false, {}, ""},
      {"Device scope without a serial number",
       {device_channel("a"), no_sn},
       "invalid config: channel 'b' has Device scope but no device_sn",
       true,
       {"/a", "/b"},
       "Device-scope channel missing device_sn channel=b"},
      {"device not handed to the start",
       {device_channel("a"), global_channel("g"), device_channel("c", "SN9")},
       "invalid config: device 'SN9' not found",
       true,
       {"/a", "/g", "/c"},
       "Device not found for channel subscription channel=c device_sn=SN9"},
      {"a refused source",
       {device_channel("a"), device_channel("x", "SN1", 0x000D)},
       "unsupported schema: 0x000D",
       true,
       {"/a", "/x"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture cap("kivo_recording::recorder=error");
    TopicRecorder r;
    for (const auto& ch : c.channels) testing::TopicRecorderAccess::push(r, ch);
    FakeOpener opener;
    opener.devices = {"SN1"};
    auto& a = opener.add("a");
    opener.add("g");
    const auto file = path(c.name + ".mcap");
    auto h = r.start(file, opener, *rt_);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message(), c.error);
    ASSERT_EQ(std::filesystem::exists(file), c.file);
    EXPECT_EQ(a.source == nullptr, c.file) << "a source opened is released";
    if (c.file) {
      EXPECT_TRUE(a.probe->destroyed);
      auto out = check_mcap(file);
      std::vector<std::string> topics;
      for (const auto& ch : out["channels"]) topics.push_back(ch["topic"]);
      EXPECT_EQ(topics, c.topics);
      EXPECT_TRUE(out["messages"].empty());
      EXPECT_TRUE(out["metadata"].empty());
    }
    if (c.record.empty()) {
      EXPECT_TRUE(cap.find("", "kivo_recording::recorder").empty());
    } else {
      ASSERT_EQ(cap.find("", "kivo_recording::recorder").size(), 1u);
      EXPECT_EQ(cap.records()[0].message, c.record);
    }
  }
}

TEST_F(RecorderTest, AMissingDirectoryIsAnIoErrorAndCreatesNothing) {
  TopicRecorder r;
  ASSERT_TRUE(r.add_channel(global_channel("g")));
  FakeOpener opener;
  opener.add("g");
  auto h = r.start(path("absent/x.mcap"), opener, *rt_);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "IO error: No such file or directory");
  EXPECT_TRUE(opener.opened.empty());
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

/// A wall clock before 1970, as the clock reports it.
class EpochClock final : public Clock {
 public:
  std::uint64_t wall_ns() const override { return 0; }
  // Stopped too: a chunk then closes by its size alone, never by its age on
  // a slow host, and the file depends on the frames alone.
  std::chrono::steady_clock::time_point monotonic() const override { return {}; }
  bool wall_before_epoch() const override { return true; }
};

TEST_F(RecorderTest, TheFileHoldsChannelsSchemasAndRecordingInfo) {
  struct Case {
    std::string name;
    std::vector<ChannelConfig> channels;
    std::vector<std::string> devices;
    Compression compression;
    bool epoch_clock;
    std::vector<std::pair<std::string, std::string>> info_but_time;
  };
  auto with_resource = device_channel("SN2/imu", "SN2", 0x0105);
  with_resource.resource = "imu";
  const std::vector<Case> cases{
      {"devices sorted, Zstd",
       {with_resource, global_channel("/tf", 0x8004), device_channel("odd", "SN1", 0x000D)},
       {"SN2", "SN1", "SPARE"},
       Compression::Zstd,
       false,
       {{"channel_count", "3"}, {"compression", "Zstd"}, {"devices", "SN1,SN2,SPARE"}}},
      {"global only, no devices, clock before 1970",
       {global_channel("tf", 0x8004)},
       {},
       Compression::None,
       true,
       {{"channel_count", "1"}, {"compression", "None"}, {"devices", ""}}},
  };
  const auto& texts = *core::schema_registry::SCHEMA_TEXTS;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TopicRecorder r(c.compression, 1024);
    FakeOpener opener;
    opener.devices = c.devices;
    for (const auto& ch : c.channels) {
      ASSERT_TRUE(r.add_channel(ch));
      opener.add(ch.subscribed_path(), {Step::frame(R"({"n":1})"), Step::end()});
    }
    EpochClock epoch;
    const auto file = path(c.name + ".mcap");
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    StartOptions options;
    if (c.epoch_clock) options.clock = &epoch;
    auto h = r.start(file, opener, *rt_, options);
    ASSERT_TRUE(h) << h.error().message();
    // Each channel task queues its frame and ends before the stop.
    for (const auto& ch : c.channels) {
      ASSERT_TRUE(::kivo::testing::eventually(
          [&] { return opener.at(ch.subscribed_path()).probe->destroyed.load(); }));
    }
    auto summary = rt_->block_on(std::move(*h).stop());
    ASSERT_TRUE(summary && *summary);
    EXPECT_EQ((*summary)->total_frames, c.channels.size());

    auto out = check_mcap(file, true);
    ASSERT_EQ(out["channels"].size(), c.channels.size());
    for (std::size_t i = 0; i < c.channels.size(); ++i) {
      const auto& ch = c.channels[i];
      EXPECT_EQ(out["channels"][i]["topic"], McapEncoder::mcap_topic(ch.topic));
      EXPECT_EQ(out["channels"][i]["messageEncoding"], "json");
      auto text = texts.contains(ch.schema_id) ? texts.at(ch.schema_id) : R"({"type":"object"})";
      bool found = false;
      for (const auto& s : out["schemas"]) {
        if (s["id"] == out["channels"][i]["schemaId"]) found = s["data"] == text;
      }
      EXPECT_TRUE(found) << ch.topic;
    }
    std::vector<std::string> opened;
    for (const auto& ch : c.channels) {
      opened.push_back(
          ch.scope == ChannelScope::Global
              ? fmt::format("global {}/{}", ch.schema_id, ch.subscribed_path())
              : fmt::format("device {}/{}/{}", *ch.device_sn, ch.schema_id, ch.subscribed_path()));
    }
    EXPECT_EQ(opener.opened, opened);
    ASSERT_EQ(out["metadata"].size(), 1u);
    EXPECT_EQ(out["metadata"][0]["name"], "recording_info");
    auto entries =
        out["metadata"][0]["entries"].get<std::vector<std::pair<std::string, std::string>>>();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[3].first, "start_time");
    if (c.epoch_clock) {
      EXPECT_EQ(entries[3].second, "0");
    } else {
      EXPECT_GE(std::stoll(entries[3].second), before);
    }
    entries.pop_back();
    EXPECT_EQ(entries, c.info_but_time);
    for (const auto& m : out["messages"]) {
      EXPECT_EQ(m["data"], R"({"n":1})");
      if (c.epoch_clock) {
        EXPECT_EQ(m["logTime"], "0");
      }
    }
  }
}

// The bytes of a recorded file, for one channel's frames and a clock that
// reads the epoch: how the frames travel to the encoder (asked for one by
// one, waited for, or pushed by the producer) must not show in the file.
// The digests are those of the files this recorder wrote before its frames
// travelled in batches; a change to the format changes them on purpose.
TEST_F(RecorderTest, TheSameFramesMakeTheSameFile) {
  struct Case {
    Compression compression;
    const char* sha256;
  };
  const std::vector<Case> cases{
      {Compression::None, "1a0f343595f320ca7e3998506fd3f58220479a3cd6732274e5a76032fcbaf5cd"},
      {Compression::Lz4, "541d2ec3987981d875db5c7a07d2fc67b3560e68484b54fb6fc32faee85b3f8c"},
      {Compression::Zstd, "4d6d12c8f7c11c503ebdae0b22515b9bf8eab6ef9b0ade23a24a8bbfc6afe651"},
  };
  std::vector<Step> script;
  for (int i = 0; i < 2000; ++i) {
    script.push_back(Step::frame(fmt::format(R"({{"n":{},"pad":"{}"}})", i,
                                             std::string(static_cast<std::size_t>(i % 97), 'x'))));
  }
  script.push_back(Step::end());
  for (const auto& c : cases) {
    for (auto hand : {testing::Hand::Ready, testing::Hand::Awaited, testing::Hand::Pushed}) {
      SCOPED_TRACE(fmt::format("{} / hand {}", static_cast<int>(c.compression),
                               static_cast<int>(hand)));
      TopicRecorder r(c.compression, 16 * 1024);
      FakeOpener opener;
      opener.devices = {"SN1"};
      const auto ch = device_channel("SN1/imu", "SN1", 0x0105);
      ASSERT_TRUE(r.add_channel(ch));
      opener.add(ch.subscribed_path(), script, hand);
      EpochClock epoch;
      const auto file = path("same.mcap");
      StartOptions options;
      options.clock = &epoch;
      auto h = r.start(file, opener, *rt_, options);
      ASSERT_TRUE(h) << h.error().message();
      ASSERT_TRUE(::kivo::testing::eventually(
          [&] { return opener.at(ch.subscribed_path()).probe->destroyed.load(); }));
      auto summary = rt_->block_on(std::move(*h).stop());
      ASSERT_TRUE(summary && *summary);
      EXPECT_EQ((*summary)->total_frames, 2000u);
      std::ifstream in(file, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      base::Sha256 sha;
      sha.update(bytes);
      EXPECT_EQ(sha.hex_digest(), c.sha256);
      std::filesystem::remove(file);
    }
  }
}

}  // namespace
}  // namespace kivo::recording
