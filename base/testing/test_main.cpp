// The main of every test program: GoogleTest's, plus a check of the marks that
// keep test sources out of the ThreadSanitizer tree.

#include <gtest/gtest.h>
#include <sys/single_threaded.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

/// KIVO_THREADED_SOURCES (set by ctest, see kivo_add_test): the program's
/// sources whose tests may start threads, separated by ':'. A test of any
/// other source that starts one fails: ThreadSanitizer never sees that
/// source's tests, so its threads would go unwatched. Unset: nothing checked.
class ThreadMarks : public ::testing::EmptyTestEventListener {
 public:
  explicit ThreadMarks(std::string_view list) {
    while (!list.empty()) {
      auto end = list.find(':');
      if (auto item = list.substr(0, end); !item.empty()) threaded_.emplace_back(item);
      list = end == std::string_view::npos ? std::string_view{} : list.substr(end + 1);
    }
  }

  void OnTestStart(const ::testing::TestInfo& info) override {
    single_at_start_ = __libc_single_threaded != 0;
    current_threaded_ = marked_threaded(info.file());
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
  bool marked_threaded(std::string_view file) const {
    for (const auto& source : threaded_) {
      if (file.size() >= source.size() && file.ends_with(source) &&
          (file.size() == source.size() || file[file.size() - source.size() - 1] == '/')) {
        return true;
      }
    }
    return false;
  }

  std::vector<std::string> threaded_;
  bool single_at_start_ = false;
  bool current_threaded_ = true;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (const char* list = std::getenv("KIVO_THREADED_SOURCES")) {
    // Ahead of the printer, so that a failure added at a test's end is
    // printed with the test and counted in its result line.
    auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
    auto* printer = listeners.Release(listeners.default_result_printer());
    listeners.Append(new ThreadMarks(list));
    if (printer != nullptr) listeners.Append(printer);
  }
  return RUN_ALL_TESTS();
}
