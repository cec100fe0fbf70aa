// The main of every test program: GoogleTest's, plus a check of the marks that
// keep test sources out of the ThreadSanitizer tree.

#include <gtest/gtest.h>
#include <sys/single_threaded.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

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

}  // namespace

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
  return RUN_ALL_TESTS();
}
