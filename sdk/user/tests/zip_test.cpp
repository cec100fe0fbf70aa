/*
 * Checks the ZIP reader and writer against each other and against Python's zipfile. The reader
 * tests share one directory of archives that run_fixture makes once per suite, with expected.json
 * saying what each must yield. Faults can surface when the archive is opened, when an entry is
 * opened or while its data is read, and the tests pin the stage as well as the exact text. The
 * writer tests have their output read back by the fixture or by ZipArchive, so a writer must be
 * finished and closed before its file is read.
 */
#include <fcntl.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "base/result.hpp"
#include "base/sha256.hpp"
#include "base/testing/support.hpp"
#include "sdk/user/tests/bundle_test_support.hpp"
#include "sdk/user/zip/zip_reader.hpp"
#include "sdk/user/zip/zip_writer.hpp"

namespace kivo::zip {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using sdk::bundle::testing::run_fixture;

// The descriptor is handed on to ZipArchive::open and not closed here. A file that cannot be
// opened gives a ZipError too, so callers see one error type for both failures.
ZipResult<ZipArchive> open_archive(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ZipError{"cannot open " + path.string()});
  return ZipArchive::open(fd);
}

/// The whole entry through an 8 KiB buffer, as extraction reads it.
ZipResult<std::string> read_entry(const ZipArchive& archive, std::size_t index) {
  // Failing to open the entry and failing to read it come back the same way, so a test that must
  // tell them apart calls archive.entry() itself. A read of 0 bytes ends the loop, and an error
  // midway drops what was collected.
  auto entry = KIVO_TRY(archive.entry(index));
  std::string out;
  std::uint8_t buf[8192];
  while (std::size_t n = KIVO_TRY(entry.read(buf))) out.append(reinterpret_cast<char*>(buf), n);
  return out;
}

class ZipReaderTest : public ::testing::Test {
 protected:
  // Runs once for the suite, so the tests must treat the shared archives as read-only. The status
  // is checked before expected.json is parsed, because that file comes from the same fixture run.
  static void SetUpTestSuite() {
    dir_ = new kivo::testing::TempDir("kivo-zip");
    ASSERT_EQ(run_fixture({"zips", dir_->path().string()}).status, 0);
    expected_ = Json::parse(sdk::bundle::testing::read_file(dir_->path() / "expected.json"));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path path(const std::string& name) { return dir_->path() / name; }

  // A pointer, so that the directory is created and deleted with the suite rather than with the
  // program's static objects. path() may be used only while it is set.
  static inline kivo::testing::TempDir* dir_ = nullptr;
  // Maps an archive's file name to an array with the name, size and sha256 of each entry, in
  // directory order.
  static inline Json expected_;
};

TEST_F(ZipReaderTest, ReadsWhatZipfileWritesEntryForEntry) {
  for (const char* name : {"stored.zip", "deflate.zip", "bzip2.zip", "zip64_forced.zip",
                           "zip64_full.zip", "descriptor.zip", "prefixed.zip", "zstd.zip"}) {
    SCOPED_TRACE(name);
    auto archive = open_archive(path(name));
    ASSERT_TRUE(archive) << archive.error().message();
    const Json& want = expected_[name];
    // Must stop the test on a mismatch, as the loop below indexes entries() by the position in the
    // expected list.
    ASSERT_EQ(archive->entries().size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(archive->entries()[i].name, want[i]["name"].get<std::string>());
      auto data = read_entry(*archive, i);
      ASSERT_TRUE(data) << data.error().message();
      EXPECT_EQ(data->size(), want[i]["size"]);
      // The expected file holds digests rather than contents, so equal size and SHA-256 stand for
      // equal data.
      EXPECT_EQ(base::sha256_hex(*data), want[i]["sha256"].get<std::string>());
    }
  }
}

TEST_F(ZipReaderTest, NamesAreUtf8WithFlagBit11AndCp437Without) {
  auto archive = open_archive(path("names.zip"));
  ASSERT_TRUE(archive) << archive.error().message();
  ASSERT_EQ(archive->entries().size(), 2u);
  EXPECT_EQ(archive->entries()[0].name, expected_["names.zip"][0]["name"].get<std::string>());
  EXPECT_EQ(archive->entries()[1].name, expected_["names.zip"][1]["name"].get<std::string>());
  // Every CP437 byte reads as Python's codec reads it.
  std::string all;
  // Builds a string of the bytes 0 to 255 in order, including the NUL at the front, so one
  // comparison covers the full code page.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  nlohmann::json cp437 = Json::parse(run_fixture({"cp437"}).out);
  EXPECT_EQ(cp437_to_utf8(all), cp437.get<std::string>());
}

TEST_F(ZipReaderTest, RefusesEntriesItCannotReadWhenOpened) {
  struct Case {
    const char* file;
    const char* error;
  };
  for (const Case& c : {Case{"lzma.zip", "unsupported compression method 14"},
                        Case{"encrypted.zip", "encrypted entries are not supported"}}) {
    SCOPED_TRACE(c.file);
    auto archive = open_archive(path(c.file));
    ASSERT_TRUE(archive) << archive.error().message();
    // The archive itself opens, since its directory is readable; only asking for the entry is
    // refused, before any data is read.
    auto entry = archive->entry(0);
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().message(), c.error);
  }
}

TEST_F(ZipReaderTest, DamagedAndTruncatedArchivesFail) {
  auto damaged = open_archive(path("badcrc.zip"));
  ASSERT_TRUE(damaged) << damaged.error().message();
  // A wrong checksum shows only once the data has been read, so opening the archive has to succeed
  // first. Only the start of the text is compared, because the checksum values follow it.
  auto data = read_entry(*damaged, 0);
  ASSERT_FALSE(data);
  EXPECT_TRUE(data.error().message().starts_with("invalid checksum: CRC-32 is ")) << data.error().message();

  auto truncated = open_archive(path("truncated.zip"));
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().message(), "no end of central directory record (not a zip archive)");
}

/// Crafted faults in an archive we write, each with the text it gives.
TEST_F(ZipReaderTest, InconsistentDirectoriesAreRefused) {
  kivo::testing::TempDir dir;
  fs::path good = dir.path() / "good.zip";
  {
    // The scope ends the writer before the file is read back as the pattern for the damaged
    // copies.
    ZipWriter w(::open(good.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    ASSERT_TRUE(w.start_entry("a.txt"));
    ASSERT_TRUE(w.write(std::string_view("hello hello hello")));
    ASSERT_TRUE(w.finish());
    ASSERT_TRUE(w.close());
  }
  const std::string bytes = sdk::bundle::testing::read_file(good);
  // Counts back from the end of the file: 22 bytes of end record without a comment, 46 fixed bytes
  // of central header and 5 for the name "a.txt". Another entry, a longer name or an extra field
  // would shift this offset.
  const std::size_t cd = bytes.size() - 22 - 46 - 5;  // central header of the one entry
  const std::size_t end = bytes.size() - 22;
  enum class Phase { Open, Entry, Read };  // where the fault is found
  struct Case {
    const char* what;
    std::size_t at;
    std::string patch;
    Phase phase;
    const char* error;
  };
  // Multi-byte ZIP fields are little-endian, so 00 10 00 00 is 4096. Patches with NUL bytes need
  // the explicit length, or the string would end at the first one. For the last two cases the
  // entry really holds 17 bytes, recorded once as 4 and once as 4096.
  const Case cases[] = {
      {"end record on another disk", end + 4, std::string("\x01\x00", 2), Phase::Open,
       "multi-disk zip archives are not supported"},
      {"directory offset past its end", end + 16, std::string("\xff\xff\x00\x00", 4),
       Phase::Open, "central directory offset or size points outside the archive"},
      {"entry count above the directory", end + 8, std::string("\x09\x00\x09\x00", 4),
       Phase::Open, "central directory is shorter than its entry count"},
      {"local header offset outside", cd + 42, std::string("\x00\x10\x00\x00", 4),
       Phase::Entry, "local header offset points outside the archive"},
      {"compressed size past the data", cd + 20, std::string("\x00\x10\x00\x00", 4),
       Phase::Entry, "entry data lies outside the archive"},
      {"local header signature", 0, "PK\x09\x09", Phase::Entry, "invalid local file header"},
      {"more data than recorded", cd + 24, std::string("\x04\x00\x00\x00", 4), Phase::Read,
       "entry data is longer than the 4 bytes the directory records"},
      {"less data than recorded", cd + 24, std::string("\x00\x10\x00\x00", 4), Phase::Read,
       "entry data is 17 bytes, the directory records 4096"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the intact bytes, so it has a single fault. The patch replaces as many
    // bytes as it has, which keeps the other offsets valid.
    std::string damaged = bytes;
    damaged.replace(c.at, c.patch.size(), c.patch);
    fs::path p = dir.path() / "damaged.zip";
    sdk::bundle::testing::write_file(p, damaged);
    auto archive = open_archive(p);
    if (c.phase == Phase::Open) {
      ASSERT_FALSE(archive);
      EXPECT_EQ(archive.error().message(), c.error);
      continue;
    }
    // Faults of the later phases must get through the earlier ones, which proves that they are
    // reported at the stage the case names.
    ASSERT_TRUE(archive) << archive.error().message();
    if (c.phase == Phase::Entry) {
      auto entry = archive->entry(0);
      ASSERT_FALSE(entry);
      EXPECT_EQ(entry.error().message(), c.error);
      continue;
    }
    auto data = read_entry(*archive, 0);
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error().message(), c.error);
  }
}

TEST(ZipWriter, ZipfileReadsItWithTheRequestedOptions) {
  kivo::testing::TempDir dir;
  fs::path out = dir.path() / "out.zip";
  const std::string big(300000, 'k');
  {
    ZipWriter w(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    ASSERT_TRUE(w.start_entry("manifest.json"));
    ASSERT_TRUE(w.write(std::string_view("{}")));
    // Starting an entry also ends the one before it; there is no separate call for that. The last
    // entry gets no write at all and must still come out as a valid empty one.
    ASSERT_TRUE(w.start_entry("devices/KG1/\xc3\xbc" "ber.bag"));
    ASSERT_TRUE(w.write(std::string_view(big)));
    ASSERT_TRUE(w.start_entry("empty"));
    ASSERT_TRUE(w.finish());
    ASSERT_TRUE(w.sync());
    ASSERT_TRUE(w.close());
  }
  auto r = run_fixture({"inspect", out.string()});
  ASSERT_EQ(r.status, 0) << r.out;
  Json seen = Json::parse(r.out);
  EXPECT_EQ(seen["comment"], "");
  // Python's testzip() returns None, null in JSON, when no entry fails its checksum.
  EXPECT_TRUE(seen["testzip"].is_null());
  ASSERT_EQ(seen["entries"].size(), 3u);
  // "\xbc" "ber": the hex escape ends before the 'b'.
  const char* names[] = {"manifest.json", ("devices/KG1/\xc3\xbc" "ber.bag"), "empty"};
  // A null pointer means the content is not compared for that entry.
  const std::string* contents[] = {nullptr, &big, nullptr};
  for (std::size_t i = 0; i < 3; ++i) {
    const Json& e = seen["entries"][i];
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(e["filename"], names[i]);
    EXPECT_EQ(e["compress_type"], 8);
    // The earliest date the ZIP format can hold; a fixed date keeps the time of writing out of the
    // archive.
    EXPECT_EQ(e["date_time"], Json::array({1980, 1, 1, 0, 0, 0}));
    EXPECT_EQ(e["mode"], 0100644);
    EXPECT_EQ(e["create_system"], 3);
    // 0x800 is bit 11, which marks a UTF-8 name. Only entry 1 has a name outside ASCII, so only it
    // may carry the flag.
    EXPECT_EQ((e["flag_bits"].get<int>() & 0x800) != 0, i == 1);
    if (contents[i]) {
      EXPECT_EQ(e["sha256"], base::sha256_hex(*contents[i]));
    }
  }
}

TEST(ZipWriter, RandomEntriesRoundTripThroughTheReader) {
  std::random_device rd;
  unsigned seed = rd();
  // The seed is new on each run; the trace prints it with a failure so that the same data can be
  // produced again.
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  kivo::testing::TempDir dir;
  fs::path out = dir.path() / "random.zip";
  std::vector<std::string> contents;
  for (int i = 0; i < 12; ++i) {
    std::string s(rng() % 100000, '\0');
    // Even entries draw from 4 byte values and compress well, odd ones use all 256 and hardly
    // compress.
    for (auto& c : s) c = static_cast<char>(rng() % (i % 2 == 0 ? 4 : 256));
    contents.push_back(std::move(s));
  }
  {
    ZipWriter w(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    for (std::size_t i = 0; i < contents.size(); ++i) {
      // The option runs through 0 to 9 and starts over, so entries 10 and 11 use 0 and 1 again.
      ASSERT_TRUE(w.start_entry("e" + std::to_string(i), ZipEntryOptions{static_cast<int>(i % 10)}));
      // Written in pieces of random size.
      std::string_view rest = contents[i];
      while (!rest.empty()) {
        // A piece has 1 to 20000 bytes, capped by what is left, so the loop always advances and
        // the last piece fits.
        std::size_t n = std::min<std::size_t>(rest.size(), rng() % 20000 + 1);
        ASSERT_TRUE(w.write(rest.substr(0, n)));
        rest.remove_prefix(n);
      }
    }
    ASSERT_TRUE(w.finish());
    ASSERT_TRUE(w.close());
  }
  auto archive = open_archive(out);
  ASSERT_TRUE(archive) << archive.error().message();
  ASSERT_EQ(archive->entries().size(), contents.size());
  for (std::size_t i = 0; i < contents.size(); ++i) {
    auto data = read_entry(*archive, i);
    ASSERT_TRUE(data) << data.error().message();
    EXPECT_EQ(*data, contents[i]) << i;
  }
}

TEST(ZipWriter, MisuseIsAnErrorThatSticks) {
  kivo::testing::TempDir dir;
  fs::path out = dir.path() / "x.zip";
  ZipWriter w(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  auto r = w.write(std::string_view("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no entry is open");
  // This call would be fine on a fresh writer. It returns the error of the earlier write, since a
  // writer that has failed keeps its first error.
  auto again = w.start_entry("a");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "no entry is open");
}

}  // namespace
}  // namespace kivo::zip
