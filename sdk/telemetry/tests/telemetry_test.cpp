/*
 * Runs whole Telemetry objects against a temporary home, a made-up environment and made-up host
 * files, then looks at the handle, the queue files, the log and a local HTTP server. An event goes
 * from capture to a queue file, normally through a worker thread, and from there to the server.
 * Captures count only once start or init has run; init also records a first event of its own.
 * Tests that inspect the queue leave the project key empty, so that no upload removes the files
 * they want to read.
 */
#include "sdk/telemetry/telemetry.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "base/log.hpp"
#include "base/time_text.hpp"
#include "base/testing/support.hpp"
#include "sdk/log/tests/http_fixture.hpp"
#include "sdk/telemetry/identity.hpp"
#include "sdk/telemetry/tests/telemetry_test_support.hpp"

namespace kivo::sdk::telemetry {
namespace {

using namespace std::chrono;
using namespace kivo::sdk::telemetry::testing;
using kivo::testing::eventually;
using kivo::testing::TempDir;
using nlohmann::json;

// The third group must start with 4, the version, and the fourth with 8, 9, a or b, the variant
// bits.
const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

using kivo::testing::read_file;

// The closure owns the map, so the result can outlive the caller's variables. A name that is not
// in the map gives nullopt, while a variable set to "" gives an empty string; the locale cases
// depend on that difference.
Environment env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

/// Options for a test: its own home, environment and host files, short pauses.
TelemetryOptions options_for(fs::path home, std::map<std::string, std::string> vars = {}) {
  // The host files point to names that do not exist, so the machine running the test cannot leak
  // its own version or time zone into the results. The 20 ms pauses keep the waiting tests quick.
  TelemetryOptions o;
  o.home_dir = [home] { return home; };
  o.env = env_of(std::move(vars));
  o.host_files.os_release = {home / "missing-os-release"};
  o.host_files.localtime = home / "missing-localtime";
  o.host_files.timezone = home / "missing-timezone";
  o.flush_interval = milliseconds(20);
  o.upload.interval = milliseconds(20);
  return o;
}

TelemetryConfig config(std::string key = "", std::string host = "") {
  TelemetryConfig c;
  c.api_key = std::move(key);
  c.host = std::move(host);
  return c;
}

/// Threads of this process named like the worker (Linux keeps 15 bytes).
int worker_threads() {
  int n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    auto name = read_file(task.path() / "comm");
    if (name == "telemetry-worke\n") ++n;
  }
  return n;
}

fs::path sdk_queue(const fs::path& home) { return home / ".kivo" / "telemetry" / "sdk" / "queue"; }

TEST(TelemetryStart, IdentityFile) {
  struct Case {
    const char* name;
    std::optional<std::string> file_before;
    std::optional<std::string> configured;
    std::string identity;  // "uuid": a fresh version-4 UUID
    std::optional<std::string> file_after;  // "uuid": the identity; nullopt: no file
  };
  // An identity that is blank after trimming counts as absent, both in the file and in the
  // configuration. Trimming applies to the value in use and not to the stored text: "  abc \n"
  // yields "abc" while the file keeps its spaces. A configured identity is used without being
  // stored.
  const Case cases[] = {
      {"first start", std::nullopt, std::nullopt, "uuid", "uuid"},
      {"stored text is trimmed, file left as is", "  abc \n", std::nullopt, "abc", "  abc \n"},
      {"blank file is replaced", " \t\n ", std::nullopt, "uuid", "uuid"},
      {"blank configured identity is ignored", std::nullopt, "   ", "uuid", "uuid"},
      {"configured identity wins, no file", std::nullopt, " u-1 ", "u-1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    auto file = identity_file(home.path());
    if (c.file_before) {
      fs::create_directories(file.parent_path());
      write_bytes(file, *c.file_before);
    }
    auto cfg = config();
    cfg.distinct_id = c.configured;
    Telemetry t(options_for(home.path()));
    // Uses start and not init, because init queues an event and would create the telemetry
    // directory that the last case expects to be absent.
    t.start(cfg);
    ASSERT_NE(t.handle(), nullptr);
    std::string id = t.handle()->distinct_id;
    if (c.identity == "uuid") {
      EXPECT_TRUE(std::regex_match(id, kUuidV4)) << id;
    } else {
      EXPECT_EQ(id, c.identity);
    }
    if (!c.file_after) {
      EXPECT_FALSE(fs::exists(home.path() / ".kivo" / "telemetry")) << "nothing written";
    } else {
      // Exactly the text, no line end.
      EXPECT_EQ(read_file(file), *c.file_after == "uuid" ? id : *c.file_after);
    }
    // Comparing an empty optional with "uuid" is simply false, so the case without a file skips
    // this part.
    if (c.file_after == "uuid") {
      // The next process reads the same identity back.
      Telemetry next(options_for(home.path()));
      // The second object starts while the first is still alive. The identity is shared through
      // the file, but the session id is made anew for each start.
      next.start(config());
      EXPECT_EQ(next.handle()->distinct_id, id);
      EXPECT_NE(next.handle()->session_id, t.handle()->session_id);
      EXPECT_TRUE(std::regex_match(next.handle()->session_id, kUuidV4));
    }
  }
}

TEST(TelemetryStart, WhereTheQueueLives) {
  TempDir home;
  TempDir tmp;
  kivo::log::ScopedCapture cap("trace");
  struct Case {
    const char* name;
    fs::path home;
    std::string source;
    fs::path queue;
    const char* warning;
  };
  // Source names are case-sensitive: "Pravel" gets a warning and falls back to "sdk", while
  // "pravel" has its own directory. An empty home path stands for an unavailable home and moves
  // the queue below TMPDIR, which is read from the injected environment.
  const Case cases[] = {
      {"sdk", home.path(), "sdk", sdk_queue(home.path()), nullptr},
      {"pravel", home.path(), "pravel", home.path() / ".kivo/telemetry/pravel/queue", nullptr},
      {"Pravel is not a source", home.path(), "Pravel", sdk_queue(home.path()),
       "Telemetry: invalid source Pravel, falling back to \"sdk\""},
      {"no home", fs::path(), "sdk", tmp.path() / "kivo-telemetry/sdk/queue",
       "Telemetry: HOME unavailable, using fallback: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture is shared by the cases, so it is emptied first; otherwise the count of exactly
    // one warning would include earlier starts.
    cap.clear();
    auto cfg = config();
    cfg.source = c.source;
    Telemetry t(options_for(c.home, {{"TMPDIR", tmp.path().string()}}));
    t.start(cfg);
    EXPECT_EQ(t.handle()->queue_dir, c.queue);
    if (c.warning) {
      auto warned = cap.find(c.warning);
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_EQ(warned[0].level, kivo::log::Level::Warn);
    }
    // The logged source is the one really in use after any fallback. It is taken from the
    // directory above "queue", so the rejected name gives "sdk" here.
    EXPECT_FALSE(cap.find("Telemetry init: source=" + std::string(c.queue.parent_path().filename()) +
                          ", env=production", "kivo_sdk::telemetry")
                     .empty());
  }
  // Without a home nothing is stored: a new identity every start.
  Telemetry a(options_for({}, {{"TMPDIR", tmp.path().string()}}));
  Telemetry b(options_for({}, {{"TMPDIR", tmp.path().string()}}));
  a.start(config());
  b.start(config());
  EXPECT_NE(a.handle()->distinct_id, b.handle()->distinct_id);
}

TEST(TelemetryStart, AnEmptyKeyStillStartsTheWorker) {
  TempDir home;
  // Counted before the object exists, so threads left by other tests do not disturb the
  // comparison.
  const int before = worker_threads();
  {
    Telemetry t(options_for(home.path()));
    t.start(config());
    ASSERT_TRUE(t.handle()->sender.has_value());
    EXPECT_EQ(worker_threads(), before + 1);
    // A second start does nothing.
    auto* first = t.handle();
    t.start(config("other"));
    EXPECT_EQ(t.handle(), first);
  }
  // Read once, without waiting, after the inner scope has destroyed the object: the destructor
  // must not return before the worker has ended.
  EXPECT_EQ(worker_threads(), before);
}

TEST(TelemetryProperties, HostFacts) {
  TempDir dir;
  auto release = [&](const std::string& name, const std::string& text) {
    write_bytes(dir.path() / name, text);
    return dir.path() / name;
  };
  struct OsCase {
    std::string text;
    std::string version;
  };
  // Up to three numeric parts are parsed and filled up with zeros, so "12" gives 12.0.0 and
  // "22.04" gives 22.4.0 with its leading zero lost. Four parts or a suffix such as "-beta" pass
  // through as text. Without VERSION_ID, BUILD_ID decides: "rolling" gives the bare label and
  // another value is added in parentheses. With neither, the result is "Unknown".
  const OsCase os_cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", "12.0.0"},
      {"VERSION_ID=22.04\n", "22.4.0"},
      {"VERSION_ID='3.19.1'\n", "3.19.1"},
      {"VERSION_ID=\"2024.1.3.7\"\n", "2024.1.3.7"},
      {"VERSION_ID=\"10-beta\"\n", "10-beta"},
      {"NAME=Arch\nBUILD_ID=rolling\n", "Rolling Release"},
      {"NAME=Thing\nBUILD_ID=20240105\n", "Rolling Release (20240105)"},
      {"NAME=\"Debian GNU/Linux\"\nVERSION_CODENAME=trixie\n", "Unknown"},
  };
  for (const auto& c : os_cases) {
    HostFiles files;
    // The first path does not exist, so each case also shows that the search moves on to the next
    // file in the list.
    files.os_release = {dir.path() / "missing", release("os-release", c.text)};
    EXPECT_EQ(os_version(files), c.version) << c.text;
  }
  HostFiles none;
  none.os_release = {dir.path() / "missing"};
  EXPECT_EQ(os_version(none), "Unknown");

  struct LocaleCase {
    std::map<std::string, std::string> vars;
    std::string locale;
  };
  // Variables set to an empty string are skipped. LANGUAGE may hold a list, of which the first
  // entry counts, and both LANGUAGE and LC_ALL win over LANG. The encoding after "." and the
  // modifier after "@" are cut off, and "_" becomes "-".
  const LocaleCase locale_cases[] = {
      {{{"LC_ALL", ""}, {"LANG", "en_US.UTF-8"}}, "en-US"},
      {{{"LANGUAGE", "fr_FR:en_US"}, {"LANG", "de_DE.UTF-8"}}, "fr-FR"},
      {{{"LANGUAGE", ""}, {"LC_MESSAGES", "sr_RS@latin"}}, "sr-RS"},
      {{{"LC_ALL", "pt_BR.UTF-8"}, {"LANG", "en_US.UTF-8"}}, "pt-BR"},
      {{}, ""},
  };
  for (const auto& c : locale_cases) EXPECT_EQ(locale_name(env_of(c.vars)), c.locale);

  HostFiles zone;
  zone.localtime = dir.path() / "localtime";
  zone.timezone = dir.path() / "timezone";
  // The three checks build on each other: neither source, then the text file alone with its
  // newline trimmed, then both. In the last one the link wins, and the zone is the part of its
  // target after "zoneinfo/".
  EXPECT_EQ(timezone_name(zone), "");
  write_bytes(zone.timezone, "Asia/Tokyo\n");
  EXPECT_EQ(timezone_name(zone), "Asia/Tokyo");
  fs::create_symlink("/usr/share/zoneinfo/Europe/Berlin", zone.localtime);
  EXPECT_EQ(timezone_name(zone), "Europe/Berlin");
}

TEST(TelemetryCapture, EventsAndTheirProperties) {
  TempDir home;
  auto options = options_for(home.path(), {{"LANG", "en_US.UTF-8"}});
  write_bytes(home.path() / "os-release", "VERSION_ID=\"12\"\n");
  options.host_files.os_release = {home.path() / "os-release"};
  Telemetry t(options);
  // Before start-up: dropped.
  t.capture("early", json::object());
  t.init(config());
  t.capture("own.platform", {{"platform", "other"}, {"n", 5}});
  t.capture("array", json::array({1, 2}));
  t.capture("bad.text", {{"name", "\xC3\x28"}});
  t.capture("ordered", {{"z", 1}, {"a", 2}});
  // Five events: the one init records and the four captured after it. The early one would make
  // six.
  ASSERT_TRUE(eventually([&] { return queued_events(sdk_queue(home.path())).size() == 5; }));
  auto events = queued_events(sdk_queue(home.path()));
  const auto* h = t.handle();
  // Kept in a json object that sorts its keys, which is harmless here because the comparison below
  // ignores order.
  const json common = {{"env", "production"}, {"app_version", "2026.7.21"}, {"platform", "linux"},
                       {"session_id", h->session_id}};
  struct Expect {
    const char* event;
    json properties;  // null: empty text
  };
  json init_props = common;
  init_props.update(json{{"os_version", "12.0.0"}, {"arch", "x86_64"}, {"locale", "en-US"},
                         {"timezone", ""}});
  json own = common;
  own.update(json{{"platform", "other"}, {"n", 5}});
  json ordered = common;
  ordered.update(json{{"z", 1}, {"a", 2}});
  // An event's own "platform" wins over the common one. Properties that are not an object are
  // dropped, leaving only the common ones. Text that is not UTF-8 cannot be written as JSON, so
  // the event is kept with empty properties.
  const Expect expected[] = {
      {"sdk.init", init_props},
      {"own.platform", own},
      {"array", common},
      {"bad.text", nullptr},
      {"ordered", ordered},
  };
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(expected[i].event);
    EXPECT_EQ(events[i].event, expected[i].event);
    EXPECT_EQ(events[i].distinct_id, h->distinct_id);
    if (expected[i].properties.is_null()) {
      EXPECT_EQ(events[i].properties, "");
    } else {
      EXPECT_EQ(json::parse(events[i].properties), expected[i].properties);
    }
    auto at = base::parse_rfc3339(events[i].timestamp);
    ASSERT_TRUE(at) << events[i].timestamp;
    EXPECT_TRUE(events[i].timestamp.ends_with("+00:00"));
    EXPECT_LT(system_clock::now() - *at, minutes(1));
  }
  // The caller's properties keep their order; the common ones follow.
  EXPECT_TRUE(events[4].properties.starts_with(R"({"z":1,"a":2,"env":)")) << events[4].properties;
}

TEST(TelemetryStart, AWorkerThatNeverReportsReadyLeavesCapturesSynchronous) {
  TempDir home;
  auto options = options_for(home.path());
  std::promise<void> release;
  auto released = release.get_future().share();
  // Holds the worker before it can report ready. The hook has its own copy of the shared future,
  // so it can wait on it from the worker thread.
  options.before_ready = [released] { released.wait(); };
  options.ready_timeout = milliseconds(50);
  Telemetry t(options);
  t.start(config());
  EXPECT_FALSE(t.handle()->sender.has_value());
  t.capture("now", json::object());
  // Written by this thread before capture returned.
  EXPECT_EQ(queued_events(sdk_queue(home.path())).size(), 1u);
  // Must come before the end of the scope, where `t` is destroyed while its worker would still be
  // blocked in the hook.
  release.set_value();
}

TEST(TelemetryStart, OptedOutRecordsNothingAndStartsNothing) {
  TempDir home;
  const int before = worker_threads();
  auto cfg = config();
  cfg.opted_out = true;
  Telemetry t(options_for(home.path()));
  t.init(cfg);
  t.capture("sdk.device.connected", {{"device_type", 3}});
  // A handle exists even when opted out; the recording flag is what tells the two states apart.
  ASSERT_NE(t.handle(), nullptr);
  EXPECT_FALSE(t.handle()->recording);
  EXPECT_FALSE(t.handle()->sender.has_value());
  EXPECT_EQ(worker_threads(), before);
  EXPECT_TRUE(fs::is_empty(home.path()));
}

TEST(TelemetryUpload, ACapturedEventReachesTheServiceAndLeavesTheQueue) {
  TempDir home;
  kivo::testing::HttpFixture server(KIVO_HTTP_FIXTURE, {{"/batch/", {{"status", 200}}}});
  kivo::log::ScopedCapture cap("trace");
  const std::string key = "phc_FlowKey0123456789abcdefghijklmnopqrstuvwxyzAB";
  Telemetry t(options_for(home.path()));
  t.init(config(key, server.base()));
  t.capture("sdk.device.connected", {{"device_type", 3}, {"handedness", "left"}});
  // First a request must have arrived, then the queue must drain, since a file is removed only
  // after the service has accepted it.
  ASSERT_TRUE(eventually([&] { return server.posts().size() >= 1; }));
  ASSERT_TRUE(eventually([&] { return queued_events(sdk_queue(home.path())).empty(); }));
  std::vector<std::string> sent;
  // The two events may arrive in one request or in two, depending on when the worker flushes, so
  // the names are gathered over all posts. The fixture delivers JSON objects as lists of [key,
  // value] pairs, hence the indexes 0 and 1.
  for (const auto& post : server.posts()) {
    for (const auto& pair : post["pairs"]) {
      if (pair[0] != "batch") continue;
      for (const auto& e : pair[1]) {
        for (const auto& field : e) {
          if (field[0] == "event") sent.push_back(field[1]);
        }
      }
    }
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"sdk.init", "sdk.device.connected"}));
  EXPECT_TRUE(cap.find(key).empty());
}

}  // namespace
}  // namespace kivo::sdk::telemetry
