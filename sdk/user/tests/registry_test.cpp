#include "sdk/user/registry.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "base/testing/support.hpp"
#include "sdk/params/tests/temp_home.hpp"
#include "sdk/user/paths.hpp"

extern char** environ;

namespace kivo::sdk {
namespace {

namespace fs = std::filesystem;

using kivo::testing::read_file;
using kivo::testing::write_file;

// Sets the modification time of `path` to now + `offset_s`.
void age_file(const fs::path& path, int offset_s) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  timespec times[2] = {now, now};
  times[1].tv_sec += offset_s;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

UserInfo named(std::string id, std::string name) {
  return UserInfo{std::move(id), std::move(name), std::nullopt, false, "t0", "t1", std::nullopt};
}

class UserRegistryTest : public testing::TempHomeTest {
 protected:
  fs::path lock_path() const { return user::users_dir() / "registry.lock"; }
};

TEST_F(UserRegistryTest, LoadRepairsWithoutWriting) {
  auto empty = UserRegistry::load();
  ASSERT_TRUE(empty.has_value());
  ASSERT_EQ(empty->users.size(), 1u);
  EXPECT_EQ(empty->current_user_id, "");
  EXPECT_EQ(empty->users[0].user_id, "");
  EXPECT_EQ(empty->users[0].display_name, "Default");
  EXPECT_TRUE(empty->users[0].is_default);
  EXPECT_EQ(empty->users[0].created_at, empty->users[0].updated_at);
  EXPECT_FALSE(fs::exists(user::registry_path()));

  const std::string user_a =
      "[[users]]\nuser_id = 'a'\ndisplay_name = 'A'\nis_default = false\n"
      "created_at = 't'\nupdated_at = 't'\nunknown_key = 1\n";
  write_file(user::registry_path(), "current_user_id = 'ghost'\n" + user_a);
  auto repaired = UserRegistry::load();
  ASSERT_TRUE(repaired.has_value());
  EXPECT_EQ(repaired->current_user_id, "");
  ASSERT_EQ(repaired->users.size(), 2u);
  EXPECT_TRUE(repaired->users[0].is_default);
  EXPECT_EQ(repaired->users[1].user_id, "a");
  EXPECT_EQ(read_file(user::registry_path()), "current_user_id = 'ghost'\n" + user_a);

  struct Bad {
    std::string text;
    std::string why;
  };
  const std::vector<Bad> bad = {
      {"current_user_id = ''\n[[users]]\nuser_id = 'a'\nis_default = false\ncreated_at = 't'\n"
       "updated_at = 't'\n",
       "display_name"},
      {"users = []\n", "current_user_id"},
      {"current_user_id = 1\nusers = []\n", "current_user_id"},
      {"current_user_id = ''\n", "users"},
      {"current_user_id = ''\nusers = [\n", ""},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.text);
    write_file(user::registry_path(), b.text);
    auto r = UserRegistry::load();
    ASSERT_FALSE(r.has_value());
    std::string prefix =
        "Internal error: failed to parse SDK user registry " + user::registry_path().string() + ": ";
    EXPECT_TRUE(r.error().message().starts_with(prefix)) << r.error().message();
    EXPECT_NE(r.error().message().find(b.why), std::string::npos) << r.error().message();
  }
}

TEST_F(UserRegistryTest, SaveWritesDeclarationOrderAndReadsBack) {
  UserInfo full = named("u_1", "Ann \"A\"");
  full.description = "left-handed";
  full.external_id = "ext";
  UserRegistryFile registry{"u_1", {UserInfo::default_user(), full, named("u_2", "Bo")}};
  registry.users[0].created_at = registry.users[0].updated_at = "2026-01-01T00:00:00+00:00";
  ASSERT_TRUE(UserRegistry::save(registry).has_value());
  EXPECT_EQ(read_file(user::registry_path()),
            "current_user_id = \"u_1\"\n"
            "\n[[users]]\nuser_id = \"\"\ndisplay_name = \"Default\"\nis_default = true\n"
            "created_at = \"2026-01-01T00:00:00+00:00\"\nupdated_at = \"2026-01-01T00:00:00+00:00\"\n"
            "\n[[users]]\nuser_id = \"u_1\"\ndisplay_name = \"Ann \\\"A\\\"\"\n"
            "description = \"left-handed\"\nis_default = false\ncreated_at = \"t0\"\n"
            "updated_at = \"t1\"\nexternal_id = \"ext\"\n"
            "\n[[users]]\nuser_id = \"u_2\"\ndisplay_name = \"Bo\"\nis_default = false\n"
            "created_at = \"t0\"\nupdated_at = \"t1\"\n");
  EXPECT_EQ(UserRegistry::load().value(), registry);
  EXPECT_FALSE(fs::exists(user::users_dir() / "registry.toml.tmp"));
  EXPECT_EQ(UserRegistry::find_user("u_2").value().display_name, "Bo");
  EXPECT_EQ(UserRegistry::find_user("u_3").error().message(),
            "Internal error: SDK user 'u_3' not found");
  EXPECT_EQ(UserRegistry::current_user_info().value().user_id, "u_1");
}

TEST_F(UserRegistryTest, LockIsExclusiveAndReleasedByTheGuard) {
  {
    auto guard = UserRegistry::acquire_lock();
    ASSERT_TRUE(guard.has_value());
    EXPECT_TRUE(fs::exists(lock_path()));
    auto second = UserRegistry::acquire_lock({.attempts = 3});
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message(),
              "Internal error: timed out acquiring SDK user registry lock " + lock_path().string());
  }
  EXPECT_FALSE(fs::exists(lock_path()));
}

TEST_F(UserRegistryTest, StaleLocks) {
  // The waits poll without sleeping, so that a slow machine cannot age a
  // 29 s lock past 30 s during the test.
  struct Case {
    int mtime_offset_s;
    int attempts;
    bool taken;
  };
  const std::vector<Case> cases = {
      {-31, 2, true},     // older than 30 s: broken, taken on the next attempt
      {-29, 200, false},  // still fresh: waited for, then the timeout
      {+10, 200, false},  // slightly ahead: waited for
      {+3600, 2, true},   // far ahead (clock set back): broken
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mtime_offset_s);
    write_file(lock_path(), "");
    age_file(lock_path(), c.mtime_offset_s);
    auto guard = UserRegistry::acquire_lock(
        {.attempts = c.attempts, .poll = std::chrono::milliseconds(0)});
    EXPECT_EQ(guard.has_value(), c.taken);
    if (!guard) {
      EXPECT_EQ(guard.error().message(),
                "Internal error: timed out acquiring SDK user registry lock " +
                    lock_path().string());
      fs::remove(lock_path());
    }
  }
}

// A second waiter that saw the same stale lock comes after the first broke
// it and took a fresh one: the fresh lock must survive.
TEST_F(UserRegistryTest, BreakingAStaleLockSparesAFreshOne) {
  write_file(lock_path(), "");
  ASSERT_TRUE(user::break_lock_if_stale(lock_path(), {}).has_value());
  EXPECT_TRUE(fs::exists(lock_path()));
  age_file(lock_path(), -31);
  ASSERT_TRUE(user::break_lock_if_stale(lock_path(), {}).has_value());
  EXPECT_FALSE(fs::exists(lock_path()));
  EXPECT_TRUE(user::break_lock_if_stale(lock_path(), {}).has_value());  // already gone
}

// Several processes create users at once on one HOME; the lock must lose no
// update, also when they all start against a stale lock.
TEST_F(UserRegistryTest, ConcurrentProcessesLoseNoUser) {
  for (bool stale : {false, true}) {
    SCOPED_TRACE(stale);
    fs::remove_all(home_ / ".kivo");
    if (stale) {
      write_file(lock_path(), "");
      age_file(lock_path(), -120);
    }
    constexpr int kProcesses = 4;
    constexpr int kUsersEach = 6;
    std::vector<pid_t> pids;
    for (int p = 0; p < kProcesses; ++p) {
      std::string prefix = "p" + std::to_string(p);
      std::string count = std::to_string(kUsersEach);
      char* argv[] = {const_cast<char*>(KIVO_USER_REGISTRY_WORKER), prefix.data(), count.data(),
                      nullptr};
      pid_t pid = 0;
      ASSERT_EQ(::posix_spawn(&pid, KIVO_USER_REGISTRY_WORKER, nullptr, nullptr, argv, environ), 0);
      pids.push_back(pid);
    }
    for (pid_t pid : pids) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto registry = UserRegistry::load();
    ASSERT_TRUE(registry.has_value());
    std::multiset<std::string> names;
    for (const auto& u : registry->users) names.insert(u.display_name);
    EXPECT_EQ(registry->users.size(), 1u + kProcesses * kUsersEach);
    for (int p = 0; p < kProcesses; ++p) {
      for (int i = 0; i < kUsersEach; ++i) {
        EXPECT_EQ(names.count("p" + std::to_string(p) + "-" + std::to_string(i)), 1u);
      }
    }
    EXPECT_FALSE(fs::exists(lock_path()));
    EXPECT_FALSE(fs::exists(user::users_dir() / "registry.toml.tmp"));
  }
}

// A process killed while holding the lock (SIGKILL: no guard runs) leaves the
// lock file behind; the next taker must not wait for its age to run out.
TEST_F(UserRegistryTest, LockOfAKilledHolderIsTakenAtOnce) {
  int out[2];
  int in[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  char* argv[] = {const_cast<char*>(KIVO_USER_REGISTRY_WORKER), const_cast<char*>("hold"),
                  nullptr};
  pid_t holder = 0;
  ASSERT_EQ(::posix_spawn(&holder, KIVO_USER_REGISTRY_WORKER, &actions, nullptr, argv, environ),
            0);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(in[0]);
  char said[5] = {};
  ASSERT_EQ(::read(out[0], said, 4), 4);
  ASSERT_STREQ(said, "held");

  // While the holder lives, it is waited for as before.
  auto waiting = UserRegistry::acquire_lock({.attempts = 3, .poll = std::chrono::milliseconds(0)});
  ASSERT_FALSE(waiting.has_value());
  EXPECT_EQ(waiting.error().message(),
            "Internal error: timed out acquiring SDK user registry lock " + lock_path().string());
  EXPECT_EQ(read_file(lock_path()), std::to_string(holder) + "\n");

  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  ::close(out[0]);
  ::close(in[1]);
  ASSERT_TRUE(fs::exists(lock_path()));

  {
    // One attempt: taken without a single poll.
    auto taken = UserRegistry::acquire_lock({.attempts = 1});
    ASSERT_TRUE(taken.has_value()) << taken.error().message();
    EXPECT_EQ(read_file(lock_path()), std::to_string(::getpid()) + "\n");
    auto second = UserRegistry::acquire_lock({.attempts = 2, .poll = std::chrono::milliseconds(0)});
    EXPECT_FALSE(second.has_value());
  }
  EXPECT_FALSE(fs::exists(lock_path()));

  // A lock file left by a holder that wrote no id (an older version) keeps the
  // age rule: waited for while fresh.
  write_file(lock_path(), "");
  auto older = UserRegistry::acquire_lock({.attempts = 2, .poll = std::chrono::milliseconds(0)});
  EXPECT_FALSE(older.has_value());
}

// A holder whose lock was broken by age must not delete the lock another
// process took after it.
TEST_F(UserRegistryTest, ReleaseSparesALockTakenAfterABreak) {
  auto guard = UserRegistry::acquire_lock();
  ASSERT_TRUE(guard.has_value());
  age_file(lock_path(), -31);
  auto next = UserRegistry::acquire_lock({.attempts = 2, .poll = std::chrono::milliseconds(0)});
  ASSERT_TRUE(next.has_value());
  { auto first = std::move(*guard); }
  EXPECT_TRUE(fs::exists(lock_path()));
  { auto second = std::move(*next); }
  EXPECT_FALSE(fs::exists(lock_path()));
}

TEST_F(UserRegistryTest, OperationLockIsPoisonedOnlyByUnwinding) {
  {
    auto guard = user::operation_lock();
    ASSERT_TRUE(guard.has_value());
  }
  ASSERT_TRUE(user::operation_lock().has_value());
  // Poisoning lasts for the process, so it is checked in a child.
  EXPECT_EXIT(
      {
        try {
          auto guard = user::operation_lock();
          throw 1;
        } catch (int) {
        }
        auto again = user::operation_lock();
        std::fputs(again ? "ok" : again.error().message().c_str(), stderr);
        std::exit(again ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "Internal error: SDK user operation lock is poisoned");
}

TEST_F(UserRegistryTest, NormalizeOptionalText) {
  EXPECT_EQ(user::normalize_optional_text(std::nullopt), std::nullopt);
  EXPECT_EQ(user::normalize_optional_text(" \t\u00a0"), std::nullopt);
  EXPECT_EQ(user::normalize_optional_text("\u3000 a b \n"), "a b");
}

}  // namespace
}  // namespace kivo::sdk
