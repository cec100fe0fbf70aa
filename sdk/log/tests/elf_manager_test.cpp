/*
 * Drives ElfManager against a scripted HTTP server on the loopback address and checks the returned
 * path or error, the files left in the cache and the number of requests made. get_elf() asks for
 * the list of releases of a device type, picks the one with the wanted version, downloads its ELF
 * by id and stores it under the type's folder. Each test builds the server's script first, since
 * the script maps request paths to answers, and then makes managers on the shared cache folder.
 * Further tests cover refused names and addresses, the cleanup at construction and cancellation.
 */
#include "sdk/log/elf_manager.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/log.hpp"
#include "base/testing/support.hpp"
#include "sdk/log/tests/http_fixture.hpp"

namespace kivo::sdk::log {
namespace {

const std::filesystem::path kFixtures = KIVO_DEFMT_FIXTURES;
const char* kFixtureScript = KIVO_FIRMWARE_API_FIXTURE;

using kivo::testing::read_file;

/// The loopback firmware API of these tests.
class FirmwareApi : public kivo::testing::HttpFixture {
 public:
  explicit FirmwareApi(const nlohmann::json& script) : HttpFixture(kFixtureScript, script) {}
};

// Builds the answer to a release query. The body is JSON text inside the JSON script, hence the
// inner dump(). An empty list still answers with status 200.
nlohmann::json list(std::initializer_list<nlohmann::json> elements) {
  return {{"status", 200}, {"body", nlohmann::json{{"data", elements}}.dump()}};
}

nlohmann::json release_of(const char* version, const char* id, bool has_elf) {
  return {{"version", version}, {"id", id}, {"has_elf", has_elf}};
}

class ElfManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's cache; the
    // removal clears what an earlier process with the same id left.
    cache_ = std::filesystem::path(::testing::TempDir()) / ("elf_cache_" + std::to_string(getpid()));
    std::filesystem::remove_all(cache_);
  }
  void TearDown() override { std::filesystem::remove_all(cache_); }

  // Makes a new manager at each call on the same cache folder, so what a second one finds comes
  // from disk and not from memory. The default cap is 64 MiB.
  ElfManager manager(const std::string& base, std::size_t cap = 64u << 20) {
    ElfManagerOptions options;
    options.cache_dir = cache_;
    options.base_url = base;
    options.max_body_bytes = cap;
    return ElfManager(options);
  }
  // Every file left under the type's folder, hidden ones included.
  std::vector<std::string> files(const std::string& type) const {
    std::vector<std::string> names;
    // With the error code, a missing folder gives an empty list where the plain overload would
    // throw; a failed download may leave no folder at all.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(cache_ / type, ec)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  std::filesystem::path cache_;
};

TEST_F(ElfManagerTest, ListAndDownloadOutcomes) {
  const std::string elf = (kFixtures / "defmt_fixture.elf").string();
  // Keys are the request paths as sent, so the type "DE V" appears as DE%20V and the id "fw 1/x"
  // as fw%201%2Fx. In that list the entry with a numeric id is passed over, and 0.9 is another
  // version. In NOEL the first entry of version 1.0 decides: it has no ELF, and the second one is
  // not tried.
  nlohmann::json script = {
      {"/v1/firmwares?sn=EMPT", list({})},
      {"/v1/firmwares?sn=OBJE", {{"status", 200}, {"body", R"({"data":{"version":"1.0"}})"}}},
      {"/v1/firmwares?sn=NOEL", list({release_of("1.0", "a", false), release_of("1.0", "b", true)})},
      {"/v1/firmwares?sn=MISS", {{"status", 404}, {"body", "{}"}}},
      {"/v1/firmwares?sn=TEXT", {{"status", 200}, {"body", "not json"}}},
      {"/v1/firmwares?sn=FAIL", list({release_of("1.0", "fw-9", true)})},
      {"/v1/firmwares/fw-9/elf", {{"status", 500}, {"body", ""}}},
      {"/v1/firmwares?sn=DROP", list({release_of("1.0", "drop", true)})},
      {"/v1/firmwares/drop/elf", {{"body_file", elf}, {"drop", true}}},
      {"/v1/firmwares?sn=HUGE", list({release_of("1.0", "huge", true)})},
      {"/v1/firmwares/huge/elf", {{"body_file", elf}}},
      {"/v1/firmwares?sn=DE%20V", list({{{"version", "1.0"}, {"id", 7}, {"has_elf", true}},
                                        release_of("0.9", "old", true),
                                        release_of("1.0", "fw 1/x", true)})},
      {"/v1/firmwares/fw%201%2Fx/elf", {{"body_file", elf}}},
  };
  FirmwareApi api(script);
  struct Case {
    std::string type;
    std::string error;  // empty: success
    std::size_t cap = 64u << 20;
  };
  // A list whose data is an object counts as empty, while a body that is not JSON counts as a
  // network error, as do a dropped connection and a body above the cap. HUGE sets 100 bytes, which
  // its short list fits and the ELF does not.
  const std::vector<Case> cases = {
      {"EMPT", "no published firmware found for EMPT v1.0"},
      {"OBJE", "no published firmware found for OBJE v1.0"},
      {"NOEL", "firmware NOEL v1.0 does not have an ELF file"},
      {"MISS", "ELF not available for MISS v1.0 (HTTP 404)"},
      {"TEXT", "network error"},
      {"FAIL", "ELF download failed for firmware fw-9 (HTTP 500)"},
      {"DROP", "network error"},
      {"HUGE", "network error", 100},
      {"DE V", ""},
  };
  for (const auto& c : cases) {
    auto m = manager(api.base(), c.cap);
    auto path = m.get_elf(c.type, "1.0");
    if (c.error.empty()) {
      ASSERT_TRUE(path) << c.type << ": " << path.error().message();
      // Folder and file name keep the type as given, space included; escaping applies to the URL.
      EXPECT_EQ(*path, cache_ / c.type / ("zedere-" + c.type + "-v1.0.elf"));
      EXPECT_EQ(read_file(*path), read_file(elf));
      EXPECT_EQ(files(c.type).size(), 1u) << c.type;
    } else {
      ASSERT_FALSE(path) << c.type;
      EXPECT_EQ(path.error().message(), c.error) << c.type;
      // Nothing half-written stays behind, not even a hidden temporary file.
      EXPECT_TRUE(files(c.type).empty()) << c.type;
    }
  }
}

TEST_F(ElfManagerTest, DownloadsOnceThenServesTheCache) {
  nlohmann::json script = {
      {"/v1/firmwares?sn=DEV1", list({release_of("1.4.2", "fw-1", true)})},
      {"/v1/firmwares/fw-1/elf", {{"body_file", (kFixtures / "defmt_fixture.elf").string()}}},
  };
  FirmwareApi api(script);
  auto m = manager(api.base());
  kivo::log::ScopedCapture cap("info");
  auto first = m.get_elf("DEV1", "1.4.2");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, cache_ / "DEV1" / "zedere-DEV1-v1.4.2.elf");
  // One request for the list and one for the ELF.
  EXPECT_EQ(api.count(), 2);
  EXPECT_FALSE(cap.find("Downloading ELF for DEV1 v1.4.2...", "kivo_sdk::log::elf_manager").empty());
  EXPECT_FALSE(cap.find("ELF downloaded to " + first->string(), "kivo_sdk::log::elf_manager").empty());
  // A fresh manager on the same folder still adds no request, so a cached file is returned without
  // asking for the list again.
  auto second = manager(api.base()).get_elf("DEV1", "1.4.2");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(api.count(), 2);
}

TEST_F(ElfManagerTest, RefusesBeforeAnyRequest) {
  FirmwareApi api(nlohmann::json::object());
  // Type and version become parts of a path, so dot names, separators and control characters are
  // refused. The last version is built with an explicit length because its NUL would otherwise end
  // the string after "1".
  const std::vector<std::pair<std::string, std::string>> unsafe = {
      {"", "1.0"},   {".", "1.0"},    {"..", "1.0"},  {"a/b", "1.0"}, {"a\\b", "1.0"},
      {"DEV1", ""},  {"DEV1", ".."},  {"DEV1", "1/../../x"}, {"DEV1", "1\n2"},
      {"DEV1", std::string("1\0x", 3)},
  };
  for (const auto& [type, version] : unsafe) {
    auto path = manager(api.base()).get_elf(type, version);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().kind, ElfError::Kind::UnsafeName);
  }
  EXPECT_EQ(api.count(), 0);
  // is_empty() throws for a missing folder, so this also needs the cache folder itself to exist
  // after the refusals.
  EXPECT_TRUE(std::filesystem::is_empty(cache_));

  kivo::log::ScopedCapture cap("debug");
  // Plain HTTP to a host that is not loopback, a foreign scheme and credentials in the address are
  // each refused, with the same text as a failed connection.
  for (const char* base : {"http://192.0.2.1", "ftp://127.0.0.1", "http://user:pw@127.0.0.1"}) {
    auto path = manager(base).get_elf("DEV1", "1.0");
    ASSERT_FALSE(path) << base;
    EXPECT_EQ(path.error().message(), "network error") << base;
  }
  auto unset = manager("").get_elf("DEV1", "1.0");
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().kind, ElfError::Kind::NoAddress);
  EXPECT_FALSE(cap.find("not downloading ELF for DEV1 v1.0", "kivo_sdk::log::elf_manager").empty());
}

// Downloads cut by their process's end leave their temporary files; the next
// start removes those no live process holds, and what earlier versions left
// once it is older than any download may take. Everything else stays.
TEST_F(ElfManagerTest, TheNextStartRemovesWhatCutDownloadsLeft) {
  struct Entry {
    std::string name;
    bool old;
    bool removed;
  };
  // The first name, with 32 hex digits and .tmp, is removed although it is new, since no process
  // holds it. The six-character suffix is the earlier form and goes by age alone. A finished ELF,
  // a four-character suffix and a foreign prefix match neither form and stay, however old.
  const std::vector<Entry> entries = {
      {".zedere-DEV1-v1.0.elf.0123456789abcdef0123456789abcdef.tmp", false, true},
      {".zedere-DEV1-v1.0.elf.aB3xYz", true, true},
      {".zedere-DEV1-v1.0.elf.aB3xY9", false, false},  // an older version's, maybe still writing
      {"zedere-DEV1-v1.0.elf", true, false},
      {".zedere-DEV1-v1.0.elf.aB3x", true, false},
      {".notes.aB3xYz", true, false},
  };
  for (const auto& e : entries) {
    const auto path = cache_ / "DEV1" / e.name;
    kivo::testing::write_file(path, "part");
    if (e.old) {
      // Two minutes is past the 60 seconds that total_timeout_ms allows a download below, so these
      // files count as abandoned.
      std::filesystem::last_write_time(
          path, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(2));
    }
  }
  ElfManagerOptions options;
  options.cache_dir = cache_;
  options.total_timeout_ms = 60'000;
  // The constructor does the cleanup, so the files have to be in place before this line and no
  // further call is needed.
  ElfManager started(options);
  for (const auto& e : entries) {
    EXPECT_EQ(std::filesystem::exists(cache_ / "DEV1" / e.name), !e.removed) << e.name;
  }
}

TEST_F(ElfManagerTest, CancellationEndsAHeldRequest) {
  nlohmann::json held = list({});
  held["hold"] = true;
  nlohmann::json script = {{"/v1/firmwares?sn=HOLD", held}};
  FirmwareApi api(script);
  base::CancellationToken cancel;
  // A default expected holds a value, so the check below would fail if the worker had not stored
  // an error. The worker writes it and this thread reads it after join(), so no lock is needed.
  std::expected<std::filesystem::path, ElfError> result;
  std::thread worker([&] { result = manager(api.base()).get_elf("HOLD", "1.0", cancel); });
  cancel.cancel();
  // Joined before the server is released, so the cancellation alone must end the call; a request
  // that ignored it would hang here.
  worker.join();
  api.release();
  // Either cancelled in flight or before connecting: a network error either way.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "network error");
}

}  // namespace
}  // namespace kivo::sdk::log
