/*
 * Tests the round trip of one user's calibration data: export into a zip bundle that opens with a
 * manifest, and import of such a bundle into the user tree under HOME. Helpers write small files
 * straight at the SDK's own paths, then the tests call export_user_data or import_user_data and
 * compare the summary, the manifest and the directory trees. Export tests read the archive back,
 * while import tests start from an earlier export or from a bundle made by testing::BundleBuilder.
 * HOME and TMPDIR are shared by the whole process, so paths taken before either changes still
 * point into the old tree. Two tests fork children that kill themselves, to check what the next
 * call makes of the files left on disk.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "base/file_lease.hpp"
#include "base/sha256.hpp"
#include "base/testing/support.hpp"
#include "sdk/params/param_file.hpp"
#include "sdk/params/param_store.hpp"
#include "sdk/params/toml_path.hpp"
#include "sdk/user/bundle_export.hpp"
#include "sdk/user/bundle_import.hpp"
#include "sdk/user/import_journal.hpp"
#include "sdk/user/paths.hpp"
#include "sdk/user/tests/bundle_test_support.hpp"
#include "sdk/user/zip/zip_reader.hpp"

namespace kivo::sdk::bundle {
namespace {

using Json = nlohmann::json;
using S = ComponentState;
using R = ComponentReason;
using testing::read_file;
using testing::run_fixture;
using testing::write_file;

constexpr std::uint8_t kGlove = 1;  // device kind of the data glove

// The float at `path` of a parameter table, if there is one.
std::optional<double> float_at(const ParamTable& table, std::string_view path) {
  // A missing path and a value not held as floating point both give nullopt, so a caller can't
  // tell the two apart.
  const ParamValue* v = toml_path::find_by_path(table, path);
  if (!v || !v->as_floating_point()) return std::nullopt;
  return *v->as_floating_point();
}

// Folds a result into one string, so a single EXPECT_EQ checks both the outcome and the exact
// message; success reads as "ok".
template <class T>
std::string error_of(const SdkResult<T>& r) {
  return r ? "ok" : r.error().message();
}

/// Every file under `dir`, relative path to bytes.
std::map<std::string, std::string> tree(const fs::path& dir) {
  // The map is ordered by path, so two trees compare equal whatever order the iterator visits them
  // in. Empty directories leave no trace in it.
  std::map<std::string, std::string> out;
  // A path that is absent, or is a file, gives an empty map instead of an exception; user_state
  // relies on this when a tactile directory is missing or blocked by a file.
  if (!fs::is_directory(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = read_file(e.path());
  }
  return out;
}

/// Hidden names in `dir` other than the SDK's own root: leftovers of the swaps.
std::vector<std::string> hidden_in(const fs::path& dir) {
  // Looks only at direct children, so a test calls it on the very directory in which a swap takes
  // place. A directory that does not exist counts as having no leftovers.
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(".") && name != ".kivo") out.push_back(name);
  }
  return out;
}

/// Staging directories left in `tmp`.
std::size_t staging_left(const fs::path& tmp) {
  // The iterator throws if `tmp` does not exist, so this relies on SetUp having made it. Each name
  // that matches adds 1, the others add 0.
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(tmp)) {
    n += e.path().filename().string().starts_with("kivo-user-data-");
  }
  return n;
}

/// Each test has its own HOME and TMPDIR; `out_` lies outside both trees.
class BundleFlowTest : public kivo::testing::TempHomeTest {
 protected:
  // The base class runs first because home_ comes from it. TMPDIR is then pointed inside that
  // home, so staging directories can be counted without meeting those of other processes.
  void SetUp() override {
    TempHomeTest::SetUp();
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    tmp_ = home_ / "tmp";
    fs::create_directories(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    // Only the parent directory is made here. The bundle itself appears when a test exports or
    // writes it.
    out_ = home_ / "out" / "bundle.zip";
    fs::create_directories(out_.parent_path());
  }
  void TearDown() override {
    // A TMPDIR that was unset before the test is unset again, not left as an empty string, because
    // the environment outlives the fixture.
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    TempHomeTest::TearDown();
  }

  // The id in the returned record is what the other helpers build their paths from, so a test
  // calls this before it writes any data.
  static UserInfo make_user(std::string_view name) {
    return user::create_user(name, std::nullopt, std::nullopt).value();
  }
  // Neither export nor import needs real URDF here: tests pass content as short as "l" and still
  // get a Present component, so any bytes will do.
  static void hand_model(const UserInfo& u, Handedness side, std::string_view content) {
    write_file(user::hand_model_path(u.user_id, side).value(), content);
  }
  // Either flag can leave out one half of the pair, which the export then reports as
  // IncompletePair. The serial is part of the content, so files that end up under the wrong glove
  // show in a tree comparison.
  static void tactile_model(const UserInfo& u, const std::string& sn, bool safetensors = true,
                            bool npz = true) {
    auto paths = user::tactile_model_paths(u.user_id, sn).value();
    if (safetensors) write_file(paths.safetensors, "safetensors " + sn);
    if (npz) write_file(paths.npz, "npz " + sn);
  }
  // The value is pasted in as TOML source, so its spelling decides its type: "1.25" is a float,
  // while "2" is an integer.
  static void sensitivity(const UserInfo& u, const std::string& sn, std::string_view value) {
    write_file(params::param_file_path(u.user_id, sn).value(),
               "[algorithms.tactile_binary]\nsensitivity = " + std::string(value) + "\n");
  }
  /// A run of `steps` good bags; `bag_names` replaces their names.
  static fs::path run(const UserInfo& u, const std::string& sn, const std::string& name,
                      int steps = 4, std::vector<std::string> bag_names = {}) {
    // The name is used as given, so a test can also make names such as "run_003.partial" that the
    // export has to pass over.
    fs::path dir = user::tactile_run_dir(u.user_id, sn).value() / name;
    fs::create_directories(dir);
    // `steps` must not exceed the number of good bags, since it indexes that list. With fewer than
    // four the run is incomplete. If `bag_names` is shorter than `steps`, the later bags keep
    // their default names.
    for (int i = 0; i < steps; ++i) {
      std::string file = i < static_cast<int>(bag_names.size()) ? bag_names[i]
                                                               : testing::good_bags()[i].first;
      write_file(dir / file, testing::good_bags()[i].second);
    }
    return dir;
  }

  /// The manifest inside an exported bundle.
  static BundleManifest manifest_of(const fs::path& zip) {
    int fd = ::open(zip.c_str(), O_RDONLY | O_CLOEXEC);
    auto archive = zip::ZipArchive::open(fd).value();
    // The manifest is read by position, not by name, which works because the export writes it as
    // the first entry.
    auto entry = archive.entry(0).value();
    std::string text;
    // The loop reads up to 8192 bytes at a time and stops when a read gives 0, so the manifest may
    // be longer than the buffer.
    std::uint8_t buf[8192];
    while (std::size_t n = entry.read(buf).value()) text.append(reinterpret_cast<char*>(buf), n);
    return read_manifest(text).value();
  }

  std::optional<std::string> old_tmpdir_;
  fs::path tmp_;
  fs::path out_;
};

// Alice's data holds one run to be picked among several that must not be, and a second glove known
// only by its parameter file. The same archive is then checked three ways: by the summary, by the
// inspection fixture and by the manifest.
TEST_F(BundleFlowTest, ExportedBundleIsWhatZipfileAndTheFormatExpect) {
  UserInfo alice = make_user("Alice");
  hand_model(alice, Handedness::Left, "<robot name=\"l\"/>");
  hand_model(alice, Handedness::Right, "<robot name=\"r\"/>");
  tactile_model(alice, "KG1A");
  sensitivity(alice, "KG1A", "1.25");
  run(alice, "KG1A", "run_001");
  // This is the run to be picked: it is later than run_001, while run_003 is marked partial and
  // run_004 has only three of the four steps. Its last bag has a non-ASCII name, which the flag
  // check below needs.
  fs::path chosen = run(alice, "KG1A", "run_002", 4,
                        {"step1_a.bag", "step2_a.bag", "step3_a.bag", "step4_\xc3\xbc.bag"});
  run(alice, "KG1A", "run_003.partial");
  run(alice, "KG1A", "run_004", 3);
  // A stray file inside the chosen run must stay out of the archive; the list of entry names below
  // would show it.
  write_file(chosen / "notes.txt", "not a bag");
  sensitivity(alice, "KG1B", "2");

  auto summary = export_user_data(alice.user_id, out_);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->out_path, out_.string());
  EXPECT_EQ(summary->owner_user_id, alice.user_id);
  EXPECT_EQ(summary->owner_display_name, "Alice");
  EXPECT_EQ(summary->device_sns, (std::vector<std::string>{"KG1A", "KG1B"}));
  auto model_dir = user::tactile_model_paths(alice.user_id, "KG1A").value().dir.string();
  // The order is part of the check: the user's hand models first, then for each serial the model,
  // the parameters and the run.
  const std::vector<ComponentReport> components{
      {std::nullopt, "hand_model.left", S::Present, std::nullopt,
       user::hand_model_path(alice.user_id, Handedness::Left).value().string()},
      {std::nullopt, "hand_model.right", S::Present, std::nullopt,
       user::hand_model_path(alice.user_id, Handedness::Right).value().string()},
      {"KG1A", "tactile.model", S::Present, std::nullopt, model_dir},
      {"KG1A", "tactile.params", S::Present, std::nullopt, std::nullopt},
      {"KG1A", "tactile.run", S::Present, std::nullopt, chosen.string()},
      {"KG1B", "tactile.model", S::Missing, R::IncompletePair,
       user::tactile_model_paths(alice.user_id, "KG1B").value().dir.string()},
      {"KG1B", "tactile.params", S::Present, std::nullopt, std::nullopt},
      {"KG1B", "tactile.run", S::Missing, std::nullopt, std::nullopt},
  };
  EXPECT_EQ(summary->components, components);
  EXPECT_TRUE(hidden_in(out_.parent_path()).empty());

  // The fixture reads the archive without the SDK's own zip reader, so an error shared by the
  // SDK's writer and reader would still show.
  auto inspected = run_fixture({"inspect", out_.string()});
  ASSERT_EQ(inspected.status, 0) << inspected.out;
  Json seen = Json::parse(inspected.out);
  EXPECT_EQ(seen["comment"], "");
  // Python's testzip gives None, null in JSON, when no entry fails its CRC check.
  EXPECT_TRUE(seen["testzip"].is_null());
  // Neither the parameters nor KG1B have an entry: the sensitivity travels inside the manifest,
  // and KG1B has no model file or run to pack.
  const std::vector<std::string> names{
      "manifest.json",
      "user/hand-models/left_hand.urdf",
      "user/hand-models/right_hand.urdf",
      "devices/KG1A/tactile/contact.safetensors",
      "devices/KG1A/tactile/contact.npz",
      "devices/KG1A/tactile-runs/run_002/step1_a.bag",
      "devices/KG1A/tactile-runs/run_002/step2_a.bag",
      "devices/KG1A/tactile-runs/run_002/step3_a.bag",
      "devices/KG1A/tactile-runs/run_002/step4_\xc3\xbc.bag",
  };
  // This is an ASSERT because the loop indexes both lists by the same counter.
  ASSERT_EQ(seen["entries"].size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const Json& e = seen["entries"][i];
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(e["filename"], names[i]);
    EXPECT_EQ(e["compress_type"], 8);
    // 1980-01-01 is the earliest date a zip entry can hold. The files were written just now, so
    // this shows that their own times are not carried over.
    EXPECT_EQ(e["date_time"], Json::array({1980, 1, 1, 0, 0, 0}));
    // The mode is octal: 0100000 marks a regular file and 0644 gives its permissions.
    EXPECT_EQ(e["mode"], 0100644);
    EXPECT_EQ(e["create_system"], 3);
    EXPECT_FALSE(e["is_dir"]);
    // Bit 0x800 marks a name stored as UTF-8. Only the last name, with its ü, is outside ASCII, so
    // the bit must be set for i == 8 and clear for the other entries.
    EXPECT_EQ((e["flag_bits"].get<int>() & 0x800) != 0, i == names.size() - 1);
  }

  BundleManifest m = manifest_of(out_);
  EXPECT_EQ(m.kind, "kivo_user_data");
  EXPECT_EQ(m.manifest_version, 3u);
  EXPECT_TRUE(m.created_at.ends_with("+00:00")) << m.created_at;
  EXPECT_EQ(m.owner, (OwnerMeta{alice.user_id, "Alice", false}));
  ASSERT_TRUE(m.user);
  EXPECT_EQ(m.user->hand_models.left.sha256, base::sha256_hex(std::string_view("<robot name=\"l\"/>")));
  // Ties the manifest to the archive: the hash it states must equal the one the fixture took from
  // entry 1, the left hand model.
  EXPECT_EQ(seen["entries"][1]["sha256"], *m.user->hand_models.left.sha256);
  ASSERT_EQ(m.devices.size(), 2u);
  const DeviceManifest& a = m.devices[0];
  EXPECT_EQ(a.tactile.params.sensitivity, 1.25);
  EXPECT_EQ(a.tactile.runs, (std::vector<RunMeta>{{S::Present, std::nullopt, "run_002", alice.user_id}}));
  ASSERT_EQ(a.bags.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    // The bags start at index 5, after the manifest, two hand models and two model files, so i ==
    // 0 is step1_a.bag and i == 3 is the bag with the non-ASCII name.
    EXPECT_EQ(a.bags[i].path, names[5 + i]);
    EXPECT_EQ(a.bags[i].sha256, seen["entries"][5 + i]["sha256"].get<std::string>());
    EXPECT_EQ(a.bags[i].frames, 2u);
  }
  const DeviceManifest& b = m.devices[1];
  // A glove with neither model file gets the same reason as one with half the pair.
  EXPECT_EQ(b.tactile.model, (ModelMeta{S::Missing, R::IncompletePair, std::nullopt, std::nullopt}));
  EXPECT_EQ(b.tactile.params.sensitivity, 2.0);  // an integer in the file
  EXPECT_TRUE(b.tactile.runs.empty());
  EXPECT_TRUE(b.bags.empty());
}

// Each refusal is compared by its full text, which also fixes which check wins when a call breaks
// more than one rule.
TEST_F(BundleFlowTest, ExportPathRules) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    fs::path out;
    std::string error;
  };
  UserInfo def = UserRegistry::find_user("").value();
  // The setups add up. Case one has no data at all, so that error wins over the bad extension.
  // From case two on the default user's left hand model exists and the output path decides. The
  // extension check is case-sensitive, so ".ZIP" is refused.
  const Case cases[] = {
      {"no data comes before the extension", [] {}, home_ / "x.ZIP",
       "Internal error: no calibration data found for user Default"},
      {"an upper-case extension", [&] { hand_model(def, Handedness::Left, "l"); },
       home_ / "x.ZIP", "Internal error: export path must end in .zip"},
      {"no extension", [] {}, home_ / "zip", "Internal error: export path must end in .zip"},
      {"a directory in the way", [&] { fs::create_directories(home_ / "dir.zip"); },
       home_ / "dir.zip",
       "Internal error: failed to replace " + (home_ / "dir.zip").string() +
           ": export path exists and is not a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.setup();
    EXPECT_EQ(error_of(export_user_data("", c.out)), c.error);
    // A refused export must leave no hidden temporary beside its target, and home_ is the parent
    // directory in every case.
    EXPECT_TRUE(hidden_in(home_).empty());
  }
}

TEST_F(BundleFlowTest, ExportReplacesAnOlderBundleWhole) {
  UserInfo alice = make_user("Alice");
  hand_model(alice, Handedness::Left, "l");
  write_file(out_, "old bundle");
  ASSERT_TRUE(export_user_data(alice.user_id, out_));
  EXPECT_NE(read_file(out_), "old bundle");
  EXPECT_EQ(manifest_of(out_).owner.sdk_user_id, alice.user_id);
  EXPECT_TRUE(hidden_in(out_.parent_path()).empty());
  // Written private, published with the usual bits.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // umask can be read only by setting it, hence the set to 0 and the restore just above. With a
  // mask of 022 the expected mode is 0666 & ~022 = 0644.
  EXPECT_EQ(fs::status(out_).permissions(), static_cast<fs::perms>(0666 & ~mask));

  // An export killed while writing, and one killed while swapping its bundle
  // in (the old one set aside): the next export clears both, and keeps what
  // is not its own.
  const fs::path dir = out_.parent_path();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Both names follow the pattern of the export's own temporaries: a dot, the bundle's name, 32
    // hex digits and a suffix. SIGKILL runs no destructors, so both files stay on disk as they
    // would after a real crash.
    auto temp = base::create_leased_file(dir / ".bundle.zip.0123456789abcdef0123456789abcdef.tmp");
    auto old = base::create_leased_file(dir / ".bundle.zip.fedcba9876543210fedcba9876543210.old");
    ::raise(SIGKILL);
  }
  int status = 0;
  // The export below must not start before the child is dead, since files held by a living process
  // do not count as abandoned.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Same shape, but for a bundle called other.zip, so an export to bundle.zip has to leave it
  // alone.
  write_file(dir / ".other.zip.0123456789abcdef0123456789abcdef.tmp", "not ours");
  ASSERT_TRUE(export_user_data(alice.user_id, out_));
  EXPECT_EQ(hidden_in(dir), std::vector<std::string>{".other.zip.0123456789abcdef0123456789abcdef.tmp"});
  EXPECT_EQ(manifest_of(out_).owner.sdk_user_id, alice.user_id);
}

TEST_F(BundleFlowTest, ExportRefusesWhatNoImportWouldAccept) {
  UserInfo alice = make_user("Alice");
  write_file(out_, "old bundle");
  auto paths = user::tactile_model_paths(alice.user_id, "KG1A").value();
  write_file(paths.npz, "npz");
  fs::create_directories(paths.dir);
  {
    std::ofstream(paths.safetensors).flush();
    // 64 << 20 is 67108864, so the file is one byte larger than that. Being sparse, it takes
    // almost no disk space.
    fs::resize_file(paths.safetensors, (64ull << 20) + 1);  // sparse
  }
  EXPECT_EQ(error_of(export_user_data(alice.user_id, out_)),
            "Internal error: zip entry exceeds user data bundle size limits");
  // A refusal for size must come before the old bundle is replaced, so its bytes are still there.
  EXPECT_EQ(read_file(out_), "old bundle");
  EXPECT_TRUE(hidden_in(out_.parent_path()).empty());

  // The total counts as well; a small limit stands for 2 GiB.
  fs::resize_file(paths.safetensors, 1000);
  // No entry comes near the first limit of 1 MiB, so only the total of 1500 can refuse. The two
  // model files take 1000 + 3 bytes, and the rest of the bundle pushes the sum over.
  EXPECT_EQ(error_of(export_user_data(alice.user_id, out_, BundleLimits{1 << 20, 1500})),
            "Internal error: zip entry exceeds user data bundle size limits");
  // The same data passes once the total is raised, which shows that the size was the only
  // obstacle.
  EXPECT_TRUE(export_user_data(alice.user_id, out_, BundleLimits{1 << 20, 1 << 20}));
}

// A glove is listed only if it has something to export. KG1A, with an empty directory, and KG1F,
// with just a hand file under its serial, must both be absent from the result.
TEST_F(BundleFlowTest, WhatEachGloveContributes) {
  UserInfo u = make_user("Ulla");
  hand_model(u, Handedness::Right, "r");
  fs::create_directories(user::tactile_dir(u.user_id, "KG1A").value());  // nothing in it
  tactile_model(u, "KG1C", false, true);                                 // npz only
  sensitivity(u, "KG1C", "0.5");
  tactile_model(u, "KG1D");                                              // no sensitivity
  tactile_model(u, "KG1E");
  fs::path bad_run = run(u, "KG1E", "run_1");
  std::string broken = testing::good_bags()[2].second;
  // One changed byte in the third bag is enough for the whole run to be refused as
  // InvalidBagContract, although the other three bags are good.
  broken[66] = 25;
  write_file(bad_run / "step3_a.bag", broken);
  write_file(user::user_base_dir(u.user_id) / "models/KG1F_hand_left.urdf", "x");  // no data
  write_file(user::user_base_dir(u.user_id) / "params/AB 1.toml", "");               // not a glove
  write_file(user::user_base_dir(u.user_id) / "params/KG1G.json", "");               // not toml

  auto summary = export_user_data(u.user_id, out_);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->device_sns, (std::vector<std::string>{"KG1C", "KG1D", "KG1E"}));
  // KG1E has two run rows: one for the run that was skipped, with its reason, and one Missing
  // because no other run was left to take. KG1D counts as Present for parameters although it has
  // no sensitivity.
  const std::vector<ComponentReport> want{
      {std::nullopt, "hand_model.left", S::Missing, R::FileMissing,
       user::hand_model_path(u.user_id, Handedness::Left).value().string()},
      {std::nullopt, "hand_model.right", S::Present, std::nullopt,
       user::hand_model_path(u.user_id, Handedness::Right).value().string()},
      {"KG1C", "tactile.model", S::Missing, R::IncompletePair,
       user::tactile_model_paths(u.user_id, "KG1C").value().dir.string()},
      {"KG1C", "tactile.params", S::Present, std::nullopt, std::nullopt},
      {"KG1C", "tactile.run", S::Missing, std::nullopt, std::nullopt},
      {"KG1D", "tactile.model", S::Present, std::nullopt,
       user::tactile_model_paths(u.user_id, "KG1D").value().dir.string()},
      {"KG1D", "tactile.params", S::Present, std::nullopt, std::nullopt},
      {"KG1D", "tactile.run", S::Missing, std::nullopt, std::nullopt},
      {"KG1E", "tactile.model", S::Present, std::nullopt,
       user::tactile_model_paths(u.user_id, "KG1E").value().dir.string()},
      {"KG1E", "tactile.params", S::Present, std::nullopt, std::nullopt},
      {"KG1E", "tactile.run", S::Skipped, R::InvalidBagContract, bad_run.string()},
      {"KG1E", "tactile.run", S::Missing, std::nullopt, std::nullopt},
  };
  EXPECT_EQ(summary->components, want);
  BundleManifest m = manifest_of(out_);
  // A missing hand model still carries its archive path in the manifest; only the hash is left
  // out.
  EXPECT_EQ(m.user->hand_models.left,
            (HandModelFileMeta{S::Missing, R::FileMissing, "user/hand-models/left_hand.urdf", std::nullopt}));
  EXPECT_EQ(m.devices[0].tactile.params.sensitivity, 0.5);
  EXPECT_EQ(m.devices[1].tactile.params, TactileParamsMeta{});
  // Parameters without a sensitivity are written as an empty object, not dropped, so the key is
  // there for each glove.
  EXPECT_NE(write_manifest(m).find("\"params\": {}"), std::string::npos);
  EXPECT_TRUE(m.devices[2].tactile.runs.empty());
  EXPECT_TRUE(m.devices[2].bags.empty());

  // Only a right hand model: a bundle without devices.
  UserInfo v = make_user("Vera");
  hand_model(v, Handedness::Right, "r");
  auto right_only = export_user_data(v.user_id, out_);
  ASSERT_TRUE(right_only) << right_only.error().message();
  EXPECT_TRUE(manifest_of(out_).devices.empty());
  EXPECT_NE(write_manifest(manifest_of(out_)).find("\"devices\": []"), std::string::npos);

  // A discovered name the serial rule refuses ends the export.
  write_file(user::user_base_dir(v.user_id) / "models/KG1 X_hand_left.urdf", "x");
  // The text before "_hand_left.urdf" is taken as the serial, here "KG1 X". Unlike "AB 1.toml"
  // above, which was passed over, it makes the whole export fail.
  EXPECT_EQ(error_of(export_user_data(v.user_id, out_)),
            "Internal error: invalid device serial number 'KG1 X'; expected a non-empty safe "
            "device serial name");
}

// --- Import -----------------------------------------------------------------------------

/// Records the hub notices an import sends.
struct Notices {
  std::vector<std::pair<std::string, Handedness>> seen;
  ImportListeners listeners(const ConnectedParamStores* stores = nullptr) {
    return {.stores = stores,
            .hand_model_written =
                [this](std::string_view user, Handedness side) {
                  seen.emplace_back(std::string(user), side);
                },
            .step = {}};
  }
};

// Exports from one home and imports into an empty one, so whatever is found there afterwards came
// out of the bundle.
TEST_F(BundleFlowTest, ExportUnderOneHomeImportsUnderAnother) {
  UserInfo alice = make_user("Alice");
  hand_model(alice, Handedness::Left, "<left/>");
  hand_model(alice, Handedness::Right, "<right/>");
  tactile_model(alice, "KG1A");
  sensitivity(alice, "KG1A", "1.75");
  run(alice, "KG1A", "run_7");
  run(alice, "KG1B", "run_1");
  // Taken while HOME still points at the first home; the same call after the switch gives the
  // second one.
  fs::path source_base = user::user_base_dir(alice.user_id);
  auto exported = export_user_data(alice.user_id, out_);
  ASSERT_TRUE(exported) << exported.error().message();

  kivo::testing::TempHome other;  // HOME moves for the rest of the test
  Notices notices;
  auto summary = import_user_data(out_, notices.listeners());
  ASSERT_TRUE(summary) << summary.error().message();
  fs::path base = user::user_base_dir(alice.user_id);
  // Guards the comparisons below: with equal paths each tree would be compared with itself and
  // would pass.
  ASSERT_NE(base, source_base);
  EXPECT_EQ(tree(base / "models"), tree(source_base / "models"));
  EXPECT_EQ(tree(base / "tactile"), tree(source_base / "tactile"));
  // The parameter file is checked by value and not by bytes, because the bundle carries only the
  // sensitivity and the import writes the file anew.
  auto table = params::read_param_file("KG1A", alice.user_id).value();
  EXPECT_EQ(float_at(table, "algorithms.tactile_binary.sensitivity"), 1.75);
  EXPECT_EQ(UserRegistry::find_user(alice.user_id).value().display_name, "Alice");
  EXPECT_EQ(user::current_user().value().user_id, "");  // the current user stays

  EXPECT_EQ(summary->owner_user_id, alice.user_id);
  EXPECT_EQ(summary->owner_display_name, "Alice");
  EXPECT_EQ(summary->device_sns, (std::vector<std::string>{"KG1A", "KG1B"}));
  EXPECT_TRUE(summary->imported_at.ends_with("+00:00"));
  auto runs = [&](const std::string& sn) { return user::tactile_run_dir(alice.user_id, sn).value(); };
  // The order differs from that of an export: KG1B's missing model comes last, while its missing
  // parameters keep their place among the items handled. Here a glove without sensitivity is
  // Missing with ParamMissing, where the export says Present.
  const std::vector<ComponentReport> want{
      {std::nullopt, "hand_model.left", S::Present, std::nullopt,
       user::hand_model_path(alice.user_id, Handedness::Left).value().string()},
      {std::nullopt, "hand_model.right", S::Present, std::nullopt,
       user::hand_model_path(alice.user_id, Handedness::Right).value().string()},
      {"KG1A", "tactile.model", S::Present, std::nullopt,
       user::tactile_model_paths(alice.user_id, "KG1A").value().dir.string()},
      {"KG1A", "tactile.params", S::Present, std::nullopt, std::nullopt},
      {"KG1A", "tactile.run", S::Present, std::nullopt, (runs("KG1A") / "run_7").string()},
      {"KG1B", "tactile.params", S::Missing, R::ParamMissing, std::nullopt},
      {"KG1B", "tactile.run", S::Present, std::nullopt, (runs("KG1B") / "run_1").string()},
      {"KG1B", "tactile.model", S::Missing, R::IncompletePair, std::nullopt},
  };
  EXPECT_EQ(summary->components, want);
  EXPECT_EQ(notices.seen, (std::vector<std::pair<std::string, Handedness>>{
                              {alice.user_id, Handedness::Left}, {alice.user_id, Handedness::Right}}));
  EXPECT_EQ(staging_left(tmp_), 0u);

  // The same bundle again replaces what the first import wrote, whole.
  write_file(user::tactile_model_paths(alice.user_id, "KG1A").value().dir / "stale", "x");
  // Both planted files must be gone after the second import. They would survive if the import
  // copied into the existing directories instead of swapping in whole new ones.
  write_file(runs("KG1A") / "run_7" / "stale.bag", "x");
  auto again = import_user_data(out_, {});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(tree(base / "tactile"), tree(source_base / "tactile"));
  EXPECT_TRUE(hidden_in(base / "tactile" / "KG1A").empty());
  EXPECT_TRUE(hidden_in(runs("KG1A")).empty());
}

// Another process's clean-up of abandoned staging folders and temporaries
// (run here in the moment between a folder's or file's making and its lock,
// as another process may run it) takes the new one; the preview, import or
// export goes on under a fresh name.
TEST_F(BundleFlowTest, AStagingFolderTakenByAnotherCleanUpBeforeItIsHeldIsMadeAnew) {
  testing::BundleBuilder::valid().write(out_);
  UserInfo alice = make_user("Alice");
  hand_model(alice, Handedness::Left, "l");
  const fs::path exported = home_ / "exports" / "alice.zip";
  // Another import's clean-up, or another export's to the same path.
  auto import_clean_up = [](const fs::path&) { recover_interrupted_imports(); };
  auto export_clean_up = [](const fs::path& made) { (void)base::remove_if_abandoned(made); };
  struct Case {
    const char* name;
    std::function<std::string()> run;
    std::function<void(const fs::path&)> clean_up;
  };
  // Each case names a part of the file name to wait for, the call that creates it, and the
  // clean-up another process would run at that moment. Together they cover staging, a model
  // directory, a run directory and the export's temporary.
  const std::vector<Case> cases = {
      {"kivo-user-data-", [&] { return error_of(preview_user_data(out_, {})); }, import_clean_up},
      {".model.partial.", [&] { return error_of(import_user_data(out_, {})); }, import_clean_up},
      {".run_1.partial.", [&] { return error_of(import_user_data(out_, {})); }, import_clean_up},
      {".alice.zip.", [&] { return error_of(export_user_data(alice.user_id, exported)); },
       export_clean_up},
  };
  for (const auto& [name, run, clean_up] : cases) {
    SCOPED_TRACE(name);
    std::optional<fs::path> taken;
    // The hook ignores names it is not waiting for by returning false. For a match it runs the
    // clean-up and notes the path only if it is really gone, so the check on `taken` proves that
    // the race took place.
    base::testing::before_lease_taken([&, name = name, clean_up = clean_up](const fs::path& made) {
      if (made.filename().string().find(name) == std::string::npos) return false;
      clean_up(made);
      if (!fs::exists(made)) taken = made;
      return true;
    });
    EXPECT_EQ(run(), "ok");
    // The hook is global and refers to `taken`, a local of this round, so it has to be removed
    // before the round ends.
    base::testing::before_lease_taken(nullptr);
    EXPECT_TRUE(taken.has_value()) << "the clean-up left the new folder alone";
  }
  // Two files, the safetensors and the npz, show that the model was put in place whole after its
  // first folder was taken.
  EXPECT_EQ(tree(user::tactile_dir("u_owner0001", "KG1A").value() / "model").size(), 2U);
  EXPECT_EQ(staging_left(tmp_), 0U);
  EXPECT_EQ(manifest_of(exported).owner.sdk_user_id, alice.user_id);
  EXPECT_TRUE(hidden_in(exported.parent_path()).empty());
}

TEST_F(BundleFlowTest, OwnerResolution) {
  UserInfo taken = make_user("Alice");
  // Every call starts from a fresh valid bundle and changes only the owner, but the registry
  // carries over. The later cases depend on the names registered by the earlier ones.
  auto import_as = [&](std::string id, std::string name) {
    testing::BundleBuilder b = testing::BundleBuilder::valid();
    b.manifest.owner = {std::move(id), std::move(name), false};
    b.write(out_);
    return import_user_data(out_, {});
  };
  // A registered owner keeps its registered name.
  auto same = import_as(taken.user_id, "Someone else");
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->owner_display_name, "Alice");

  // The name is trimmed to "Alice", which is taken, so the last eight characters of the id are
  // added: u_0123456789abcdef gives 89abcdef.
  auto first = import_as("u_0123456789abcdef", "  Alice ");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->owner_display_name, "Alice (89abcdef)");
  // This id differs but ends in the same eight characters, so "Alice (89abcdef)" is taken too and
  // a counter from 2 makes it unique.
  auto second = import_as("u_ffff456789abcdef", "Alice");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->owner_display_name, "Alice (89abcdef-2)");
  // An id shorter than eight characters is used whole.
  auto short_id = import_as("bob", "Alice");
  ASSERT_TRUE(short_id) << short_id.error().message();
  EXPECT_EQ(short_id->owner_display_name, "Alice (bob)");
  EXPECT_TRUE(fs::is_directory(user::user_dir("bob")));
  EXPECT_EQ(UserRegistry::find_user("bob").value().display_name, "Alice (bob)");
}

TEST_F(BundleFlowTest, BlankNamesAndTheDefaultOwner) {
  testing::BundleBuilder b = testing::BundleBuilder::valid();
  b.manifest.owner = {"u_new", " \t ", false};
  b.write(out_);
  // A name of nothing but spaces and tabs counts as empty. The refusal comes before any
  // registration, so no registry file appears.
  EXPECT_EQ(error_of(import_user_data(out_, {})),
            "Internal error: bundle owner display_name must not be empty");
  EXPECT_FALSE(fs::exists(user::registry_path()));

  // The default user: the registry is not read, hand models are not written.
  b.manifest.owner = {"", " \t ", true};
  b.write(out_);
  Notices notices;
  auto summary = import_user_data(out_, notices.listeners());
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_FALSE(fs::exists(user::registry_path()));
  // The blank name that was refused above is accepted for the default owner, whose display name
  // does not come from the bundle.
  EXPECT_EQ(summary->owner_display_name, "Default");
  EXPECT_EQ(summary->components[0], (ComponentReport{std::nullopt, "hand_model.left", S::Skipped,
                                                     R::DefaultUserIkDisabled, std::nullopt}));
  EXPECT_FALSE(fs::exists(user::hand_model_path("", Handedness::Left).value()));
  EXPECT_TRUE(notices.seen.empty());
  // Only the hand models are held back for the default user; the tactile data are imported as for
  // any other.
  EXPECT_TRUE(fs::exists(user::tactile_model_paths("", "KG1A").value().npz));
}

TEST_F(BundleFlowTest, Version2BundlesWriteNoHandModel) {
  testing::BundleBuilder b = testing::BundleBuilder::valid();
  b.manifest.manifest_version = 2;
  // The per-device section names a hand model at p1.urdf. The import reports it as skipped under
  // its legacy name and writes nothing for it.
  b.manifest.devices[0].ik = IkMeta{std::nullopt, true, {{"p1", {S::Present, std::nullopt, "p1.urdf", std::nullopt}}}};
  b.write(out_);
  auto summary = import_user_data(out_, {});
  ASSERT_TRUE(summary) << summary.error().message();
  // The bundle's user section still has a left hand model, yet with version 2 that is not written
  // either.
  EXPECT_FALSE(fs::exists(user::hand_model_path("u_owner0001", Handedness::Left).value()));
  EXPECT_EQ(summary->components[0], (ComponentReport{"KG1A", "hand_model.legacy.p1", S::Skipped,
                                                     R::LegacyIkIgnored, "p1.urdf"}));
  // The missing right hand model of the user section is still reported.
  EXPECT_EQ(summary->components.back(), (ComponentReport{std::nullopt, "hand_model.right", S::Missing,
                                                         R::FileMissing, std::nullopt}));
}

TEST_F(BundleFlowTest, DevicesWithoutRunsOrModels) {
  testing::BundleBuilder b = testing::BundleBuilder::valid();
  b.manifest.devices.clear();
  // Clearing the devices drops only their records. Their files have to leave the entry list as
  // well, or the archive and its manifest would disagree.
  b.entries.resize(1);  // the left hand model
  b.add_device("KG1A", false, 0.5, false);
  b.add_device("KG1B", false, std::nullopt, false);
  b.write(out_);
  auto summary = import_user_data(out_, {});
  ASSERT_TRUE(summary) << summary.error().message();
  // The run directory is made even when the bundle holds no run for the glove, as the empty one
  // for KG1B shows too.
  EXPECT_TRUE(fs::is_directory(user::tactile_run_dir("u_owner0001", "KG1A").value()));
  EXPECT_TRUE(fs::is_empty(user::tactile_run_dir("u_owner0001", "KG1B").value()));
  EXPECT_EQ(float_at(params::read_param_file("KG1A", "u_owner0001").value(),
                     "algorithms.tactile_binary.sensitivity"),
            0.5);
  // Without a sensitivity no parameter file is created, so a missing value does not turn into an
  // empty file.
  EXPECT_FALSE(fs::exists(params::param_file_path("u_owner0001", "KG1B").value()));
  const std::vector<ComponentReport> want{
      {std::nullopt, "hand_model.left", S::Present, std::nullopt,
       user::hand_model_path("u_owner0001", Handedness::Left).value().string()},
      {"KG1A", "tactile.params", S::Present, std::nullopt, std::nullopt},
      {"KG1B", "tactile.params", S::Missing, R::ParamMissing, std::nullopt},
      {std::nullopt, "hand_model.right", S::Missing, R::FileMissing, std::nullopt},
      {"KG1A", "tactile.model", S::Missing, R::IncompletePair, std::nullopt},
      {"KG1A", "tactile.run", S::Missing, std::nullopt, std::nullopt},
      {"KG1B", "tactile.model", S::Missing, R::IncompletePair, std::nullopt},
      {"KG1B", "tactile.run", S::Missing, std::nullopt, std::nullopt},
  };
  EXPECT_EQ(summary->components, want);
}

/// What a user's import can change, in one value: registration, hand model,
/// each glove's tactile model, runs and sensitivity.
std::map<std::string, std::string> user_state(const std::string& id) {
  // Absent things get fixed values, "no" for the registration and "" for a file or sensitivity, so
  // states taken before and after can be compared with ==. Sensitivities go through to_string,
  // which makes 2.5 read "2.500000".
  std::map<std::string, std::string> out;
  auto registered = UserRegistry::find_user(id);
  out["registered"] = registered ? registered->display_name : "no";
  fs::path left = user::hand_model_path(id, Handedness::Left).value();
  out["left"] = fs::exists(left) ? read_file(left) : "";
  for (std::string sn : {"KG1A", "KG1B"}) {
    for (const auto& [name, bytes] : tree(user::tactile_dir(id, sn).value())) {
      out[sn + "/" + name] = bytes;
    }
    auto table = params::read_param_file(sn, id);
    auto value = table ? float_at(*table, "algorithms.tactile_binary.sensitivity") : std::nullopt;
    out[sn + " sensitivity"] = value ? std::to_string(*value) : "";
  }
  return out;
}

/// Hidden leftovers of an import anywhere in the user data, and staging
/// directories in `tmp`.
std::vector<std::string> leftovers(const fs::path& tmp) {
  // The iterator does not return its starting directory, so the SDK root's own dotted name is not
  // counted. Full paths are kept so that a failed comparison shows where the leftover lies.
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(user::sdk_root_dir())) {
    std::string name = e.path().filename().string();
    if (name.starts_with(".")) out.push_back(e.path().string());
  }
  for (const auto& e : fs::directory_iterator(tmp)) {
    if (e.path().filename().string().starts_with("kivo-user-data-")) {
      out.push_back(e.path().string());
    }
  }
  return out;
}

// KG1A has nothing in its way, so any file of it found afterwards would mean that the import had
// been applied by halves.
TEST_F(BundleFlowTest, AFailureLeavesThePreviousState) {
  testing::BundleBuilder b = testing::BundleBuilder::valid();
  b.add_device("KG1B", true, 2.5, true);
  b.write(out_);
  // The second glove's tactile directory is blocked by a file.
  write_file(user::tactile_dir("u_owner0001", "KG1B").value(), "in the way");
  const auto before = user_state("u_owner0001");
  auto failed = import_user_data(out_, {});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(error_of(failed).starts_with("Internal error: failed to create ")) << error_of(failed);
  // Nothing of the first glove either, and the owner is not registered.
  EXPECT_EQ(user_state("u_owner0001"), before);
  EXPECT_EQ(leftovers(tmp_), std::vector<std::string>{});
}

// An import killed at each step it takes to put the data in place: the user
// has the old data or the new, never a mix, once anyone looks; nothing the
// dead import staged stays after the next import.
TEST_F(BundleFlowTest, AKillAtAnyStepLeavesTheOldOrTheNewUser) {
  testing::BundleBuilder b = testing::BundleBuilder::valid();
  b.add_device("KG1B", true, 2.5, true);
  b.write(out_);
  // A new owner, and an owner whose older data the import replaces.
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing owner" : "new owner");
    // Each round gets a home of its own, while out_ and tmp_ are paths fixed by SetUp and go on
    // pointing into the fixture's home.
    kivo::testing::TempHome home;
    const std::string id = "u_owner0001";
    if (existing) {
      UserRegistryFile registry = UserRegistry::load().value();
      // The row is written straight into the registry because the owner needs the fixed id used in
      // the bundle, which make_user gives no way to choose.
      registry.users.push_back({id, "Alice", std::nullopt, false, "t", "t", std::nullopt});
      ASSERT_TRUE(UserRegistry::save(registry));
      write_file(user::hand_model_path(id, Handedness::Left).value(), "<old/>");
      // The old data cover only parts of each glove and differ from the bundle's, so a state put
      // together from both would equal neither snapshot.
      write_file(user::tactile_model_paths(id, "KG1A").value().npz, "old npz");
      write_file(user::tactile_run_dir(id, "KG1B").value() / "run_1" / "step1_a.bag", "old");
      write_file(params::param_file_path(id, "KG1B").value(),
                 "[algorithms.tactile_binary]\nsensitivity = 0.75\n");
    }
    const auto old_state = user_state(id);
    // The copy lies beside the SDK root, not inside it, so it survives the remove_all at the start
    // of each round. For a new owner the root may not exist yet, hence the create_directories
    // before the copy.
    const fs::path before = home.path() / "before";
    fs::create_directories(user::sdk_root_dir());
    fs::copy(user::sdk_root_dir(), before, fs::copy_options::recursive);
    ASSERT_TRUE(import_user_data(out_, {}));
    const auto new_state = user_state(id);
    // If both states were the same, the check after each kill could not fail.
    ASSERT_NE(old_state, new_state);

    // The number of steps is not known here, so the loop has no bound and ends at the first child
    // that survives. With five steps, rounds 1 to 5 are killed and round 6 runs to its end.
    for (int kill_at = 1;; ++kill_at) {
      SCOPED_TRACE(kill_at);
      fs::remove_all(user::sdk_root_dir());
      fs::copy(before, user::sdk_root_dir(), fs::copy_options::recursive);
      int steps = 0;
      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // The counter goes up only in the child's copy of memory, so the parent's stays 0. A child
        // that is not killed leaves through _exit, which skips the destructors and exit handlers
        // it inherited from the parent.
        ImportListeners stop{.stores = nullptr, .hand_model_written = {}, .step = [&] {
                               if (++steps == kill_at) ::raise(SIGKILL);
                             }};
        (void)import_user_data(out_, stop);
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      const bool killed = WIFSIGNALED(status);
      // Listing the users finishes a committed import first.
      ASSERT_TRUE(user::list_users());
      const auto state = user_state(id);
      // Both outcomes are allowed because the kill may fall before or after the point at which the
      // import is committed.
      EXPECT_TRUE(state == old_state || state == new_state) << kill_at;
      if (!killed) {
        EXPECT_EQ(state, new_state);
        break;
      }
      // A full import after the kill must reach the new state and also clear what the dead one
      // staged, both in the user tree and in TMPDIR.
      ASSERT_TRUE(import_user_data(out_, {}));
      EXPECT_EQ(user_state(id), new_state);
      EXPECT_EQ(leftovers(tmp_), std::vector<std::string>{});
    }
  }
}

TEST_F(BundleFlowTest, ConnectedStoresOfTheOwnerKeepTheImportedSensitivity) {
  UserInfo owner = make_user("Owner");
  // The file exists before the stores are loaded, so `mine` starts with 1.5 in memory, and the
  // second parameter is there to show that the import keeps what it does not own.
  write_file(params::param_file_path(owner.user_id, "KG1A").value(),
             "[algorithms.tactile_binary]\nsensitivity = 1.5\n[algorithms.emf_poses]\nrate_divider = 3\n");
  // Of the three stores only the first matches the import in both serial and user; each of the
  // others differs in one of them and must stay untouched.
  auto mine = SdkParamStore::load("KG1A", kGlove, owner.user_id).value();
  auto other_user = SdkParamStore::load("KG1A", kGlove, "").value();
  auto other_device = SdkParamStore::load("KG1B", kGlove, owner.user_id).value();
  ParamStoreList connected(std::vector<std::shared_ptr<SdkParamStore>>{mine, other_user, other_device});

  testing::BundleBuilder b = testing::BundleBuilder::valid();
  b.manifest.owner = {owner.user_id, "Owner", false};
  b.manifest.devices[0].tactile.params.sensitivity = 2.25;
  b.write(out_);
  Notices notices;
  ASSERT_TRUE(import_user_data(out_, notices.listeners(&connected)));

  EXPECT_EQ(mine->get("algorithms.tactile_binary.sensitivity"), ParamValue(2.25));
  // The imported value is already in the file, so taking it over must not mark the store as having
  // something to save.
  EXPECT_FALSE(mine->dirty());
  EXPECT_FALSE(other_user->get("algorithms.tactile_binary.sensitivity"));
  EXPECT_FALSE(other_device->get("algorithms.tactile_binary.sensitivity"));
  // Its own next save keeps the imported value and the file's other parameters.
  ASSERT_TRUE(mine->set("algorithms.emf_poses.rate_divider", ParamValue(4)));
  // Had the store kept its old 1.5, this save would write it back over the imported 2.25.
  ASSERT_TRUE(mine->save(owner.user_id));
  auto table = params::read_param_file("KG1A", owner.user_id).value();
  EXPECT_EQ(float_at(table, "algorithms.tactile_binary.sensitivity"), 2.25);
  const ParamValue* divider = toml_path::find_by_path(table, "algorithms.emf_poses.rate_divider");
  ASSERT_TRUE(divider);
  EXPECT_EQ(*divider, ParamValue(4));
  EXPECT_EQ(notices.seen.size(), 1u);  // one hand model in the bundle
}

}  // namespace
}  // namespace kivo::sdk::bundle
