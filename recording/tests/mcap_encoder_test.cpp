#include "recording/mcap_encoder.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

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
    // A file system that takes nothing: the failure is reported again,
    // never as a finished recording.
    auto enc = McapEncoder::create("/dev/full", Compression::None, 4096);
    ASSERT_TRUE(enc);
    auto id = enc->ensure_channel("x", bytes_of(kSchema));
    ASSERT_TRUE(id);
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

TEST_F(McapEncoderTest, IoErrorIsSticky) {
  auto enc = McapEncoder::create("/dev/full", Compression::None, 1024);
  ASSERT_TRUE(enc);
  auto id = enc->ensure_channel("x", bytes_of(kSchema));
  ASSERT_TRUE(id);
  std::string big(9000, 'x');
  auto r = enc->write_frame(*id, 1, 1, bytes_of(big));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "MCAP write error: No space left on device");
  auto again = enc->write_frame(*id, 2, 2, bytes_of("{}"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), r.error().message());
  auto done = enc->finish();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), r.error().message());
}

TEST(McapTopic, LeadingSlashRule) {
  const std::pair<const char*, const char*> cases[] = {
      {"a", "/a"}, {"/b", "/b"}, {"", "/"}, {"//c", "//c"}, {"SN1/imu/data", "/SN1/imu/data"}};
  for (auto [in, out] : cases) EXPECT_EQ(McapEncoder::mcap_topic(in), out);
}

}  // namespace
}  // namespace kivo::recording
