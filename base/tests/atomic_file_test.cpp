#include "base/atomic_file.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/file_lease.hpp"
#include "base/testing/support.hpp"

namespace kivo::base {
namespace {

namespace fs = std::filesystem;

using kivo::testing::read_file;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicFile, ReplaceOrKeepTheTarget) {
  struct Case {
    const char* name;
    bool target_before;
    bool replace;
    bool ok;
    const char* content_after;
  };
  const Case cases[] = {
      {"new target", false, true, true, "new"},
      {"replaces", true, true, true, "new"},
      {"new target, no replace", false, false, true, "new"},
      {"keeps an existing target", true, false, false, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kivo::testing::TempDir dir;
    auto target = dir.path() / "file";
    if (c.target_before) std::ofstream(target) << "old";
    auto r = write_file_atomic(target, "new", {.temp_name = {}, .replace_existing = c.replace});
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_TRUE(r.error().target_exists());
      EXPECT_EQ(r.error().os_error, EEXIST);
    }
    EXPECT_EQ(read_file(target), c.content_after);
    // No temporary file stays behind either way.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"file"});
  }
}

TEST(AtomicFile, FailedCreateLeavesNothing) {
  kivo::testing::TempDir dir;
  auto r = write_file_atomic(dir.path() / "missing" / "file", "x",
                             {.temp_name = {}, .replace_existing = false});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, AtomicWriteError::Step::Create);
  EXPECT_EQ(r.error().os_error, ENOENT);
  EXPECT_FALSE(r.error().target_exists());
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }

TEST(AtomicFile, PrivateFilesAndDirectories) {
  kivo::testing::TempDir dir;
  std::error_code ec;
  create_private_directories(dir.path() / "a/b", ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(mode_of(dir.path() / "a"), fs::perms::owner_all);
  EXPECT_EQ(mode_of(dir.path() / "a/b"), fs::perms::owner_all);
  // Existing directories stay as they are; a file in the way is an error.
  fs::permissions(dir.path() / "a",
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  create_private_directories(dir.path() / "a/b/c", ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(mode_of(dir.path() / "a/b/c"), fs::perms::owner_all);
  EXPECT_EQ(mode_of(dir.path() / "a"),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  std::ofstream(dir.path() / "f") << "x";
  create_private_directories(dir.path() / "f", ec);
  EXPECT_EQ(ec, std::errc::not_a_directory);
  create_private_directories(dir.path() / "f/g", ec);
  EXPECT_TRUE(ec);

  // A file readable by all is tightened when replaced, fixed temporary name or not.
  const auto readable = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                        fs::perms::others_read;
  const auto owner = fs::perms::owner_read | fs::perms::owner_write;
  for (const std::string temp : {"", "fixed.tmp"}) {
    SCOPED_TRACE(temp);
    auto target = dir.path() / "a/file";
    std::ofstream(target) << "old";
    fs::permissions(target, readable);
    if (!temp.empty()) {
      std::ofstream(dir.path() / "a" / temp) << "";
      fs::permissions(dir.path() / "a" / temp, readable);
    }
    ASSERT_TRUE(write_file_atomic(
        target, "new", {.temp_name = temp, .replace_existing = true, .private_file = true}));
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(mode_of(target), owner);
  }
}

TEST(AtomicFile, StaleTemporariesAreRemovedByTheNextWrite) {
  kivo::testing::TempDir dir;
  // A writer killed between creating its temporary and renaming it.
  const std::string dead = ".file.0123456789abcdef0123456789abcdef.tmp";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = create_leased_file(dir.path() / dead);
    if (held) (void)::write(held->fd(), "partial", 7);
    ::raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(fs::exists(dir.path() / dead));
  EXPECT_EQ(mode_of(dir.path() / dead), fs::perms::owner_read | fs::perms::owner_write);

  struct Entry {
    std::string name;
    bool held;
    bool removed;
  };
  const Entry entries[] = {
      {".other.00000000000000000000000000000000.tmp", false, true},
      {".file.fedcba9876543210fedcba9876543210.tmp", true, false},   // its writer lives
      {".file.0123456789ABCDEF0123456789ABCDEF.tmp", false, false},  // not a name we make
      {"file.0123456789abcdef0123456789abcdef.tmp", false, false},
      {".file.0123456789abcdef0123456789abcde.tmp", false, false},
      {".file.0123456789abcdef0123456789abcdef.old", false, false},
      {"registry.toml.tmp", false, false},
      {"data", false, false},
  };
  std::vector<FileLease> leases;
  for (const auto& e : entries) {
    if (e.held) {
      auto lease = create_leased_file(dir.path() / e.name);
      ASSERT_TRUE(lease);
      leases.push_back(std::move(*lease));
    } else {
      std::ofstream(dir.path() / e.name) << "partial";
    }
  }
  ASSERT_TRUE(write_file_atomic(dir.path() / "file", "new"));
  EXPECT_FALSE(fs::exists(dir.path() / dead));
  for (const auto& e : entries) {
    EXPECT_EQ(fs::exists(dir.path() / e.name), !e.removed) << e.name;
  }
  // Abandoned directories go whole; a held one stays.
  auto held_dir = create_leased_dir(dir.path() / "held");
  ASSERT_TRUE(held_dir);
  fs::create_directories(dir.path() / "left/sub");
  std::ofstream(dir.path() / "left/sub/f") << "x";
  EXPECT_FALSE(remove_if_abandoned(dir.path() / "held"));
  EXPECT_TRUE(remove_if_abandoned(dir.path() / "left"));
  EXPECT_FALSE(fs::exists(dir.path() / "left"));
  held_dir->release();
  EXPECT_TRUE(remove_if_abandoned(dir.path() / "held"));
}

}  // namespace
}  // namespace kivo::base
