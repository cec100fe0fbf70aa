#include "recording/mcap_encoder.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "recording/tests/mcap_check.hpp"

namespace kivo::recording {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

using testing::check_mcap;
json check_file(const fs::path& path) { return check_mcap(path); }

class McapEncoderTest : public testing::TempDirTest {};

constexpr std::string_view kSchema = R"({"type":"object"})";

TEST_F(McapEncoderTest, CheckerAcceptsEveryCompression) {
  for (auto compression : {Compression::Lz4, Compression::Zstd, Compression::None}) {
    SCOPED_TRACE(std::string(compression_text(compression)));
    auto path = dir_ / "rec.mcap";
    auto enc = McapEncoder::create(path, compression, 64 * 1024);
    ASSERT_TRUE(enc) << enc.error().message();
    std::vector<std::uint16_t> ids;
    for (auto topic : {"a", "/b", ""}) {
      auto id = enc->ensure_channel(topic, bytes_of(kSchema));
      ASSERT_TRUE(id);
      ids.push_back(*id);
    }
    ASSERT_TRUE(enc->write_metadata("recording_info", {{"channel_count", "3"},
                                                       {"compression", "Lz4"},
                                                       {"devices", ""},
                                                       {"start_time", "1700000000"}}));
    for (std::uint64_t i = 0; i < 10000; ++i) {
      auto data = fmt::format(R"({{"i":{},"pad":"{}"}})", i, std::string(40, 'x'));
      ASSERT_TRUE(enc->write_frame(ids[i % 3], 1000 + i, 500 + i, bytes_of(data)));
    }
    auto done = enc->finish();
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(done->first, fs::file_size(path));
    EXPECT_EQ(done->second, 10000u);

    auto out = check_file(path);
    ASSERT_FALSE(out.empty());
    EXPECT_TRUE(out["dataSectionCrcOk"].get<bool>());
    EXPECT_TRUE(out["summaryCrcOk"].get<bool>());
    EXPECT_EQ(out["header"]["profile"], "");
    std::vector<std::string> topics, schema_names;
    for (auto& c : out["channels"]) {
      topics.push_back(c["topic"]);
      EXPECT_EQ(c["messageEncoding"], "json");
      EXPECT_TRUE(c["metadata"].empty());
    }
    for (auto& s : out["schemas"]) {
      schema_names.push_back(s["name"]);
      EXPECT_EQ(s["encoding"], "jsonschema");
      EXPECT_EQ(s["data"], kSchema);
    }
    EXPECT_EQ(topics, (std::vector<std::string>{"/a", "/b", "/"}));
    EXPECT_EQ(schema_names, topics);
    ASSERT_EQ(out["metadata"].size(), 1u);
    EXPECT_EQ(out["metadata"][0]["name"], "recording_info");
    std::vector<std::string> keys;
    for (auto& kv : out["metadata"][0]["entries"]) keys.push_back(kv[0]);
    EXPECT_EQ(keys, (std::vector<std::string>{"channel_count", "compression", "devices",
                                              "start_time"}));
    ASSERT_EQ(out["messages"].size(), 10000u);
    for (std::size_t i = 0; i < 10000; ++i) {
      auto& m = out["messages"][i];
      ASSERT_EQ(m["sequence"].get<std::uint64_t>(), i);
      ASSERT_EQ(m["channelId"].get<int>(), ids[i % 3]);
      ASSERT_EQ(m["publishTime"], std::to_string(500 + i));
    }
    EXPECT_EQ(out["statistics"]["messageCount"], "10000");
    EXPECT_EQ(out["statistics"]["channelMessageCounts"][std::to_string(ids[0])], "3334");
    EXPECT_EQ(out["statistics"]["channelMessageCounts"][std::to_string(ids[2])], "3333");
    EXPECT_GT(out["chunks"].size(), 1u);
    EXPECT_EQ(out["chunkIndexes"].get<std::size_t>(), out["chunks"].size());
    std::string want = compression == Compression::Lz4    ? "lz4"
                       : compression == Compression::Zstd ? "zstd"
                                                          : "";
    for (auto& c : out["chunks"]) EXPECT_EQ(c["compression"], want);
    EXPECT_EQ(out["indexedMessages"].get<int>(), 10000);
    EXPECT_EQ(out["metadataIndexes"], json::array({"recording_info"}));
  }
}

TEST_F(McapEncoderTest, FinishTwiceAndDropUnfinished) {
  auto path = dir_ / "a.mcap";
  {
    auto enc = McapEncoder::create(path, Compression::Lz4, 4096);
    ASSERT_TRUE(enc);
    auto id = enc->ensure_channel("x", bytes_of(kSchema));
    ASSERT_TRUE(id);
    ASSERT_TRUE(enc->write_frame(*id, 100, 100, bytes_of("{}")));
    auto first = enc->finish();
    ASSERT_TRUE(first);
    auto second = enc->finish();
    ASSERT_TRUE(second);
    EXPECT_EQ(*first, *second);
  }
  {
    // A file system that takes nothing more: the failure is reported again,
    // never as a finished recording.
    auto enc = McapEncoder::create(dir_ / "full.mcap", Compression::None, 4096);
    ASSERT_TRUE(enc);
    auto id = enc->ensure_channel("x", bytes_of(kSchema));
    ASSERT_TRUE(id);
    testing::fill_disk_under(dir_ / "full.mcap");
    (void)enc->write_frame(*id, 100, 100, bytes_of("{}"));
    auto first = enc->finish();
    ASSERT_FALSE(first);
    auto second = enc->finish();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), first.error().message());
  }
  auto dropped = dir_ / "dropped.mcap";
  {
    auto enc = McapEncoder::create(dropped, Compression::Zstd, 4096);
    ASSERT_TRUE(enc);
    auto id = enc->ensure_channel("x", bytes_of(kSchema));
    ASSERT_TRUE(enc->write_frame(*id, 100, 100, bytes_of("{}")));
  }
  auto out = check_file(dropped);
  EXPECT_EQ(out["messages"].size(), 1u);
}

TEST_F(McapEncoderTest, LengthsBeyondTheirFieldsAreRefusedAndNothingIsWritten) {
  // Address space only: the pages are never touched.
  const std::size_t huge = (std::size_t{1} << 32) + 1;
  void* map = ::mmap(nullptr, huge, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  const std::string_view big(static_cast<const char*>(map), huge);
  auto path = dir_ / "big.mcap";
  {
    auto enc = McapEncoder::create(path, Compression::None, 4096);
    ASSERT_TRUE(enc);
    auto channel = enc->ensure_channel("x", bytes_of(big));
    ASSERT_FALSE(channel);
    EXPECT_EQ(channel.error().message(),
              "MCAP write error: schema data is 4294967297 bytes, more than a record can hold (4 GiB)");
    auto meta = enc->write_metadata(big, {});
    ASSERT_FALSE(meta);
    EXPECT_EQ(meta.error().message(),
              "MCAP write error: metadata name is 4294967297 bytes, more than a record can hold (4 GiB)");
    // The writer carries on: the file stays whole and readable.
    auto id = enc->ensure_channel("y", bytes_of(kSchema));
    ASSERT_TRUE(id);
    ASSERT_TRUE(enc->write_frame(*id, 100, 100, bytes_of("{}")));
    ASSERT_TRUE(enc->finish());
  }
  ::munmap(map, huge);
  auto out = check_file(path);
  EXPECT_EQ(out["messages"].size(), 1u);
  EXPECT_EQ(out["metadataIndexes"], json::array());
}

TEST_F(McapEncoderTest, UncompressedFileStartsWithExpectedBytes) {
  auto path = dir_ / "small.mcap";
  auto enc = McapEncoder::create(path, Compression::None, 4096);
  ASSERT_TRUE(enc);
  ASSERT_TRUE(enc->ensure_channel("t", bytes_of(kSchema)));
  ASSERT_TRUE(enc->finish());
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> got((std::istreambuf_iterator<char>(in)), {});
  std::string library = "kivo_mcap 2026.7.21";
  std::vector<std::uint8_t> want = {0x89, 'M', 'C', 'A', 'P', '0', '\r', '\n'};
  auto le = [&](std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) want.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto str = [&](std::string_view s) {
    le(s.size(), 4);
    want.insert(want.end(), s.begin(), s.end());
  };
  want.push_back(0x01);  // header: profile "", library
  le(4 + 4 + library.size(), 8);
  str("");
  str(library);
  want.push_back(0x03);  // schema 1 "/t" jsonschema
  le(2 + 4 + 2 + 4 + 10 + 4 + kSchema.size(), 8);
  le(1, 2);
  str("/t");
  str("jsonschema");
  str(kSchema);
  ASSERT_GE(got.size(), want.size());
  EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(want.size())), want);
}

TEST_F(McapEncoderTest, UnknownChannelIsRefusedAndSequencesStayGapless) {
  log::ScopedCapture cap("kivo_recording=debug");
  auto path = dir_ / "gap.mcap";
  auto enc = McapEncoder::create(path, Compression::Lz4, 4096);
  ASSERT_TRUE(enc);
  auto id = enc->ensure_channel("x", bytes_of(kSchema));
  ASSERT_TRUE(enc->write_frame(*id, 1, 1, bytes_of("{}")));
  auto bad = enc->write_frame(42, 2, 2, bytes_of("{}"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("MCAP write error: "));
  EXPECT_EQ(cap.find("failed to write message to channel 42 at log_time=2: ").size(), 1u);
  ASSERT_TRUE(enc->write_frame(*id, 3, 3, bytes_of("{}")));
  ASSERT_TRUE(enc->finish());
  EXPECT_EQ(cap.find("MCAP recording finished: 2 frames").size(), 1u);
  auto out = check_file(path);
  ASSERT_EQ(out["messages"].size(), 2u);
  EXPECT_EQ(out["messages"][1]["sequence"], 1);
}

TEST_F(McapEncoderTest, CreateFailures) {
  log::ScopedCapture cap("kivo_recording=error");
  auto missing = dir_ / "no" / "such" / "dir.mcap";
  auto r = McapEncoder::create(missing, Compression::Lz4, 4096);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "IO error: No such file or directory");
  EXPECT_FALSE(fs::exists(dir_ / "no"));
  EXPECT_EQ(cap.find("failed to create MCAP file at ").size(), 1u);

  // A second create on the file a live encoder writes is refused untouched.
  auto path = dir_ / "live.mcap";
  auto first = McapEncoder::create(path, Compression::Lz4, 4096);
  ASSERT_TRUE(first);
  auto id = first->ensure_channel("x", bytes_of(kSchema));
  ASSERT_TRUE(first->write_frame(*id, 1, 1, bytes_of("{}")));
  auto second = McapEncoder::create(path, Compression::Lz4, 4096);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "IO error: Device or resource busy");
  ASSERT_TRUE(first->write_frame(*id, 2, 2, bytes_of("{}")));
  ASSERT_TRUE(first->finish());
  EXPECT_EQ(check_file(path)["messages"].size(), 2u);
  // Once finished, the path may be recorded again.
  EXPECT_TRUE(McapEncoder::create(path, Compression::Lz4, 4096));
}

/// A clock whose monotonic time moves only when the test says.
class StepClock final : public Clock {
 public:
  std::uint64_t wall_ns() const override { return 1'700'000'000'000'000'000; }
  std::chrono::steady_clock::time_point monotonic() const override { return now_; }
  void advance(std::chrono::milliseconds d) { now_ += d; }

 private:
  std::chrono::steady_clock::time_point now_{};
};

// A disk that fills up while a recording runs: the chunk that meets it
// fails, the failure sticks without a log line per frame (the encoder task
// reports it once), and the file keeps every record that reached it whole.
TEST_F(McapEncoderTest, FullDiskIsStickyAndLeavesTheCompleteRecords) {
  log::ScopedCapture cap("kivo_recording=error");
  StepClock clock;
  auto path = dir_ / "full.mcap";
  auto enc = McapEncoder::create(path, Compression::Lz4, 4 << 20, clock);
  ASSERT_TRUE(enc);
  auto id = enc->ensure_channel("x", bytes_of(kSchema));
  ASSERT_TRUE(id);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(enc->write_frame(*id, 1 + i, 1 + i, bytes_of("{}")));
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(enc->close_chunk_if_due());
  EXPECT_EQ(enc->failure(), nullptr);

  ASSERT_TRUE(enc->write_frame(*id, 10, 10, bytes_of("{}")));
  testing::fill_disk_under(path);
  clock.advance(std::chrono::seconds(1));
  auto r = enc->write_frame(*id, 10 + 1'000'000'000, 11, bytes_of("{}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "MCAP write error: No space left on device");
  ASSERT_NE(enc->failure(), nullptr);
  EXPECT_EQ(enc->failure()->message(), r.error().message());
  for (int i = 0; i < 100; ++i) {
    auto again = enc->write_frame(*id, 12, 12, bytes_of("{}"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), r.error().message());
  }
  EXPECT_FALSE(enc->close_chunk_if_due());
  EXPECT_EQ(enc->frames_written(), 6u);
  auto done = enc->finish();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), r.error().message());
  EXPECT_TRUE(cap.records().empty()) << cap.records().front().message;

  // Cut back to the first chunk: the second one never reached the file whole.
  auto out = testing::check_mcap(path, false, true);
  EXPECT_FALSE(out["complete"].get<bool>());
  EXPECT_EQ(out["channels"].size(), 1u);
  EXPECT_EQ(out["messages"].size(), 5u);
}

// What a process that dies leaves: the header, schemas, channels and
// metadata at once, then each chunk once it is a second old, whatever its
// size, for every compression. A streaming reader returns all of it.
TEST_F(McapEncoderTest, UnfinishedFileHoldsEveryChunkOlderThanASecond) {
  using std::chrono::milliseconds;
  for (auto compression : {Compression::Lz4, Compression::Zstd, Compression::None}) {
    SCOPED_TRACE(std::string(compression_text(compression)));
    StepClock clock;
    auto path = dir_ / "crash.mcap";
    auto enc = McapEncoder::create(path, compression, 4 << 20, clock);
    ASSERT_TRUE(enc);
    auto id = enc->ensure_channel("x", bytes_of(kSchema));
    ASSERT_TRUE(id);
    ASSERT_TRUE(enc->write_metadata("recording_info", {{"channel_count", "1"}}));
    auto early = testing::check_mcap(path, false, true);
    EXPECT_EQ(early["header"]["library"], "kivo_mcap 2026.7.21");
    EXPECT_EQ(early["channels"].size(), 1u);
    EXPECT_EQ(early["metadata"].size(), 1u);

    // One frame every 100 ms: the frames at 1.0 s and 2.1 s close a chunk.
    for (std::uint64_t i = 0; i < 25; ++i) {
      const std::uint64_t t = 1'700'000'000'000'000'000 + i * 100'000'000;
      ASSERT_TRUE(enc->write_frame(*id, t, t, bytes_of("{}")));
      clock.advance(milliseconds(100));
    }
    auto seen = testing::check_mcap(path, false, true);
    EXPECT_FALSE(seen["complete"].get<bool>());
    ASSERT_EQ(seen["messages"].size(), 22u);
    EXPECT_EQ(seen["chunks"].size(), 2u);
    for (std::size_t i = 0; i < 22; ++i) EXPECT_EQ(seen["messages"][i]["sequence"], i);

    // Frames that stop: the periodic check closes the chunk once it is due.
    ASSERT_TRUE(enc->close_chunk_if_due());
    EXPECT_EQ(testing::check_mcap(path, false, true)["messages"].size(), 22u);
    clock.advance(milliseconds(700));
    ASSERT_TRUE(enc->close_chunk_if_due());
    EXPECT_EQ(testing::check_mcap(path, false, true)["messages"].size(), 25u);

    ASSERT_TRUE(enc->finish());
    auto done = testing::check_mcap(path);
    EXPECT_EQ(done["messages"].size(), 25u);
    EXPECT_EQ(done["chunkIndexes"], 3);
    EXPECT_TRUE(done["summaryCrcOk"].get<bool>());
    EXPECT_TRUE(done["dataSectionCrcOk"].get<bool>());
  }
}

// Chunks that close on size alone make the same bytes as they did before
// the time rule came: a fixed input's file, checked by its CRC-32 and size.
TEST_F(McapEncoderTest, SizeClosedChunksKeepTheirBytes) {
  const std::pair<Compression, std::pair<std::uint32_t, std::size_t>> cases[] = {
      {Compression::Lz4, {0x985F48AC, 122673}},
      {Compression::Zstd, {0x50B6AE1E, 83924}},
      {Compression::None, {0x5309856C, 197383}}};
  for (auto [compression, want] : cases) {
    SCOPED_TRACE(std::string(compression_text(compression)));
    StepClock clock;
    auto path = dir_ / "same.mcap";
    auto enc = McapEncoder::create(path, compression, 8192, clock);
    ASSERT_TRUE(enc);
    auto a = enc->ensure_channel("a", bytes_of(kSchema));
    auto b = enc->ensure_channel("b", bytes_of(kSchema));
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(enc->write_metadata("recording_info", {{"channel_count", "2"}}));
    for (std::uint64_t i = 0; i < 3000; ++i) {
      auto data = fmt::format(R"({{"i":{},"v":{}}})", i, (i * 7919) % 1000);
      ASSERT_TRUE(enc->write_frame(i % 3 ? *a : *b, 1000 + i, 1000 + i, bytes_of(data)));
    }
    ASSERT_TRUE(enc->finish());
    auto bytes = kivo::testing::read_file(path);
    auto crc = static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
    EXPECT_EQ(crc, want.first);
    EXPECT_EQ(bytes.size(), want.second);
  }
}

TEST(McapTopic, LeadingSlashRule) {
  const std::pair<const char*, const char*> cases[] = {
      {"a", "/a"}, {"/b", "/b"}, {"", "/"}, {"//c", "//c"}, {"SN1/imu/data", "/SN1/imu/data"}};
  for (auto [in, out] : cases) EXPECT_EQ(McapEncoder::mcap_topic(in), out);
}

}  // namespace
}  // namespace kivo::recording
