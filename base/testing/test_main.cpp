// The main of every test program: GoogleTest's, plus a check of the marks that
// keep test sources out of the ThreadSanitizer tree, and a process of its own
// for each test of first use (base/testing/fresh_process.hpp), or for every
// test of a program registered so (kivo_add_test EACH_CASE).

#include <gtest/gtest.h>
#include <sys/single_threaded.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/testing/fresh_process.hpp"

namespace {

std::vector<std::string>& fresh_tests() {
  static auto* names = new std::vector<std::string>();
  return *names;
}

std::vector<std::string> split_sources(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    auto end = list.find(':');
    if (auto item = list.substr(0, end); !item.empty()) out.emplace_back(item);
    list = end == std::string_view::npos ? std::string_view{} : list.substr(end + 1);
  }
  return out;
}

bool marked_threaded(const std::vector<std::string>& threaded, std::string_view file) {
  for (const auto& source : threaded) {
    if (file.size() >= source.size() && file.ends_with(source) &&
        (file.size() == source.size() || file[file.size() - source.size() - 1] == '/')) {
      return true;
    }
  }
  return false;
}

/// KIVO_THREADED_SOURCES (set by ctest, see kivo_add_test): the program's
/// sources whose tests may start threads, separated by ':'. A test of any
/// other source that starts one fails: ThreadSanitizer never sees that
/// source's tests, so its threads would go unwatched. Unset: nothing checked.
class ThreadMarks : public ::testing::EmptyTestEventListener {
 public:
  explicit ThreadMarks(std::vector<std::string> threaded) : threaded_(std::move(threaded)) {}

  void OnTestStart(const ::testing::TestInfo& info) override {
    single_at_start_ = __libc_single_threaded != 0;
    current_threaded_ = marked_threaded(threaded_, info.file());
    marked_ran_ = marked_ran_ || current_threaded_;
    // Cleared before any marked test ran: a thread started outside every test
    // body (a suite's or an environment's set-up, a static initializer), which
    // would hide the threads of every later test from the check above.
    if (!current_threaded_ && !marked_ran_ && !single_at_start_ && !reported_outside_) {
      reported_outside_ = true;
      ADD_FAILURE_AT(info.file(), info.line())
          << "a thread was started before this test, outside any test body (a suite's or an "
             "environment's set-up, or a static initializer) of a source not marked as "
             "starting threads (kivo_add_test THREADS); no later test of this process is "
             "checked";
    }
  }

  void OnTestEnd(const ::testing::TestInfo& info) override {
    // The flag only ever goes from set to clear, so a thread started and
    // joined inside the test still shows.
    if (!current_threaded_ && single_at_start_ && __libc_single_threaded == 0) {
      ADD_FAILURE_AT(info.file(), info.line())
          << "this test started a thread, but its source is not marked as starting threads "
             "(kivo_add_test THREADS), so ThreadSanitizer never runs it";
    }
  }

 private:
  std::vector<std::string> threaded_;
  bool single_at_start_ = false;
  bool current_threaded_ = true;
  bool marked_ran_ = false;
  bool reported_outside_ = false;
};

/// KIVO_TEST_PART (set by ctest where a program runs as two processes):
/// "threaded" keeps the cases of the marked sources, "single" the others, so
/// that a thread of a marked case cannot hide one started by an unmarked case
/// later in the same process. An explicit --gtest_filter wins.
void keep_part(const std::vector<std::string>& threaded, std::string_view part) {
  if (GTEST_FLAG_GET(filter) != "*") return;
  const bool want_threaded = part == "threaded";
  std::string filter;
  auto& unit = *::testing::UnitTest::GetInstance();
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const auto& suite = *unit.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const auto& info = *suite.GetTestInfo(j);
      if (marked_threaded(threaded, info.file()) != want_threaded) continue;
      if (!filter.empty()) filter += ':';
      filter += std::string(info.test_suite_name()) + "." + info.name();
    }
  }
  // A part without cases runs none rather than all.
  GTEST_FLAG_SET(filter, filter.empty() ? std::string("-*") : filter);
}

/// `text` matches the GoogleTest pattern `pattern` ('*' any run, '?' any one character).
bool glob_match(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern.front() == '*') {
    for (std::size_t skip = 0; skip <= text.size(); ++skip) {
      if (glob_match(pattern.substr(1), text.substr(skip))) return true;
    }
    return false;
  }
  return !text.empty() && (pattern.front() == '?' || pattern.front() == text.front()) &&
         glob_match(pattern.substr(1), text.substr(1));
}

bool any_match(std::string_view patterns, std::string_view name) {
  for (const auto& p : split_sources(patterns)) {
    if (glob_match(p, name)) return true;
  }
  return false;
}

/// Whether the filter ("positive[-negative]", ':'-separated) selects `name`.
bool filter_selects(std::string_view filter, std::string_view name) {
  const auto dash = filter.find('-');
  const auto positive = filter.substr(0, dash);
  const bool in = positive.empty() || any_match(positive, name);
  return in && !(dash != std::string_view::npos && any_match(filter.substr(dash + 1), name));
}

/// Runs one test in a child forked now, before the shared run touched any
/// state; its output is the child's own. Returns whether it passed.
bool run_fresh(const std::string& name) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    return false;
  }
  if (pid == 0) {
    GTEST_FLAG_SET(filter, name);
    std::exit(RUN_ALL_TESTS());
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (WIFSIGNALED(status)) {
    std::printf("[  FAILED  ] %s (in a process of its own, ended by signal %d)\n", name.c_str(),
                WTERMSIG(status));
  } else if (!passed) {
    std::printf("[  FAILED  ] %s (in a process of its own)\n", name.c_str());
  }
  std::fflush(stdout);
  return passed;
}

/// Runs the selected tests of first use each in a process of its own, then
/// leaves them out of the filter of the shared run. Returns whether all passed.
bool run_fresh_tests() {
  if (GTEST_FLAG_GET(list_tests)) return true;
  std::string filter = GTEST_FLAG_GET(filter);
  bool passed = true;
  std::string left_out;
  for (const auto& name : fresh_tests()) {
    if (!filter_selects(filter, name)) continue;
    passed = run_fresh(name) && passed;
    left_out += (left_out.empty() ? "" : ":") + name;
  }
  if (!left_out.empty()) {
    filter += (filter.find('-') == std::string::npos ? "-" : ":") + left_out;
    GTEST_FLAG_SET(filter, filter);
  }
  return passed;
}

/// KIVO_TEST_EACH_CASE (set by ctest, see kivo_add_test): every selected test
/// runs in a process of its own, so that one that crashes leaves the others
/// run and reported. Returns whether all passed.
bool run_each_case() {
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS() == 0;
  const std::string filter = GTEST_FLAG_GET(filter);
  auto& unit = *::testing::UnitTest::GetInstance();
  bool passed = true;
  int ran = 0;
  int failed = 0;
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const auto& suite = *unit.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const auto& info = *suite.GetTestInfo(j);
      const std::string name = std::string(info.test_suite_name()) + "." + info.name();
      const bool disabled = name.starts_with("DISABLED_") || name.find(".DISABLED_") != name.npos;
      if (disabled || !filter_selects(filter, name)) continue;
      ++ran;
      if (!run_fresh(name)) {
        passed = false;
        ++failed;
      }
    }
  }
  std::printf("[==========] %d tests, each in a process of its own: %d failed\n", ran, failed);
  return passed;
}

}  // namespace

bool kivo::testing::run_in_fresh_process(const char* suite_dot_name) {
  fresh_tests().emplace_back(suite_dot_name);
  return true;
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (const char* list = std::getenv("KIVO_THREADED_SOURCES")) {
    auto threaded = split_sources(list);
    if (const char* part = std::getenv("KIVO_TEST_PART")) keep_part(threaded, part);
    // Ahead of the printer, so that a failure added at a test's end is
    // printed with the test and counted in its result line.
    auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
    auto* printer = listeners.Release(listeners.default_result_printer());
    listeners.Append(new ThreadMarks(std::move(threaded)));
    if (printer != nullptr) listeners.Append(printer);
  }
  if (std::getenv("KIVO_TEST_EACH_CASE") != nullptr) return run_each_case() ? 0 : 1;
  const bool fresh_passed = run_fresh_tests();
  const int shared = RUN_ALL_TESTS();
  return fresh_passed ? shared : 1;
}
