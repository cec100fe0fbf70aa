#include "base/fd_write.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/support.hpp"

namespace kivo::base {
namespace {

TEST(WriteAll, WritesEverythingThroughAPipeThatTakesItInParts) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string sent(1 << 20, 'k');  // far more than the pipe holds at once
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  });
  EXPECT_TRUE(write_all(fds[1], sent).has_value());
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got, sent);
}

TEST(WriteAll, AShortWriteGoesOnAndTheFailingWriteNamesItsError) {
  // A file size limit makes the first write short and the next one fail.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit limit = old_limit;
  limit.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  kivo::testing::TempDir dir;
  const auto path = dir.path() / "limited";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto written = write_all(fd, std::string(5000, 'x'));
  ::close(fd);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), EFBIG);
  EXPECT_EQ(kivo::testing::read_file(path), std::string(1000, 'x'));

  auto closed = write_all(-1, "x");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), EBADF);
}

}  // namespace
}  // namespace kivo::base
