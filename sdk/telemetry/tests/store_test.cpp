/*
 * Checks the on-disk event queue: writing files, reading them back, listing them and trimming the
 * directory. Good files are read twice, once by the C++ reader and once by Python, so a mistake
 * shared by the C++ writer and reader still shows. Damaged files are built byte by byte from small
 * helpers, which follow the same layout as the writer: a record count, then four length-prefixed
 * texts per record, the whole compressed as gzip. Each test works in its own temporary directory
 * and passes the time in, so file names and trimming results are predictable.
 */
#include "sdk/telemetry/store.hpp"

#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "base/testing/support.hpp"
#include "sdk/telemetry/tests/telemetry_test_support.hpp"

namespace kivo::sdk::telemetry::store {
namespace {

using namespace std::chrono;
using namespace kivo::sdk::telemetry::testing;
using kivo::testing::TempDir;

const system_clock::time_point kNow = system_clock::time_point(milliseconds(1'784'622'615'250));
constexpr const char* kNowName = "1784622615250";

TEST(QueueStore, FilesAreGzipMembersOfTheQueueLayout) {
  TempDir dir;
  const std::vector<CaptureEvent> two = {{"a", "", "", ""}, {"bc", "", "", ""}};
  const std::vector<CaptureEvent> rich = {
      {"sdk.init", "0b9c2d4e-1111-4222-8333-444455556666",
       R"({"locale":"de-DE","stadt":"K\u00f6ln","emoji":"😀"})", "2026-07-21T08:30:15.250+00:00"},
      {"", "", "", ""}};
  auto q = dir.path() / "new" / "queue";  // created with its ancestors
  auto first = write_queue_file(q, two, kNow);
  auto second = write_queue_file(q, rich, kNow);
  auto early = write_queue_file(q, two, system_clock::time_point(-seconds(5)));
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_TRUE(early) << early.error().message();
  // One millisecond, two files: M and M_1. Before the epoch: 0.
  EXPECT_EQ(first->filename(), kNowName);
  EXPECT_EQ(second->filename(), std::string(kNowName) + "_1");
  EXPECT_EQ(early->filename(), "0");
  EXPECT_EQ(names_in(q), (std::vector<std::string>{"0", kNowName, std::string(kNowName) + "_1"}));

  // The size is asserted before indexing because python_read returns fewer entries, or none, when
  // the command cannot run.
  auto seen = python_read({*first, *second});
  ASSERT_EQ(seen.size(), 2u);
  // The ten bytes of a gzip header: magic, deflate, no flags, four zero bytes of modification
  // time, then the compression hint and an unknown system. With the time left at zero, the header
  // does not depend on when the file was written.
  const nlohmann::json header = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 4, 255};
  EXPECT_EQ(seen[0].value("error", ""), "");
  EXPECT_EQ(seen[0]["header"], header);
  // 8 (count) + (8 + 1 + 24) + (8 + 2 + 24).
  EXPECT_EQ(seen[0]["content_length"], 75);
  EXPECT_EQ(seen[0]["records"], as_records(two));
  EXPECT_EQ(seen[1]["header"], header);
  EXPECT_EQ(seen[1]["records"], as_records(rich));
  EXPECT_EQ(read_queue_file(*first).value_or(std::vector<CaptureEvent>{}), two);
  EXPECT_EQ(read_queue_file(*second).value_or(std::vector<CaptureEvent>{}), rich);
}

TEST(QueueStore, HundredTakenNamesFailLeavingNothing) {
  TempDir dir;
  write_bytes(dir.path() / kNowName, "taken");
  // The bare name plus suffixes 1 to 99 makes 100 taken names, so the writer has to give up with
  // an error instead of trying suffixes without end.
  for (int n = 1; n <= 99; ++n) write_bytes(dir.path() / fmt::format("{}_{}", kNowName, n), "taken");
  auto r = write_queue_file(dir.path(), numbered_events(1), kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to create unique queue file");
  // No file was replaced, and no hidden temporary file stays.
  auto names = names_in(dir.path());
  EXPECT_EQ(names.size(), 100u);
  // names_in sorts its result and "." sorts before the digits, so a leftover hidden file would be
  // the first entry.
  EXPECT_FALSE(names.front().starts_with("."));
  std::ifstream in(dir.path() / kNowName);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "taken");

  // A directory that cannot be made (its parent is a regular file).
  write_bytes(dir.path() / "file", "x");
  auto blocked = write_queue_file(dir.path() / "file" / "queue", numbered_events(1), kNow);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, StoreError::Kind::Io);
  EXPECT_TRUE(blocked.error().message().starts_with("failed to create directory ")) << blocked.error().message();
}

// A failed compression gives an empty string. The "good" case below then fails, because an empty
// file reads as BadGzip.
std::string gz(const std::string& content) { return gzip(content).value_or(""); }

// Eight bytes, least significant first, whatever the byte order of the machine: 1000 is 0x3E8 and
// becomes E8 03 followed by six zero bytes.
std::string u64(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
  return out;
}

// Each field is its byte length and then its bytes, so even a record of four empty fields takes 32
// bytes; record("a") takes 33.
std::string record(const std::string& a, const std::string& b = "", const std::string& c = "",
                   const std::string& d = "") {
  return u64(a.size()) + a + u64(b.size()) + b + u64(c.size()) + c + u64(d.size()) + d;
}

TEST(QueueStore, ReaderRefusesDamagedFiles) {
  TempDir dir;
  std::mt19937 rng(7);
  std::string random(300, '\0');
  for (auto& c : random) c = static_cast<char>(rng());
  const std::string good = gz(u64(2) + record("a") + record("bc"));
  struct Case {
    const char* name;
    std::string file;
    std::optional<StoreError::Kind> error;  // none: reads
    std::size_t events = 0;
  };
  // A count of 2^63 times the 32-byte minimum wraps to 0 in 64 bits, so a size check done by
  // multiplying would let it through; 2^40 does not wrap but is far too large to allocate for. The
  // cut record keeps 20 bytes: 8 + 3 for "abc", 8 for the next length, and one byte of the third
  // length. Dropping 6 bytes from the good file leaves only 2 of gzip's 8 trailer bytes, so the
  // data is whole but its checksum is not. 0xC3 opens a two-byte character that 0x28 cannot
  // finish.
  const Case cases[] = {
      {"good", good, std::nullopt, 2},
      {"bytes after the last record", gz(u64(1) + record("a") + "tail"), std::nullopt, 1},
      {"count 2^63, one record", gz(u64(1ull << 63) + record("a")), StoreError::Kind::Truncated},
      {"count 2^40, one record", gz(u64(1ull << 40) + record("a")), StoreError::Kind::Truncated},
      {"length beyond the content", gz(u64(1) + u64(1000) + "a"), StoreError::Kind::Truncated},
      {"no count", gz("1234"), StoreError::Kind::Truncated},
      {"record cut inside", gz(u64(1) + record("abc").substr(0, 20)), StoreError::Kind::Truncated},
      {"gzip member cut short", good.substr(0, good.size() - 6), StoreError::Kind::BadGzip},
      {"gzip header only", good.substr(0, 10), StoreError::Kind::BadGzip},
      {"random bytes", random, StoreError::Kind::BadGzip},
      {"empty file", "", StoreError::Kind::BadGzip},
      {"text not UTF-8", gz(u64(1) + record("a", "\xC3\x28")), StoreError::Kind::BadUtf8},
  };
  for (const auto& c : cases) {
    auto path = dir.path() / "f";
    write_bytes(path, c.file);
    auto r = read_queue_file(path);
    if (!c.error) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->size(), c.events) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind, *c.error) << c.name << ": " << r.error().message();
    }
  }
  auto missing = read_queue_file(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, StoreError::Kind::Io);
}

constexpr std::uint64_t kMiB = 1 << 20;

void sized_file(const fs::path& path, std::uint64_t size) {
  write_bytes(path, "");
  fs::resize_file(path, size);  // sparse: costs no disk
}

TEST(QueueStore, ListingAndSizeLimit) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> fill;
    std::vector<std::string> kept;  // names left afterwards, hidden ones included
    std::vector<std::string> listed;  // before the trim
  };
  // The names have 13 digits, zero-padded, so sorting them as text also sorts them by number,
  // which the "oldest goes first" expectations rely on.
  auto mib_files = [](int n) {
    return [n](const fs::path& dir) {
      for (int i = 0; i < n; ++i) sized_file(dir / fmt::format("17846226{:05}", i), kMiB);
    };
  };
  auto names = [](int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(fmt::format("17846226{:05}", i));
    return out;
  };
  auto plus = [](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    std::sort(a.begin(), a.end());
    return a;
  };
  // Taken from the file clock because last_write_time accepts no other. Two hours is old enough
  // for a temporary file to count as abandoned.
  const auto old = fs::file_time_type::clock::now() - hours(2);
  // The limit is 10 MiB and may be reached exactly. Twelve files lose the two lowest names. With
  // "zzz" the total is 10.5 MiB, so one file goes and 9.5 MiB stays; "zzz" sorts after the digits
  // and is kept. The 5 MiB in the subdirectory or in the fresh hidden file would force more
  // removals if it were counted. ".keep" is as old as the abandoned file but lacks the temporary
  // name form, so age alone does not remove a hidden file.
  const Case cases[] = {
      {"12 MiB in 1 MiB files", mib_files(12), names(2, 12), names(0, 12)},
      {"10 MiB exactly", mib_files(10), names(0, 10), names(0, 10)},
      {"a stray regular file counts and sorts by name",
       [&](const fs::path& dir) {
         mib_files(10)(dir);
         sized_file(dir / "zzz", kMiB / 2);
       },
       plus(names(1, 10), {"zzz"}), plus(names(0, 10), {"zzz"})},
      {"a subdirectory and a link to it are neither counted nor touched",
       [&](const fs::path& dir) {
         mib_files(10)(dir);
         fs::create_directory(dir / "0sub");
         sized_file(dir / "0sub" / "inside", 5 * kMiB);
         fs::create_directory_symlink(dir / "0sub", dir / "0link");
       },
       plus(names(0, 10), {"0link", "0sub"}), names(0, 10)},
      {"hidden files: fresh ones stay, abandoned temporary ones go",
       [&](const fs::path& dir) {
         mib_files(10)(dir);
         sized_file(dir / ".1784622600000.0123456789abcdef0123456789abcdef.tmp", 5 * kMiB);
         sized_file(dir / ".1784622600001.00000000000000000000000000000000.tmp", kMiB);
         fs::last_write_time(dir / ".1784622600001.00000000000000000000000000000000.tmp", old);
         sized_file(dir / ".keep", 1);
         fs::last_write_time(dir / ".keep", old);
       },
       plus(names(0, 10), {".1784622600000.0123456789abcdef0123456789abcdef.tmp", ".keep"}),
       names(0, 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.fill(dir.path());
    auto listed = list_queue_files(dir.path());
    ASSERT_TRUE(listed);
    std::vector<std::string> listed_names;
    for (const auto& p : *listed) listed_names.push_back(p.filename().string());
    EXPECT_EQ(listed_names, c.listed);
    ASSERT_TRUE(enforce_size_limit(dir.path(), system_clock::now()));
    EXPECT_EQ(names_in(dir.path()), c.kept);
    // The name check above only proves that the directory entry survived; this looks at its
    // content, which is reachable through the link as well.
    if (fs::exists(dir.path() / "0sub")) {
      EXPECT_TRUE(fs::exists(dir.path() / "0sub" / "inside"));
    }
  }
  TempDir dir;
  // A queue directory that does not exist yet is an empty queue, not an error.
  auto none = list_queue_files(dir.path() / "missing");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace kivo::sdk::telemetry::store
