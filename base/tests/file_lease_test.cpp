#include "base/file_lease.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/support.hpp"

namespace kivo::base {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// Another process's clean-up may take a new file or folder in the moment
// between its making and its lock (run here, in that moment, as that other
// process may run it): the maker gives that name up for a fresh one, up to
// `kFreshNameTries` names, and never holds a name that is gone.
TEST(FileLease, ANameTakenBeforeItIsHeldIsGivenUpForAFreshOne) {
  struct Case {
    const char* what;
    LeasedKind kind;
    int taken;         // names the clean-up takes, the first ones made
    bool ok;           // a lease in the end
    const char* last;  // the name left in `path`
  };
  const Case cases[] = {
      {"file, one taken", LeasedKind::File, 1, true, "n1"},
      {"folder, two taken", LeasedKind::Directory, 2, true, "n2"},
      {"file, all but the last taken", LeasedKind::File, kFreshNameTries - 1, true, "n7"},
      {"folder, every name taken", LeasedKind::Directory, kFreshNameTries, false, "n7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kivo::testing::TempDir dir;
    int made = 0;
    testing::before_lease_taken([&](const fs::path& path) {
      if (made++ >= c.taken) return true;
      EXPECT_TRUE(remove_if_abandoned(path)) << path;
      return false;  // stays set for the next name
    });
    int fresh = 0;
    fs::path path;
    auto lease = create_leased_fresh(
        path, [&] { return dir.path() / ("n" + std::to_string(fresh++)); }, c.kind);
    testing::before_lease_taken(nullptr);

    EXPECT_EQ(path, dir.path() / c.last);
    ASSERT_EQ(lease.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(lease.error(), ESTALE);
      EXPECT_TRUE(names_in(dir.path()).empty());
      continue;
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{c.last});
    EXPECT_EQ(fs::is_directory(path), c.kind == LeasedKind::Directory);
    // Held: no clean-up takes it while the lease lives.
    EXPECT_FALSE(remove_if_abandoned(path));
    lease->release();
    EXPECT_TRUE(remove_if_abandoned(path));
  }
}

// Errors other than a name taken meanwhile end it at once.
TEST(FileLease, OtherErrorsEndTheTriesAtOnce) {
  kivo::testing::TempDir dir;
  int fresh = 0;
  fs::path path;
  auto lease = create_leased_fresh(
      path, [&] { return dir.path() / "missing" / std::to_string(fresh++); }, LeasedKind::File);
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error(), ENOENT);
  EXPECT_EQ(fresh, 1);
}

}  // namespace
}  // namespace kivo::base
