/*
 * Drives the upload loop on its own thread against a local HTTP server that answers from a
 * prepared list. Tests put files into a queue directory, start the loop, and wait until the
 * directory reaches the expected state. The loop's pauses are replaced by a recorder that notes
 * the requested length and sleeps for a millisecond, so back-off times of many minutes can be
 * checked quickly. The recorder is shared between the loop's thread and the test and is guarded by
 * a mutex.
 */
#include "base/async.hpp"
#include "sdk/telemetry/uploader.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <regex>

#include "base/log.hpp"
#include "base/time_text.hpp"
#include "base/runtime.hpp"
#include "base/testing/support.hpp"
#include "sdk/log/tests/http_fixture.hpp"
#include "sdk/telemetry/tests/telemetry_test_support.hpp"

namespace kivo::sdk::telemetry::queue {
namespace {

using namespace std::chrono;
using namespace kivo::sdk::telemetry::testing;
using kivo::testing::eventually;
using kivo::testing::HttpFixture;
using kivo::testing::TempDir;
using nlohmann::json;

// Distinctive enough that finding it in the captured log can only mean that the key itself was
// logged.
const std::string kKey = "phc_TestKey0123456789abcdefghijklmnopqrstuvwxyzABC";

/// The uploader's pauses, recorded; each really lasts a millisecond.
struct Waits {
  std::mutex mutex;
  std::vector<long> ms;

  // Returns a copy, so the caller can walk through it while the loop keeps adding pauses.
  std::vector<long> taken() {
    std::lock_guard lock(mutex);
    return ms;
  }
};

// Takes the shared pointer by value: the coroutine's frame then holds its own reference across the
// suspension, whatever happens to the lambda that called it.
asio::awaitable<void> record_and_pause(std::shared_ptr<Waits> waits, milliseconds d) {
  {
    // The inner scope releases the lock before co_await. Held across the suspension, it would
    // block a test thread calling taken() for the whole pause.
    std::lock_guard lock(waits->mutex);
    waits->ms.push_back(static_cast<long>(d.count()));
  }
  co_await base::sleep_for(milliseconds(1));
}

/// An uploader on its own thread against `host`.
class Uploader {
 public:
  Uploader(std::string key, std::string host, fs::path dir)
      : rt_(base::Runtime::single_thread("uploader-test")), waits_(std::make_shared<Waits>()) {
    // Must be computed before `key` is moved into the settings below.
    bool disabled = key.empty();
    // A local copy for the lambda to capture, so that the loop holds the recorder itself and not a
    // pointer to this object.
    auto waits = waits_;
    task_ = rt_->spawn(upload_loop(
        UploadSettings{std::move(key), std::move(host), disabled}, std::move(dir), UploadTimings{},
        [waits](milliseconds d) { return record_and_pause(waits, d); },
        [] { return system_clock::now(); }));
  }
  ~Uploader() {
    // Stops the loop and waits up to ten seconds for it to end. Tests declare the directory and
    // the server before the Uploader, so those are destroyed only after this has run.
    task_.abort();
    (void)task_.join(seconds(10));
  }
  Waits& waits() { return *waits_; }

 private:
  std::unique_ptr<base::Runtime> rt_;
  std::shared_ptr<Waits> waits_;
  base::TaskHandle task_;
};

HttpFixture batch_server(json replies) {
  return HttpFixture(KIVO_HTTP_FIXTURE, {{"/batch/", {{"replies", std::move(replies)}}}});
}

// `ms` becomes the file name, so 1000 gives "1000". Callers use values of equal width to keep text
// order and age order the same. A failed write is reported with EXPECT, as ASSERT cannot be used
// in a function that returns a value.
fs::path queue_file(const fs::path& dir, std::vector<CaptureEvent> events, int ms) {
  auto path = store::write_queue_file(dir, events, system_clock::time_point(milliseconds(ms)));
  EXPECT_TRUE(path);
  return path.value_or(fs::path());
}

// The keys of a JSON object as the fixture's object_pairs_hook read it.
std::vector<std::string> keys(const json& pairs) {
  std::vector<std::string> out;
  for (const auto& p : pairs) out.push_back(p[0]);
  return out;
}

// Returns a reference into `pairs`, which must therefore outlive the result. An absent key yields
// the text "missing", so a comparison fails with a readable message; the object is static to keep
// that reference valid.
const json& value_of(const json& pairs, const std::string& key) {
  for (const auto& p : pairs) {
    if (p[0] == key) return p[1];
  }
  static const json missing = "missing";
  return missing;
}

TEST(Uploader, BatchBodyKeysOrderAndValues) {
  TempDir dir;
  auto server = batch_server(json::array({json{{"status", 200}}}));
  // One hour ahead of the clock, to show that a timestamp in the future is sent as null, just like
  // the unreadable "yesterday".
  auto future = base::rfc3339_utc(system_clock::now() + hours(1));
  queue_file(dir.path(), {
      {"own", "id-1", R"({"a":1,"$lib":"mine"})", "2026-07-21T08:30:15.250+00:00"},
      {"array", "id-2", "[1,2]", future},
      {"empty", "id-3", "", "yesterday"},
      {"offset", "id-4", "{}", "2026-07-21T10:30:15.000001+02:00"},
  }, 1000);
  // Trailing slashes still give one "/" before "batch/".
  Uploader uploader(kKey, server.base() + "///", dir.path());
  ASSERT_TRUE(eventually([&] { return server.posts().size() == 1 && fs::is_empty(dir.path()); }));
  auto post = server.posts()[0];
  EXPECT_EQ(post["path"], "/batch/");
  EXPECT_EQ(post["content_type"], "application/json");
  const json& body = post["pairs"];
  EXPECT_EQ(keys(body), (std::vector<std::string>{"api_key", "historical_migration", "batch"}));
  EXPECT_EQ(value_of(body, "api_key"), kKey);
  EXPECT_EQ(value_of(body, "historical_migration"), false);
  const json& batch = value_of(body, "batch");
  ASSERT_EQ(batch.size(), 4u);
  const std::vector<std::string> lib_keys = {"$lib", "$lib_version", "$lib_version__major",
                                             "$lib_version__minor", "$lib_version__patch"};
  const std::regex v7("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  struct Expect {
    const char* event;
    const char* distinct_id;
    std::vector<std::string> property_keys;
    json timestamp;
  };
  // Properties that are not an object, or are empty, leave just the library's keys. In "own" the
  // event's "$lib" keeps its place and value, and the other library keys are appended after it.
  // Timestamps are converted to UTC and lose their offset: 10:30:15.000001+02:00 becomes
  // 08:30:15.000001.
  const Expect expected[] = {
      {"own", "id-1",
       {"a", "$lib", "$lib_version", "$lib_version__major", "$lib_version__minor",
        "$lib_version__patch"},
       "2026-07-21T08:30:15.250"},
      {"array", "id-2", lib_keys, nullptr},
      {"empty", "id-3", lib_keys, nullptr},
      {"offset", "id-4", lib_keys, "2026-07-21T08:30:15.000001"},
  };
  for (std::size_t i = 0; i < batch.size(); ++i) {
    SCOPED_TRACE(expected[i].event);
    const json& e = batch[i];
    EXPECT_EQ(keys(e), (std::vector<std::string>{"api_key", "uuid", "event", "$distinct_id",
                                                 "properties", "timestamp"}));
    EXPECT_EQ(value_of(e, "api_key"), kKey);
    EXPECT_TRUE(std::regex_match(value_of(e, "uuid").get<std::string>(), v7));
    EXPECT_EQ(value_of(e, "event"), expected[i].event);
    EXPECT_EQ(value_of(e, "$distinct_id"), expected[i].distinct_id);
    EXPECT_EQ(keys(value_of(e, "properties")), expected[i].property_keys);
    EXPECT_EQ(value_of(e, "timestamp"), expected[i].timestamp);
  }
  const json& own = value_of(batch[0], "properties");
  EXPECT_EQ(value_of(own, "a"), 1);
  EXPECT_EQ(value_of(own, "$lib"), "mine");  // the event's own value stays
  const json& lib = value_of(batch[1], "properties");
  EXPECT_EQ(value_of(lib, "$lib"), "kivo_sdk");
  EXPECT_EQ(value_of(lib, "$lib_version"), "2026.7.21");
  EXPECT_EQ(value_of(lib, "$lib_version__major"), 2026);
  EXPECT_EQ(value_of(lib, "$lib_version__minor"), 7);
  EXPECT_EQ(value_of(lib, "$lib_version__patch"), 21);
  // A re-sent file gets new UUIDs.
  EXPECT_NE(batch_body(kKey, numbered_events(1), system_clock::now()),
            batch_body(kKey, numbered_events(1), system_clock::now()));
}

TEST(Uploader, FailuresKeepTheFileAndBackOffUntilAPassSendsAll) {
  TempDir dir;
  // Ten failed sends of the oldest file: a server error, rate limiting, a
  // hang-up, then more errors; then the service answers again.
  json replies = json::array({{{"status", 500}}, {{"status", 429}}, {{"close", true}}});
  for (int i = 0; i < 7; ++i) replies.push_back({{"status", 503}});
  replies.push_back({{"status", 200}});  // f1
  replies.push_back({{"status", 202}});  // f3
  replies.push_back({{"status", 500}});  // f4, first try
  replies.push_back({{"status", 204}});
  auto server = batch_server(replies);
  queue_file(dir.path(), {{"f1", "", "", ""}}, 1000);
  std::mt19937 rng(3);
  std::string junk(200, '\0');
  for (auto& c : junk) c = static_cast<char>(rng());
  // Random bytes named so that the file lies between f1 and f3. It must be dropped without a
  // request and without stopping f3 behind it.
  write_bytes(dir.path() / "2000", junk);
  queue_file(dir.path(), {{"f3", "", "", ""}}, 3000);

  kivo::log::ScopedCapture cap("trace");
  Uploader uploader(kKey, server.base(), dir.path());
  ASSERT_TRUE(eventually([&] { return fs::is_empty(dir.path()); }));
  // Pauses after a pass: the interval, then after each failed pass the
  // back-off, doubling up to ten minutes, without the interval in between.
  const std::vector<long> series = {2000,   5000,   10000,  20000,  40000, 80000,
                                    160000, 320000, 600000, 600000, 600000};
  auto waits = uploader.waits().taken();
  // At least, not exactly: the loop keeps running and may have added more intervals by the time
  // the list is read.
  ASSERT_GE(waits.size(), series.size());
  EXPECT_EQ(std::vector<long>(waits.begin(), waits.begin() + static_cast<long>(series.size())),
            series);

  // After the pass that sent everything the wait starts over at 5 s.
  const auto before = uploader.waits().taken().size();
  queue_file(dir.path(), {{"f4", "", "", ""}}, 4000);
  ASSERT_TRUE(eventually([&] { return fs::is_empty(dir.path()); }));
  waits = uploader.waits().taken();
  std::vector<long> after(waits.begin() + static_cast<long>(before), waits.end());
  // Removes the ordinary intervals, whose number depends on timing. The first pause left is the
  // back-off after f4's failure: 5000 and not 600000, so the success in between has reset it.
  after.erase(std::remove(after.begin(), after.end(), 2000), after.end());
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.front(), 5000);

  // Oldest first; the files behind a failing one wait; undecodable ones go.
  std::vector<std::string> sent;
  for (const auto& p : server.posts()) {
    sent.push_back(value_of(value_of(p["pairs"], "batch")[0], "event"));
  }
  // Ten failures and one success give eleven sends of f1; the request that was hung up on counts
  // too. f4 appears twice because its first try got a 500.
  std::vector<std::string> expected(11, "f1");
  expected.insert(expected.end(), {"f3", "f4", "f4"});
  EXPECT_EQ(sent, expected);
  EXPECT_FALSE(cap.find("Telemetry: failed to send batch: HTTP status 500").empty());
  EXPECT_FALSE(cap.find("Telemetry: failed to send batch: HTTP status 429").empty());
  EXPECT_FALSE(cap.find("Telemetry: failed to send batch: request failed: ").empty());
  // Exactly one message, since the file is removed after the first failed read and not tried again
  // in a later pass.
  EXPECT_EQ(cap.find("Telemetry: failed to read queue file " + (dir.path() / "2000").string() +
                         ": invalid gzip data",
                     "kivo_sdk::telemetry::queue")
                .size(),
            1u);
  // The project key goes to the service only, never into a log line.
  EXPECT_TRUE(cap.find(kKey).empty());
}

TEST(Uploader, WithoutAKeyOrAUsableAddressNothingIsSent) {
  struct Case {
    const char* name;
    std::string key;
    std::string host;  // "server": the loopback server
    const char* warning;
  };
  // An empty key turns sending off without a warning, whereas an address from which no client can
  // be built warns and then disables upload.
  const Case cases[] = {
      {"empty key", "", "server", nullptr},
      {"plain http to a remote host", kKey, "http://192.0.2.1",
       "Telemetry: failed to build PostHog client: "},
      {"no address", kKey, "", "Telemetry: failed to build PostHog client: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto server = batch_server(json::array({json{{"status", 200}}}));
    // 12 MiB of queue: trimmed to the limit, never sent.
    for (int i = 0; i < 12; ++i) {
      auto path = dir.path() / fmt::format("{}", 1000 + i);
      write_bytes(path, "");
      fs::resize_file(path, 1 << 20);
    }
    // The small file tips the balance. Without 1000 and 1001 the rest is 10 MiB plus a few bytes,
    // still over the limit, so 1002 goes as well. Nine large files and this one make the ten
    // expected below.
    queue_file(dir.path(), numbered_events(1), 2000);
    kivo::log::ScopedCapture cap("trace");
    Uploader uploader(c.key, c.host == "server" ? server.base() : c.host, dir.path());
    ASSERT_TRUE(eventually([&] { return names_in(dir.path()).size() == 10; }));
    // Waits for several passes, so that a count of zero requests means the loop had the chance to
    // send and did not.
    ASSERT_TRUE(eventually([&] { return uploader.waits().taken().size() >= 3; }));
    EXPECT_EQ(server.count(), 0);
    if (c.warning) {
      auto warned = cap.find(c.warning, "kivo_sdk::telemetry::queue");
      // One warning after three or more pauses shows that the client is not built again on each
      // pass.
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_TRUE(warned[0].message.ends_with(", disabling upload"));
      EXPECT_EQ(warned[0].level, kivo::log::Level::Warn);
    }
    EXPECT_TRUE(cap.find(kKey).empty());
    // With upload disabled there is no failed pass, so the loop stays at its normal interval and
    // does not back off.
    for (long w : uploader.waits().taken()) EXPECT_EQ(w, 2000);
  }
}

}  // namespace
}  // namespace kivo::sdk::telemetry::queue
