/*
 * Checks the logger from two sides. Filters, line format, level words and the clean-up of old
 * files are tested by direct calls, while the tests that install the logger do so in a child
 * process started from KIVO_SDK_LOG_TOOL, so that each run begins uninstalled. The fixture gives
 * each test its own home directory, which the child receives as HOME. The tests then read the
 * child's captured output streams and the log file it left under .kivo/logs. Line counts are
 * compared exactly, so a doubled line fails just as a lost one does.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "sdk/log/sdk_logger.hpp"

extern char** environ;

namespace kivo::sdk::log {
namespace {

namespace fs = std::filesystem;

TEST(SdkLogFilter, DefaultFilters) {
  // The three zenoh crates get the stricter of warn and the requested level: trace, debug and info
  // all give warn, error gives error, off gives off. The last three rules stay the same for each
  // level.
  const std::pair<Level, const char*> cases[] = {
      {Level::Info,
       "info,zenoh=warn,zenoh_transport=warn,zenoh_link=warn,uhlc=off,"
       "zenoh::net::routing::dispatcher::pubsub=off,zenoh::net::runtime::orchestrator=error"},
      {Level::Debug,
       "debug,zenoh=warn,zenoh_transport=warn,zenoh_link=warn,uhlc=off,"
       "zenoh::net::routing::dispatcher::pubsub=off,zenoh::net::runtime::orchestrator=error"},
      {Level::Off,
       "off,zenoh=off,zenoh_transport=off,zenoh_link=off,uhlc=off,"
       "zenoh::net::routing::dispatcher::pubsub=off,zenoh::net::runtime::orchestrator=error"},
      {Level::Error,
       "error,zenoh=error,zenoh_transport=error,zenoh_link=error,uhlc=off,"
       "zenoh::net::routing::dispatcher::pubsub=off,zenoh::net::runtime::orchestrator=error"},
      {Level::Warn,
       "warn,zenoh=warn,zenoh_transport=warn,zenoh_link=warn,uhlc=off,"
       "zenoh::net::routing::dispatcher::pubsub=off,zenoh::net::runtime::orchestrator=error"},
      {Level::Trace,
       "trace,zenoh=warn,zenoh_transport=warn,zenoh_link=warn,uhlc=off,"
       "zenoh::net::routing::dispatcher::pubsub=off,zenoh::net::runtime::orchestrator=error"},
  };
  for (auto [level, text] : cases) EXPECT_EQ(sdk_log_filter(level), text);

  struct Pass {
    const char* filter;
    const char* target;
    Level level;
    bool passes;
  };
  // The first row needs the rule for zenoh_transport to win over zenoh, so even an error is
  // dropped. In the second, zenoh=warn beats the bare info; in the third no rule names the target,
  // so the bare info decides.
  const Pass passes[] = {
      {"zenoh=warn,zenoh_transport=off", "zenoh_transport::x", Level::Error, false},
      {"info,zenoh=warn", "zenoh::net::x", Level::Info, false},
      {"info,zenoh=warn", "kivo_sdk::device", Level::Info, true},
      {"off,zenoh::net::runtime::orchestrator=error", "zenoh::net::runtime::orchestrator",
       Level::Error, true},
      {"trace", "uhlc", Level::Trace, true},
  };
  for (auto& p : passes) {
    EXPECT_EQ(kivo::log::Filter::parse(p.filter).allows(p.target, p.level), p.passes)
        << p.filter << " " << p.target;
  }
  // The off filter still carries orchestrator=error, so its highest level is Error. A maximum of
  // Off would cut those errors before the rules were asked.
  EXPECT_EQ(kivo::log::Filter::parse(sdk_log_filter(Level::Off)).max_level(), Level::Error);
}

TEST(SdkLogLine, Format) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 2026-07-21T08:30:15Z
  std::time_t t = 1784622615;
  // INFO is padded to the five characters of ERROR, hence the two spaces before kivo_sdk here and
  // the single one below.
  EXPECT_EQ(format_sdk_log_line(Level::Info, "hi", t), "[2026-07-21T08:30:15 INFO  kivo_sdk] hi\n");
  EXPECT_EQ(format_sdk_log_line(Level::Error, "x", t), "[2026-07-21T08:30:15 ERROR kivo_sdk] x\n");
}

TEST(SdkLogLevel, Words) {
  // The word is not trimmed, and the message quotes it with its leading space. Case is ignored, as
  // the accepted words below show, and nullopt means accepted.
  EXPECT_EQ(set_log_level(" info"),
            "Invalid log level: ' info'. Allowed: trace, debug, info, warn, error, off");
  EXPECT_EQ(set_log_level("loud"),
            "Invalid log level: 'loud'. Allowed: trace, debug, info, warn, error, off");
  EXPECT_EQ(set_log_level("WaRnInG"), std::nullopt);
  EXPECT_EQ(set_log_level("Info"), std::nullopt);
}

// The status is the raw value from waitpid, so 0 means a normal exit with code 0; a signal or
// another exit code gives something else.
struct ToolRun {
  int status;
  std::string out, err;
};

class SdkLogProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes running at the same time out of each
    // other's directories.
    home_ = fs::temp_directory_path() /
            ("kivo_sdklog_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier process may have had the same id and left files behind.
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  void TearDown() override {
    std::error_code ec;
    // Access comes back first so that the removal can go through. The error code keeps this from
    // throwing in tests that never created .kivo.
    fs::permissions(home_ / ".kivo", fs::perms::owner_all, ec);
    fs::remove_all(home_);
  }

  // Runs the tool to its end and returns its status and both streams. The child sees only the
  // environment built here, so a KIVO_LOG set for the test process does not reach it unless the
  // test passes it in env_extra.
  ToolRun run(std::vector<std::string> args, std::vector<std::string> env_extra = {}) {
    auto out_path = home_ / "out.txt", err_path = home_ / "err.txt";
    std::vector<std::string> env = {"HOME=" + home_.string(), "TZ=UTC",
                                    "PATH=/usr/bin:/bin"};
    // The list must be complete before envp takes pointers into its strings, because growing the
    // vector could move them.
    for (auto& e : env_extra) env.push_back(e);
    std::vector<char*> argv = {const_cast<char*>(KIVO_SDK_LOG_TOOL)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Descriptors 1 and 2 go to files instead of pipes, so a child with much output cannot block
    // on a full pipe while the parent waits. O_TRUNC drops the output of an earlier run in the
    // same test.
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    EXPECT_EQ(posix_spawn(&pid, KIVO_SDK_LOG_TOOL, &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    // The files are read only after the child has ended, when its output is complete.
    waitpid(pid, &status, 0);
    return {status, slurp(out_path), slurp(err_path)};
  }
  // A file that cannot be opened gives an empty string.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Returns the first sdk_ file in directory order, which is unspecified, so a test should leave
  // just one. An empty path means none was found; a missing logs directory throws.
  fs::path log_file() {
    for (auto& e : fs::directory_iterator(home_ / ".kivo" / "logs")) {
      if (e.path().filename().string().starts_with("sdk_")) return e.path();
    }
    return {};
  }
  static int count(const std::string& hay, const std::string& needle) {
    int n = 0;
    // Searching on from pos + 1 also counts overlapping matches: "aa" occurs twice in "aaa".
    for (auto pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) ++n;
    return n;
  }
  fs::path home_;
};

TEST_F(SdkLogProcess, InstallsOnceAndWritesBothOutputs) {
  // The second init must change nothing: the file announcement below is expected once, not twice.
  // The debug message falls below the default info level.
  auto r = run({"init", "init", "log|info|kivo_sdk::x|hello", "log|debug|kivo_sdk::x|quiet"});
  ASSERT_EQ(r.status, 0);
  auto file = log_file();
  ASSERT_FALSE(file.empty());
  EXPECT_TRUE(std::regex_match(file.filename().string(), std::regex(R"(sdk_\d{4}-\d\d-\d\d\.log)")));
  auto text = slurp(file);
  EXPECT_EQ(count(r.err, "SDK log file: " + file.string()), 1);
  EXPECT_EQ(count(text, "SDK log file: " + file.string()), 1);
  EXPECT_EQ(count(text, " INFO  kivo_sdk] hello\n"), 1);
  EXPECT_EQ(count(text, "quiet"), 0);
}

TEST_F(SdkLogProcess, LevelsBeforeAndAfterInstallation) {
  // "WARNING" accepted, " info" refused; trace after installing at info adds
  // no debug line.
  auto r = run({"set:WARNING", "set: info", "init", "log|info|kivo_sdk::x|no", "log|warn|kivo_sdk::x|yes"});
  // Comparing the whole of stdout also shows that set:WARNING printed nothing.
  EXPECT_EQ(r.out, "Invalid log level: ' info'. Allowed: trace, debug, info, warn, error, off\n");
  auto text = slurp(log_file());
  EXPECT_EQ(count(text, "yes"), 1);
  EXPECT_EQ(count(text, "] no"), 0);
  // The file name holds only the date, so without this the second run's checks could read lines of
  // the first.
  fs::remove_all(home_ / ".kivo");
  // A stricter level still takes hold after init: inf would pass at info, but set:warn drops it.
  run({"init", "set:trace", "log|debug|kivo_sdk::x|dbg", "set:warn", "log|info|kivo_sdk::x|inf"});
  text = slurp(log_file());
  EXPECT_EQ(count(text, "dbg"), 0);
  EXPECT_EQ(count(text, "inf"), 0);
}

TEST_F(SdkLogProcess, FilterVariableReplacesFilter) {
  // The default filter turns this target off at each level, so even a trace line getting through
  // shows that the variable replaced the filter rather than adding to it.
  run({"init", "log|trace|zenoh::net::routing::dispatcher::pubsub|deep"}, {"KIVO_LOG=trace"});
  EXPECT_EQ(count(slurp(log_file()), "deep"), 1);
}

TEST_F(SdkLogProcess, DropRuleOnlyWithDefaultFilter) {
  const std::string msg = "log|warn|zenoh_transport::unicast::establishment::open|"
                          "Received a close message (reason INVALID) in response to an OpenSyn on tcp/10.0.0.1:9000";
  // Both messages have the same target and level, and the default filter lets warn through there.
  // Only the text can decide that the first is dropped, and the port numbers tell the two apart in
  // the file.
  run({"init", msg, "log|warn|zenoh_transport::unicast::establishment::open|Received a close message "
                    "in response to an OpenSyn on tcp/10.0.0.1:7447"});
  auto text = slurp(log_file());
  EXPECT_EQ(count(text, ":9000"), 0);
  EXPECT_EQ(count(text, ":7447"), 1);
}

TEST_F(SdkLogProcess, UnwritableDirectory) {
  fs::create_directories(home_ / ".kivo" / "logs");
  // Read and execute without write: the directory can be entered and listed, but no file can be
  // created in it.
  fs::permissions(home_ / ".kivo" / "logs", fs::perms::owner_read | fs::perms::owner_exec);
  if (::geteuid() == 0) {
    // root ignores permission bits: use a file where the directory should be.
    fs::permissions(home_ / ".kivo" / "logs", fs::perms::owner_all);
    fs::remove_all(home_ / ".kivo" / "logs");
    std::ofstream(home_ / ".kivo" / "logs") << "x";
  }
  auto r = run({"init", "log|info|kivo_sdk::x|still"});
  EXPECT_EQ(count(r.err, "Failed to open SDK log file "), 1);
  EXPECT_EQ(count(r.err, "still"), 1);
  // The failure line has a space after "file" where this text has a colon, so it does not count as
  // a match.
  EXPECT_EQ(count(r.err, "SDK log file: "), 0);
}

TEST_F(SdkLogProcess, EightThreadsLeaveWholeLines) {
  // Eight threads of 300 lines make the 2400 expected below.
  run({"init", "threads:8:300"});
  std::ifstream in(log_file());
  std::regex line(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d (INFO |WARN |ERROR|DEBUG|TRACE) kivo_sdk\] .*)");
  int n = 0;
  for (std::string l; std::getline(in, l);) {
    // A torn piece without its own prefix fails here. Two lines run together could still match
    // through the trailing .*, but they would count once and leave n below 2400.
    ASSERT_TRUE(std::regex_match(l, line)) << l;
    // Skips lines that are not from the threads, such as the one announcing the file.
    if (l.find("thread ") != std::string::npos) ++n;
  }
  EXPECT_EQ(n, 2400);
}

class Cleaner : public SdkLogProcess {};

TEST_F(Cleaner, KeepsSevenNewestPerFamily) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> deleted;
    std::string keep;
  };
  std::vector<std::string> ten;
  for (int d = 1; d <= 10; ++d) ten.push_back(fmt::format("sdk_2026-07-{:02}.log", d));
  std::vector<std::string> nine_three;
  // Nine device files are two over the limit of seven, while three sdk files are under it.
  // Counting both families together would delete five.
  for (int d = 1; d <= 9; ++d) nine_three.push_back(fmt::format("device_2026-07-{:02}.bin", d));
  for (int d = 1; d <= 3; ++d) nine_three.push_back(fmt::format("sdk_2026-07-{:02}.log", d));
  auto junk = ten;
  // The last: the tenth byte after the underscore starts a two-byte character.
  for (auto s : {"sdk_notes.txt", "sdk_2026-13-01.log", "sdk_2026-07.log", "sdk_x_2026-07-01.log",
                 "sdk_2026-07-0\xC3\xA9.log"}) {
    junk.push_back(s);
  }
  std::vector<std::string> future;
  for (int d = 1; d <= 7; ++d) future.push_back(fmt::format("sdk_2099-01-{:02}.log", d));
  future.push_back("sdk_2026-07-21.log");
  // Two files of one date both count towards the seven.
  std::vector<std::string> same_date = {"sdk_2026-07-08.log", "sdk_2026-07-08.bak"};
  // Nine files in all: the newest seven are both of the 8th and then the 7th down to the 3rd,
  // which leaves the 1st and 2nd to be deleted.
  for (int d = 1; d <= 7; ++d) same_date.push_back(fmt::format("sdk_2026-07-{:02}.log", d));
  const Case cases[] = {
      {"ten files", ten, {"sdk_2026-07-01.log", "sdk_2026-07-02.log", "sdk_2026-07-03.log"}, ""},
      {"families apart", nine_three, {"device_2026-07-01.bin", "device_2026-07-02.bin"}, ""},
      {"non-candidates untouched", junk,
       {"sdk_2026-07-01.log", "sdk_2026-07-02.log", "sdk_2026-07-03.log"}, ""},
      {"open file survives future files", future, {}, "sdk_2026-07-21.log"},
      {"future files count as newest", future, {"sdk_2026-07-21.log"}, ""},
      {"same date counts twice", same_date, {"sdk_2026-07-01.log", "sdk_2026-07-02.log"}, ""},
  };
  for (auto& c : cases) {
    auto dir = home_ / c.name;
    fs::create_directories(dir);
    fs::create_directories(dir / "sdk_2026-01-01.log");  // a directory is never a candidate
    for (auto& f : c.files) std::ofstream(dir / f) << "x";
    // An empty path means that no file is spared. In the future case, the kept file is the oldest
    // of eight and stays, with none of the others deleted in its place.
    clean_old_logs(dir, c.keep.empty() ? fs::path{} : dir / c.keep);
    for (auto& f : c.files) {
      bool gone = std::find(c.deleted.begin(), c.deleted.end(), f) != c.deleted.end();
      EXPECT_EQ(fs::exists(dir / f), !gone) << c.name << ": " << f;
    }
    // Its date is older than that of any file in the cases, so it would be the first to go if
    // directories counted.
    EXPECT_TRUE(fs::is_directory(dir / "sdk_2026-01-01.log"));
  }
}

}  // namespace
}  // namespace kivo::sdk::log
