#include "sdk/user/bundle_extract.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>

#include "base/testing/support.hpp"
#include "sdk/user/bundle_import.hpp"
#include "sdk/user/bundle_io.hpp"
#include "sdk/user/tests/bundle_test_support.hpp"

namespace kivo::sdk::bundle {
namespace {

using testing::BundleBuilder;

/// Each test runs with TMPDIR pointing at a directory of its own, so that
/// what the staging directories leave behind can be seen.
class BundleExtractTest : public kivo::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    tmp_ = home_ / "tmp";
    fs::create_directories(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    staging_ = home_ / "staging";
    fs::create_directories(staging_);
    zip_ = home_ / "bundle.zip";
  }
  void TearDown() override {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    TempHomeTest::TearDown();
  }

  /// Writes `b` and extracts it into `staging_`; the error text, or "" on success.
  std::string extract(const BundleBuilder& b, const BundleLimits& limits = {}) {
    b.write(zip_);
    auto m = extract_and_validate(zip_, staging_, limits);
    if (m) {
      auto staged = verify_staged_components(*m, staging_);
      return staged ? "" : staged.error().message();
    }
    return m.error().message();
  }

  bool tmp_is_empty() const { return fs::is_empty(tmp_); }

  std::optional<std::string> old_tmpdir_;
  fs::path tmp_;
  fs::path staging_;
  fs::path zip_;
};

TEST_F(BundleExtractTest, StagingDirectoryIsPrivateAndFresh) {
  fs::path made;
  {
    auto dir = temp_extract_dir();
    ASSERT_TRUE(dir) << dir.error().message();
    made = dir->path();
    EXPECT_EQ(made.parent_path(), tmp_);
    EXPECT_TRUE(made.filename().string().starts_with("kivo-user-data-" + std::to_string(::getpid()) + "-"));
    EXPECT_EQ(made.filename().string().size(), std::string("kivo-user-data--").size() +
                                                   std::to_string(::getpid()).size() + 32);
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Held while it lives: no clean-up of dead processes' leftovers takes it.
    EXPECT_FALSE(base::remove_if_abandoned(made));
  }
  EXPECT_FALSE(fs::exists(made));

  // Missing parents are made.
  ::setenv("TMPDIR", (tmp_ / "a" / "b").c_str(), 1);
  auto nested = temp_extract_dir();
  ASSERT_TRUE(nested) << nested.error().message();
  EXPECT_EQ(nested->path().parent_path(), tmp_ / "a" / "b");
}

TEST_F(BundleExtractTest, DirectoriesAreMadePrivateWithTheirParents) {
  const fs::path deep = staging_ / "a" / "b";
  ASSERT_TRUE(io::create_dirs(deep));
  for (const fs::path& dir : {staging_ / "a", deep}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  EXPECT_TRUE(io::create_dirs(deep)) << "an existing directory is fine";
  testing::write_file(staging_ / "file", "in the way");
  auto blocked = io::create_dirs(staging_ / "file" / "c");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(),
            "Internal error: failed to create " + (staging_ / "file" / "c").string() +
                ": Not a directory");
}

TEST_F(BundleExtractTest, AValidBundleStagesEveryEntry) {
  BundleBuilder b = BundleBuilder::valid();
  ASSERT_EQ(extract(b), "");
  for (const auto& [name, bytes] : b.entries) {
    EXPECT_EQ(testing::read_file(staging_ / name), bytes) << name;
  }
}

TEST_F(BundleExtractTest, OpeningTheArchive) {
  auto missing = extract_and_validate(home_ / "none.zip", staging_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Path not found: bundle not found: " + (home_ / "none.zip").string());
  testing::write_file(zip_, "this is not a zip archive, only some text");
  auto not_zip = extract_and_validate(zip_, staging_);
  ASSERT_FALSE(not_zip);
  EXPECT_EQ(not_zip.error().message(),
            "Invalid data: failed to read bundle zip: no end of central directory record (not a "
            "zip archive)");
}

TEST_F(BundleExtractTest, EntryNames) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string error;
  };
  const Case cases[] = {
      {"a name with .. stops extraction after the entries before it",
       {{"user/first.txt", "1"}, {"a/../b", "x"}, {"user/after.txt", "2"}},
       "Invalid data: unsafe zip entry: a/../b"},
      {"an absolute name", {{"/etc/passwd", "x"}}, "Invalid data: unsafe zip entry: /etc/passwd"},
      {"a NUL in a name", {{std::string("user/a\0b", 8), "x"}},
       std::string("Invalid data: unsafe zip entry: user/a\0b", 40)},
      {"another first component", {{"other.txt", "x"}}, "Invalid data: unexpected zip entry: other.txt"},
      {"./ is skipped and user/ is a directory",
       {{"./", ""}, {"user/", ""}},
       "Invalid data: failed to read manifest: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(staging_);
    fs::create_directories(staging_);
    // Without manifest.json in front, so that the entries' own faults show.
    zip::ZipWriter w(::open(zip_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    for (const auto& [name, bytes] : c.entries) {
      ASSERT_TRUE(w.start_entry(name));
      ASSERT_TRUE(w.write(std::string_view(bytes)));
    }
    ASSERT_TRUE(w.finish());
    ASSERT_TRUE(w.close());
    auto m = extract_and_validate(zip_, staging_);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), c.error);
  }
  EXPECT_TRUE(fs::is_directory(staging_ / "user"));
  fs::remove_all(staging_);
  fs::create_directories(staging_);
  BundleBuilder first;
  first.entries = {{"user/first.txt", "1"}, {"a/../b", "x"}};
  first.manifest_text = "{}";
  (void)extract(first);
  EXPECT_EQ(testing::read_file(staging_ / "user/first.txt"), "1");
}

TEST_F(BundleExtractTest, SizeLimits) {
  const BundleLimits small{1000, 3000};
  auto sized = [&](std::vector<std::size_t> sizes) {
    fs::remove_all(staging_);
    fs::create_directories(staging_);
    BundleBuilder b = BundleBuilder::valid();
    // The manifest alone is larger than 1000 bytes; it gets the total's room.
    b.manifest_text = "{}";
    b.entries.clear();
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      b.entries.emplace_back("user/e" + std::to_string(i), std::string(sizes[i], 'x'));
    }
    return extract(b, small);
  };
  const std::string limit = "Invalid data: zip entry exceeds user data bundle size limits";
  const std::string parsed = "Invalid data: failed to parse manifest: missing field `kind` at line 1 column 2";
  EXPECT_EQ(sized({1000}), parsed);
  EXPECT_EQ(sized({1001}), limit);
  EXPECT_EQ(sized({1000, 1000, 998}), parsed);  // with the manifest's 2 bytes: 3000
  EXPECT_EQ(sized({1000, 1000, 999}), limit);
  // Only limit + 1 bytes of an oversized entry are written.
  EXPECT_EQ(sized({50000}), limit);
  EXPECT_EQ(fs::file_size(staging_ / "user/e0"), 1001u);
}

TEST_F(BundleExtractTest, ManifestRules) {
  struct Case {
    const char* what;
    std::function<void(BundleBuilder&)> change;
    std::string error;  // "" passes
  };
  const Case cases[] = {
      {"not JSON", [](BundleBuilder& b) { b.manifest_text = "{"; },
       "Invalid data: failed to parse manifest: EOF while parsing an object at line 1 column 1"},
      {"another kind, before the version",
       [](BundleBuilder& b) { b.manifest.kind = "zip"; b.manifest.manifest_version = 4; },
       "Invalid data: not a Kivo user data bundle: zip"},
      {"a newer version", [](BundleBuilder& b) { b.manifest.manifest_version = 4; },
       "Internal error: bundle manifest version 4 is newer than supported 3"},
      {"version 3 without a user section", [](BundleBuilder& b) { b.manifest.user.reset(); },
       "Invalid data: v3 bundle missing user hand model section"},
      {"version 2 without a user section", [](BundleBuilder& b) {
         b.manifest.manifest_version = 2;
         b.manifest.user.reset();
       }, ""},
      {"no devices and no present hand model", [](BundleBuilder& b) {
         b.manifest.devices.clear();
         b.manifest.user->hand_models.left.state = ComponentState::Missing;
       }, "Internal error: bundle contains no devices"},
      {"no devices but a present left hand model",
       [](BundleBuilder& b) { b.manifest.devices.clear(); }, ""},
      {"a serial twice", [](BundleBuilder& b) { b.manifest.devices.push_back(b.manifest.devices[0]); },
       "Invalid data: duplicate device in bundle: KG1A"},
      {"an unsafe serial", [](BundleBuilder& b) { b.manifest.devices[0].device_sn = "../x"; },
       "Invalid data: unsafe path segment: \"../x\""},
      {"a serial the device rule refuses", [](BundleBuilder& b) {
         b = BundleBuilder::valid("KG1 A");
       }, "Internal error: invalid device serial number 'KG1 A'; expected a non-empty safe device serial name"},
      {"a shape of 31 by 24", [](BundleBuilder& b) { b.manifest.devices[0].tactile.shape = {31, 24}; },
       "Invalid data: bundle tactile contract for KG1A is not 24x31/744"},
      {"pixels other than 744", [](BundleBuilder& b) { b.manifest.devices[0].tactile.pixels = 745; },
       "Invalid data: bundle tactile contract for KG1A is not 24x31/744"},
      {"legacy IK in version 3", [](BundleBuilder& b) { b.manifest.devices[0].ik = IkMeta{}; },
       "Invalid data: v3 bundle device KG1A must not contain legacy IK entries"},
      {"legacy IK with an unsafe profile name in version 2", [](BundleBuilder& b) {
         b.manifest.manifest_version = 2;
         b.manifest.devices[0].ik = IkMeta{};
         b.manifest.devices[0].ik->profiles["a/b"] = {};
       }, "Invalid data: unsafe path segment: \"a/b\""},
      {"legacy IK with an unsafe active profile in version 2", [](BundleBuilder& b) {
         b.manifest.manifest_version = 2;
         b.manifest.devices[0].ik = IkMeta{"..", true, {}};
       }, "Invalid data: unsafe path segment: \"..\""},
      {"a present hand model without path", [](BundleBuilder& b) { b.manifest.user->hand_models.left.path.reset(); },
       "Invalid data: present hand_model.left has no path"},
      {"a present hand model at the other side's entry", [](BundleBuilder& b) {
         b.manifest.user->hand_models.left.path = "user/hand-models/right_hand.urdf";
       }, "Invalid data: hand model path \"user/hand-models/right_hand.urdf\" does not match expected user/hand-models/left_hand.urdf"},
      {"a present hand model without digest", [](BundleBuilder& b) { b.manifest.user->hand_models.left.sha256.reset(); },
       "Invalid data: present hand_model.left has no sha256"},
      {"a hand model whose bytes changed", [](BundleBuilder& b) { b.entries[0].second += " "; },
       "Invalid data: hand_model.left sha256 mismatch: "},
      {"a present model without its safetensors digest",
       [](BundleBuilder& b) { b.manifest.devices[0].tactile.model.safetensors_sha256.reset(); },
       "Invalid data: present tactile model missing safetensors sha"},
      {"a present model without its npz digest",
       [](BundleBuilder& b) { b.manifest.devices[0].tactile.model.npz_sha256.reset(); },
       "Invalid data: present tactile model missing npz sha"},
      {"a present model whose file is not in the bundle", [](BundleBuilder& b) {
         std::erase_if(b.entries, [](const auto& e) { return e.first.ends_with("contact.npz"); });
       }, "Invalid data: bundle missing contact.npz: "},
      {"a bag whose frame count differs", [](BundleBuilder& b) { b.manifest.devices[0].bags[1].frames = 3; },
       "Invalid data: bag devices/KG1A/tactile-runs/run_1/step2_a.bag frame count 2 != manifest 3"},
      {"a bag that breaks its contract", [](BundleBuilder& b) {
         auto& [name, bytes] = b.entries.back();
         bytes[66] = 25;  // rows
         b.manifest.devices[0].bags.back().sha256 = base::sha256_hex(bytes);
       }, "Invalid data: bag devices/KG1A/tactile-runs/run_1/step4_a.bag failed contract check: bag tactile dims 25x31 != expected 24x31"},
      {"a bag listed under another glove's path", [](BundleBuilder& b) {
         auto& bag = b.manifest.devices[0].bags.back();
         b.entries.emplace_back("devices/KG1B/tactile-runs/run_9/x.bag", b.entries.back().second);
         bag.path = "devices/KG1B/tactile-runs/run_9/x.bag";
       }, "Internal error: bag path does not belong to glove KG1A: devices/KG1B/tactile-runs/run_9/x.bag"},
      {"a present run lacking a step", [](BundleBuilder& b) {
         b.manifest.devices[0].bags.pop_back();
       }, "Internal error: present tactile run run_1 is incomplete: expected one bag per motion step (step1..step4)"},
      {"a present run with an unsafe name", [](BundleBuilder& b) {
         b.manifest.devices[0].tactile.runs[0].name = "a\\b";
       }, "Invalid data: unsafe path segment: \"a\\\\b\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(staging_);
    fs::create_directories(staging_);
    BundleBuilder b = BundleBuilder::valid();
    c.change(b);
    std::string error = extract(b);
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_TRUE(error.starts_with(c.error)) << error;
    }
  }
}

TEST_F(BundleExtractTest, PreviewRowsFollowTheManifest) {
  BundleBuilder b = BundleBuilder::valid();
  b.manifest.owner = {"", "  Default  ", true};
  b.manifest.user->hand_models.left = {ComponentState::Missing, ComponentReason::FileMissing,
                                       "user/hand-models/left_hand.urdf", std::nullopt};
  b.entries.clear();
  b.manifest.devices.clear();
  b.add_device("KG1A", true, std::nullopt, false);
  b.add_device("KG1B", false, std::nullopt, true);
  b.write(zip_);
  auto p = preview_user_data(zip_);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->owner_user_id, "");
  EXPECT_EQ(p->owner_display_name, "  Default  ");
  EXPECT_EQ(p->created_at, "2026-01-02T03:04:05+00:00");
  EXPECT_EQ(p->device_sns, (std::vector<std::string>{"KG1A", "KG1B"}));
  using S = ComponentState;
  using R = ComponentReason;
  const std::vector<ComponentReport> want{
      {std::nullopt, "hand_model.left", S::Missing, R::FileMissing, "user/hand-models/left_hand.urdf"},
      {std::nullopt, "hand_model.right", S::Missing, R::FileMissing, "user/hand-models/right_hand.urdf"},
      {"KG1A", "tactile.model", S::Present, std::nullopt, std::nullopt},
      {"KG1A", "tactile.params", S::Present, std::nullopt, std::nullopt},
      {"KG1A", "tactile.run", S::Missing, std::nullopt, std::nullopt},
      {"KG1B", "tactile.model", S::Missing, R::IncompletePair, std::nullopt},
      {"KG1B", "tactile.params", S::Missing, R::ParamMissing, std::nullopt},
      {"KG1B", "tactile.run", S::Present, std::nullopt, "run_1"},
  };
  EXPECT_EQ(p->components, want);
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(BundleExtractTest, PreviewOfAVersion2BundleShowsLegacyProfilesOnly) {
  BundleBuilder b = BundleBuilder::valid();
  b.manifest.manifest_version = 2;
  IkMeta ik;
  ik.profiles["zeta"] = {ComponentState::Present, std::nullopt, "zeta.urdf", std::nullopt};
  ik.profiles["alpha"] = {ComponentState::Present, std::nullopt, "alpha.urdf", std::nullopt};
  ik.profiles["mid"] = {ComponentState::Missing, ComponentReason::FileMissing, "mid.urdf", std::nullopt};
  b.manifest.devices[0].ik = ik;
  b.write(zip_);
  auto p = preview_user_data(zip_);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_GE(p->components.size(), 2u);
  EXPECT_EQ(p->components[0], (ComponentReport{"KG1A", "hand_model.legacy.alpha", ComponentState::Skipped,
                                               ComponentReason::LegacyIkIgnored, "alpha.urdf"}));
  EXPECT_EQ(p->components[1].name, "hand_model.legacy.zeta");
  EXPECT_EQ(p->components[2].name, "tactile.model");
}

TEST_F(BundleExtractTest, PreviewChecksWhatImportChecksButNotTheOwner) {
  // An owner import would refuse previews without error.
  BundleBuilder odd = BundleBuilder::valid();
  odd.manifest.owner = {"bad id!", "   ", false};
  odd.write(zip_);
  EXPECT_TRUE(preview_user_data(zip_));
  auto imported = import_user_data(zip_, {});
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().message(), "Internal error: invalid SDK user id for storage: \"bad id!\"");

  // A bundle that fails validation gives import's text, and no staging stays.
  BundleBuilder bad = BundleBuilder::valid();
  bad.manifest.devices[0].bags[0].frames = 9;
  bad.write(zip_);
  auto preview = preview_user_data(zip_);
  auto import = import_user_data(zip_, {});
  ASSERT_FALSE(preview);
  ASSERT_FALSE(import);
  EXPECT_EQ(preview.error().message(), import.error().message());
  EXPECT_TRUE(tmp_is_empty());
  EXPECT_FALSE(fs::exists(sdk_root() / "users"));  // nothing of the user was written
}

}  // namespace
}  // namespace kivo::sdk::bundle
