/*
 * Pins down how a device's parameter store behaves from set to file and back: which paths and
 * values it takes, what marks it dirty, what a save writes, and what loading, reloading or
 * changing the user does. Most tests drive a real store against a temporary home directory and
 * compare whole error texts, so a reworded message fails here. A glove, whose kind has rules, is
 * often set against a second hand, whose kind has none, to show which behaviour comes from the
 * rules. The TOML reader and the hand model cache kept with each glove store are covered too.
 */
#include "sdk/params/param_store.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <regex>
#include <thread>

#include "base/log.hpp"
#include "base/testing/support.hpp"
#include "sdk/families/glove/hand_model.hpp"
#include "sdk/families/registry/registry.hpp"
#include "sdk/params/param_file.hpp"
#include "sdk/params/toml_path.hpp"
#include "sdk/params/tests/temp_home.hpp"

namespace kivo::sdk {
namespace {

namespace fs = std::filesystem;
// The kind with rules in these tests: unlisted paths, wrong types and non-finite numbers are
// refused.
constexpr std::uint8_t kGlove = 1;
// The kind without rules: it takes any path and any value, so tests about files alone use it with
// made-up keys such as x.
constexpr std::uint8_t kHand2 = 2;
constexpr std::string_view kDefaultUserText =
    "Unsupported operation: the default SDK user does not support a custom hand_model_path: "
    "online IK always uses the built-in default URDF. Switch to a named SDK user "
    "(SdkManager::switch_user) before setting hand_model_path";

using families::glove::HandModelText;

// The hand models the glove keeps with its store.
families::glove::HandModels& models(const SdkParamStore& store) {
  return families::glove::hand_models(store);
}

// Folds success and failure into one string, so a single comparison checks both, and a failing
// test prints the actual message.
std::string error_text(const SdkResult<void>& r) { return r ? "ok" : r.error().message(); }

using kivo::testing::write_file;

// Calling value() on a failed parse throws, so bad TOML in a test's own text stops that test at
// once.
ParamTable parse(std::string_view text) { return params::parse_toml(text, "test.toml").value(); }

// A parameter file as the store's reader sees it.
ParamTable read_file(const fs::path& path) { return parse(params::read_text_file(path).value()); }

// Returns a copy, so the result does not depend on the table's lifetime. A missing path gives
// nullopt, which equals no ParamValue, so a comparison fails cleanly instead of reading through
// null.
std::optional<ParamValue> at(const ParamTable& table, std::string_view path) {
  const ParamValue* v = toml_path::find_by_path(table, path);
  return v ? std::optional<ParamValue>(*v) : std::nullopt;
}

std::vector<std::string> temp_files(const fs::path& dir) {
  std::vector<std::string> out;
  // directory_iterator throws on a missing folder; a folder never created simply holds no
  // temporaries.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    if (name.ends_with(".tmp")) out.push_back(name);
  }
  return out;
}

// The glove's rules come from its family, as the SDK manager installs them.
class ParamStoreTest : public testing::TempHomeTest {
 protected:
  // The rules source is process-wide and must be in place before a store is made, so it is
  // installed ahead of everything else.
  void SetUp() override {
    families::install_families();
    TempHomeTest::SetUp();
  }
};

TEST_F(ParamStoreTest, SetRulesOfGloveAndOtherKinds) {
  SdkParamStore glove("SN1", kGlove, "alice", {});
  SdkParamStore hand("SN2", kHand2, "alice", {});

  // The glove's rules list its paths, so an unlisted one is refused by name. The second hand has
  // no list, and a dotted path builds the tables on the way: foo.bar becomes bar inside foo.
  EXPECT_EQ(error_text(glove.set("foo.bar", 1)),
            "Path not found: SDK parameter 'foo.bar' is not defined for this device");
  EXPECT_FALSE(glove.get("foo.bar"));
  EXPECT_EQ(error_text(hand.set("foo.bar", 1)), "ok");
  EXPECT_EQ(hand.get("foo"), ParamValue(ParamTable{{"bar", 1}}));

  EXPECT_EQ(error_text(hand.set("a", 1)), "ok");
  // The save clears the dirty flag, so the checks after the refused set can tell that it changed
  // nothing.
  ASSERT_EQ(error_text(hand.save("alice")), "ok");
  // Key a already holds the number 1, so it cannot also be a table holding b. The refusal must
  // leave both the value and the dirty flag as they were.
  EXPECT_EQ(error_text(hand.set("a.b", 2)),
            "Internal error: path conflict: expected table but found value");
  EXPECT_EQ(hand.get("a"), ParamValue(1));
  EXPECT_FALSE(hand.dirty());
  EXPECT_EQ(error_text(hand.set("a", 3)), "ok");  // still usable
  EXPECT_TRUE(hand.dirty());
}

TEST_F(ParamStoreTest, RuntimeOnlyContentNeverReachesTheFile) {
  SdkParamStore glove("SN1", kGlove, "alice", {});
  ASSERT_FALSE(glove.dirty());
  EXPECT_EQ(error_text(glove.set("hand_model_content", "<robot/>")), "ok");
  // Dirty means there is something to save. A runtime-only value never goes to the file, so
  // setting one leaves the flag alone, though get still returns it.
  EXPECT_FALSE(glove.dirty());
  EXPECT_EQ(glove.get("hand_model_content"), ParamValue("<robot/>"));
  // On a second hand the same key is an ordinary persisted parameter.
  SdkParamStore hand("SN2", kHand2, "alice", {});
  EXPECT_EQ(error_text(hand.set("hand_model_content", "x")), "ok");
  EXPECT_TRUE(hand.dirty());

  // A persisted value is set as well, because a store that is not dirty writes no file and there
  // would be nothing to inspect.
  ASSERT_EQ(error_text(glove.set("algorithms.emf_poses.rate_divider", 2)), "ok");
  ASSERT_EQ(error_text(glove.save("alice")), "ok");
  auto path = params::param_file_path("alice", "SN1").value();
  ParamTable file = read_file(path);
  EXPECT_FALSE(file.contains("hand_model_content"));
  EXPECT_EQ(at(file, "algorithms.emf_poses.rate_divider"), ParamValue(2));
}

TEST_F(ParamStoreTest, RemoveClearsBothTablesAndMarksOnlyPersistedChanges) {
  ParamTable table;
  table.emplace("calibration", ParamTable{{"hand_profile", "kivohand"}});
  // A table passed to the constructor counts as what is already saved, so the store starts out not
  // dirty.
  SdkParamStore glove("SN3", kGlove, "alice", std::move(table));
  ASSERT_FALSE(glove.dirty());
  // Here calibration exists but hand_model_paths under it does not. The removal reports false and
  // must neither create the missing table nor mark the store dirty.
  EXPECT_FALSE(glove.remove("calibration.hand_model_paths.hand_1"));  // missing nodes
  EXPECT_FALSE(glove.dirty());
  ASSERT_EQ(error_text(glove.set("hand_model_content", "<robot/>")), "ok");
  EXPECT_TRUE(glove.remove("hand_model_content"));
  EXPECT_FALSE(glove.dirty());
  EXPECT_FALSE(glove.get("hand_model_content"));
  // Unlike the runtime-only key above, this one belongs in the file, so removing it is a change to
  // save.
  EXPECT_TRUE(glove.remove("calibration.hand_profile"));
  EXPECT_TRUE(glove.dirty());
  EXPECT_FALSE(glove.get("calibration.hand_profile"));
}

// Three states of the user are told apart: the empty string is the default user, a name is a named
// one, and nullopt means the user is not known. With nullopt the set goes through while
// check_user_may_set reports an error, so the two results are listed separately in each case.
TEST_F(ParamStoreTest, HandModelPathDependsOnTheUser) {
  auto model = std::make_shared<const HandModelText>("m");
  struct Case {
    std::optional<std::string> user;
    std::string set_result;
    std::string allowed;
    bool invalidates;
  };
  const std::vector<Case> cases = {
      {"", std::string(kDefaultUserText), std::string(kDefaultUserText), false},
      {"alice", "ok", "ok", true},
      {std::nullopt, "ok", "Internal error: SDK user is not available", true},
  };
  const std::string urdf = (home_ / "m.urdf").string();
  write_file(urdf, "<robot/>");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user.value_or("<absent>"));
    SdkParamStore glove("SN1", kGlove, c.user, {});
    // A new store is at generation 0, so models kept with 0 count as current and both hands are
    // cached before the path is set.
    models(glove).keep(Handedness::Left, model, 0);
    models(glove).keep(Handedness::Right, model, 0);
    EXPECT_EQ(error_text(glove.check_user_may_set("calibration.hand_model_path")), c.allowed);
    EXPECT_EQ(error_text(glove.set("calibration.hand_model_path", urdf)), c.set_result);
    // An accepted path drops both hands' models and raises the generation by exactly one; a
    // refused path must leave the cache and the generation untouched.
    EXPECT_EQ(models(glove).generation(), c.invalidates ? 1u : 0u);
    EXPECT_EQ(models(glove).cached(Handedness::Left) == nullptr, c.invalidates);
    EXPECT_EQ(models(glove).cached(Handedness::Right) == nullptr, c.invalidates);
  }
  // Other kinds take the path for the default user too.
  SdkParamStore hand("SN2", kHand2, "", {});
  EXPECT_EQ(error_text(hand.set("calibration.hand_model_path", "/m.urdf")), "ok");
}

// A glove's known parameter takes values of its declared type with finite
// numbers only; what is refused reaches neither the store nor the file. A
// kind without rules takes anything.
TEST_F(ParamStoreTest, KnownParamsTakeTheirTypeAndFiniteNumbersOnly) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::string divider = "algorithms.emf_poses.rate_divider";
  const std::string sensitivity = "algorithms.tactile_binary.sensitivity";
  const std::string position = "visualization.waist_to_wrist_offset.position";
  const std::string config = "Invalid configuration: ";
  struct Case {
    std::string path;
    ParamValue value;
    std::string want;  // "ok" or the error's text
  };
  // The order of the checks shows in the texts. An inf for the i64 divider fails on its type and
  // never reaches the finiteness check, while NaN for the f64 sensitivity passes the type and
  // fails as not finite. For an array the message adds the index: inf in second place gives
  // position[1]. The accepted cases show that integers may stand where f64 is declared, alone or
  // inside an array.
  const std::vector<Case> cases = {
      {divider, ParamValue(inf), config + divider + ": invalid type: floating point `inf`, expected i64"},
      {divider, ParamValue(std::nan("")),
       config + divider + ": invalid type: floating point `NaN`, expected i64"},
      {divider, ParamValue(2.5), config + divider + ": invalid type: floating point `2.5`, expected i64"},
      {divider, ParamValue("abc"), config + divider + ": invalid type: string \"abc\", expected i64"},
      {divider, ParamValue(ParamArray{1, 2}), config + divider + ": invalid type: sequence, expected i64"},
      {divider, ParamValue(true), config + divider + ": invalid type: boolean `true`, expected i64"},
      {sensitivity, ParamValue(std::nan("")),
       config + sensitivity + " must be finite (no NaN/Infinity), got NaN"},
      {sensitivity, ParamValue(-inf), config + sensitivity + " must be finite (no NaN/Infinity), got -inf"},
      {sensitivity, ParamValue("1.5"), config + sensitivity + ": invalid type: string \"1.5\", expected f64"},
      {position, ParamValue(ParamArray{0.1, inf, 0.0}),
       config + position + "[1] must be finite (no NaN/Infinity), got inf"},
      {position, ParamValue(ParamArray{0.1, "a", 0.0}),
       config + position + ": invalid type: string \"a\", expected f64"},
      {position, ParamValue("x"), config + position + ": invalid type: string \"x\", expected a sequence"},
      {"hand_model_content", ParamValue(5),
       config + "hand_model_content: invalid type: integer `5`, expected a string"},
      // What the guide says of a divider below 1 (it counts as 1) stays.
      {divider, ParamValue(0), "ok"},
      {sensitivity, ParamValue(3), "ok"},
      {position, ParamValue(ParamArray{1, 2.5, -3}), "ok"},
  };
  SdkParamStore glove("SN1", kGlove, "alice", {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(error_text(glove.set(c.path, c.value)), c.want);
  }
  // Values come back as they were given: a divider of 0 is not raised to 1 in the store.
  EXPECT_EQ(glove.get(divider), ParamValue(0));
  EXPECT_EQ(glove.get(sensitivity), ParamValue(3));
  ASSERT_EQ(error_text(glove.save("alice")), "ok");
  ParamTable file = read_file(params::param_file_path("alice", "SN1").value());
  // The meta table carries the time of the save, which differs on each run. Without it the whole
  // file can be compared, which also shows that nothing refused was written.
  file.erase(file.find("meta"));
  EXPECT_TRUE(file == parse("algorithms.emf_poses.rate_divider = 0\n"
                            "algorithms.tactile_binary.sensitivity = 3\n"
                            "visualization.waist_to_wrist_offset.position = [1, 2.5, -3]\n"));

  SdkParamStore hand("SN2", kHand2, "alice", {});
  // The same path and value the glove refuses: without rules neither the type nor finiteness is
  // checked.
  EXPECT_EQ(error_text(hand.set(divider, ParamValue(inf))), "ok");
}

// A file written before the rules held keeps loading as it is; a value the
// rules refuse counts as unset where it is used, with one warning naming the
// file and the key.
TEST_F(ParamStoreTest, ARefusedValueInAFileLoadsAndIsRefusedWhereUsed) {
  // A named user's files lie under users and the user's name; the default user's lie directly in
  // params.
  const fs::path file = sdk_root() / "users/alice/params/SN1.toml";
  write_file(file,
             "[algorithms.emf_poses]\nrate_divider = inf\n"
             "[algorithms.tactile_binary]\nsensitivity = nan\n"
             "[visualization.waist_to_wrist_offset]\nposition = [0.1, 0.2, 0.3]\n");
  auto store = SdkParamStore::load("SN1", kGlove, "alice");
  ASSERT_TRUE(store.has_value()) << store.error().message();
  SdkParamStore& glove = **store;
  // Plain get returns what the file holds, refused or not; only get_checked applies the rules. The
  // inf therefore has to be still there.
  const auto stored = glove.get("algorithms.emf_poses.rate_divider");
  ASSERT_TRUE(stored && stored->as_floating_point());
  EXPECT_TRUE(std::isinf(*stored->as_floating_point()));
  log::ScopedCapture cap("kivo_sdk::params=warn");
  // Reading twice shows that a refused value is told once: two bad keys read two times give two
  // records, not four. The valid position is returned each time and adds none.
  for (int read = 0; read < 2; ++read) {
    EXPECT_FALSE(glove.get_checked("algorithms.emf_poses.rate_divider"));
    EXPECT_FALSE(glove.get_checked("algorithms.tactile_binary.sensitivity"));
    EXPECT_EQ(glove.get_checked("visualization.waist_to_wrist_offset.position"),
              ParamValue(ParamArray{0.1, 0.2, 0.3}));
  }
  auto warned = cap.records();
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0].message,
            "Ignoring algorithms.emf_poses.rate_divider in " + file.string() +
                ": algorithms.emf_poses.rate_divider: invalid type: floating point `inf`, "
                "expected i64; its default applies");
  EXPECT_EQ(warned[1].message,
            "Ignoring algorithms.tactile_binary.sensitivity in " + file.string() +
                ": algorithms.tactile_binary.sensitivity must be finite (no NaN/Infinity), got "
                "NaN; its default applies");
  // A value set since is used; one refused again is told again.
  ASSERT_EQ(error_text(glove.set("algorithms.emf_poses.rate_divider", 2)), "ok");
  EXPECT_EQ(glove.get_checked("algorithms.emf_poses.rate_divider"), ParamValue(2));
  // Unlike set, which refuses this string for the divider, adopt_saved_value takes it, so a
  // refused value can get into a store that is already running.
  ASSERT_TRUE(glove.adopt_saved_value("alice", "algorithms.emf_poses.rate_divider", ParamValue("x")));
  EXPECT_FALSE(glove.get_checked("algorithms.emf_poses.rate_divider"));
  // Two warnings from the first reads and one for the newly adopted value make three.
  EXPECT_EQ(cap.records().size(), 3u);
}

// The last argument of keep is the generation the caller saw when it loaded the model. Both models
// hold the same text, so the comparisons are of pointers and show which object was kept.
TEST_F(ParamStoreTest, CacheKeepsTheFirstModelAndDropsStaleOnes) {
  SdkParamStore glove("SN1", kGlove, "alice", {});
  auto first = std::make_shared<const HandModelText>("m");
  auto second = std::make_shared<const HandModelText>("m");
  EXPECT_EQ(models(glove).keep(Handedness::Left, first, 0), first);
  // The slot is taken, so the caller gets the first model back and all users share one object.
  EXPECT_EQ(models(glove).keep(Handedness::Left, second, 0), first);
  // This moves the generation from 0 to 1, so the next keep with 0 is out of date. The caller
  // still gets its own model, but later callers must not find it in the cache.
  models(glove).invalidate();
  // Loaded before the change: served, not kept.
  EXPECT_EQ(models(glove).keep(Handedness::Left, second, 0), second);
  EXPECT_EQ(models(glove).cached(Handedness::Left), nullptr);
}

TEST_F(ParamStoreTest, SaveWritesNestedTableWithMeta) {
  SdkParamStore glove("SN1", kGlove, "alice", {});
  ASSERT_EQ(error_text(glove.set("visualization.waist_to_wrist_offset.position",
                                 ParamArray{0.2, 0.0, 1.0})),
            "ok");
  ASSERT_EQ(error_text(glove.save("alice")), "ok");
  // Spelled out instead of asked from param_file_path, so that a change in the folder layout fails
  // here.
  fs::path path = home_ / ".kivo/sdk/users/alice/params/SN1.toml";
  ASSERT_TRUE(fs::exists(path));
  ParamTable file = read_file(path);
  EXPECT_EQ(at(file, "meta.device_sn"), ParamValue("SN1"));
  auto last_modified = at(file, "meta.last_modified");
  // A missing or non-string stamp becomes the empty string, which fails the pattern below instead
  // of dereferencing null.
  std::string stamp = last_modified && last_modified->as_string() ? *last_modified->as_string() : "";
  // The stamp must be in UTC, written +00:00, with no fraction or one of 3, 6 or 9 digits: a time
  // ending in .123+00:00 passes, one ending in .12+00:00 does not.
  EXPECT_TRUE(std::regex_match(
      stamp, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00$)")))
      << stamp;
  file.erase(file.find("meta"));
  EXPECT_TRUE(file == parse("visualization.waist_to_wrist_offset.position = [0.2, 0.0, 1.0]"));
  EXPECT_FALSE(glove.dirty());

  // Not dirty: a second save writes nothing.
  fs::remove(path);
  ASSERT_EQ(error_text(glove.save("alice")), "ok");
  EXPECT_FALSE(fs::exists(path));

  // The user changed meanwhile: nothing is written.
  ASSERT_EQ(error_text(glove.set("algorithms.emf_poses.rate_divider", 3)), "ok");
  // The argument is the user the caller believes is current. A mismatch is refused before writing,
  // so one user's values cannot land in another's file.
  EXPECT_EQ(error_text(glove.save("bob")),
            "Internal error: SDK user changed during operation: expected 'bob', current 'alice'");
  EXPECT_FALSE(fs::exists(path));
  // An unknown user is not the default one: set works, but even a save for the empty user name is
  // refused.
  SdkParamStore unknown("SN1", kGlove, std::nullopt, {});
  ASSERT_EQ(error_text(unknown.set("algorithms.emf_poses.rate_divider", 3)), "ok");
  EXPECT_EQ(error_text(unknown.save("")), "Internal error: SDK user is not available");
}

TEST_F(ParamStoreTest, LoadAndSaveOfFilesThatNeedCleaning) {
  fs::path meta_only = sdk_root() / "params/SNM.toml";
  fs::path runtime_only = sdk_root() / "params/SNR.toml";
  // Both files hold only what the store drops when it reads: the meta table in one, a runtime-only
  // key in the other.
  write_file(meta_only, "[meta]\ndevice_sn = 'SNM'\n");
  write_file(runtime_only, "hand_model_content = 'x'\n");
  for (const auto& [sn, path] : {std::pair{"SNM", meta_only}, std::pair{"SNR", runtime_only}}) {
    SCOPED_TRACE(sn);
    auto store = SdkParamStore::load(sn, kGlove, "");
    ASSERT_TRUE(store.has_value()) << store.error().message();
    // Nothing is left after the cleaning, so the table no longer matches the file and the store is
    // dirty from the start. Saving an empty table removes the file instead of writing one with
    // meta alone.
    EXPECT_TRUE((*store)->dirty());
    ASSERT_EQ(error_text((*store)->save("")), "ok");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE((*store)->dirty());
  }
  // A missing file is an empty table; an unparsable one names the file.
  auto missing = SdkParamStore::load("SNX", kGlove, "");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE((*missing)->dirty());
  fs::path bad = sdk_root() / "params/SNB.toml";
  // The array is never closed, so parsing fails. The load must report that instead of treating the
  // file as missing, which would give an empty store.
  write_file(bad, "a = [\n");
  auto broken = SdkParamStore::load("SNB", kGlove, "");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().message().starts_with(
      "Internal error: failed to parse param file " + bad.string() + ": "))
      << broken.error().message();
}

// A device reached over the network was once known by its network key ('.'
// as '_'): its parameter file under that spelling is still its own, until a
// save writes the real spelling, which is read first from then on.
TEST_F(ParamStoreTest, AFileUnderTheNetworkKeysSpellingIsStillFound) {
  // The name that replaces each dot of GLVJ.2026.01 with an underscore; no file under the real
  // serial exists yet.
  write_file(sdk_root() / "params/GLVJ_2026_01.toml",
             "[algorithms.emf_poses]\nrate_divider = 3\n");
  auto store = SdkParamStore::load("GLVJ.2026.01", kGlove, "");
  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_EQ((*store)->get("algorithms.emf_poses.rate_divider"), ParamValue(3));
  // A changed value is needed, as only a dirty store writes. The 4 also differs from the 3 in the
  // older file, so the next load shows which of the two was read.
  ASSERT_EQ(error_text((*store)->set("algorithms.emf_poses.rate_divider", 4)), "ok");
  ASSERT_EQ(error_text((*store)->save("")), "ok");
  EXPECT_TRUE(fs::exists(sdk_root() / "params/GLVJ.2026.01.toml"));
  auto again = SdkParamStore::load("GLVJ.2026.01", kGlove, "");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->get("algorithms.emf_poses.rate_divider"), ParamValue(4));
  // A serial without dots has no other spelling.
  auto plain = SdkParamStore::load("GLVJ_2026_02", kGlove, "");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE((*plain)->get("algorithms.emf_poses.rate_divider"));
}

TEST(ParseToml, RefusesWhatTheParserTripsOverAndKeepsValidFiles) {
  // Valid texts that lie close to the refused ones: a byte order mark at the start, non-ASCII
  // characters in comments and quoted keys, arrays spread over lines, CRLF, and unmatched brackets
  // inside comments and strings. A check that counted brackets without following strings and
  // comments would refuse them.
  const std::string valid[] = {
      "\xEF\xBB\xBF" "a = 1\n",
      "# caf\xC3\xA9 [\n[t] # \xC3\xA9\n\"k\xC3\xA9\" = \"\xC3\xA9 [\\\" x\"\n",
      "a = [\n  [1, 2],\n  [3],\n]\n[\"x]y\".'z' ]\nb = { c = [1] }\n[[arr]]\n",
      "s = \"\"\"\n[not a header\n\xC3\xA9\"\"\"\nl = '''\n[\n'''\nt = \"\\t\"\r\n",
  };
  for (const auto& text : valid) {
    auto parsed = params::parse_toml(text, "p.toml");
    EXPECT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
  }
  struct Case {
    std::string text;
    std::string error;
  };
  const Case refused[] = {
      {"[ \nx]\n", "table header must end on its own line (line 1, column 3)"},
      {"v\xEF\xBB\xBB", "non-ASCII characters are only allowed in strings and comments (line 1, column 2)"},
      {"a = 1\nb = \"x\x01\"\n", "control character U+0001 is not allowed (line 2, column 7)"},
      {"a = 'x'\x7F\n", "control character U+007F is not allowed (line 1, column 8)"},
      {"# \xC3\xA9\xC3\n", "invalid UTF-8 sequence (line 1, column 4)"},
      {"s = '\xED\xA0\x80'", "invalid UTF-8 sequence (line 1, column 6)"},
  };
  for (const auto& c : refused) {
    auto parsed = params::parse_toml(c.text, "p.toml");
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), c.error);
  }
}

TEST_F(ParamStoreTest, SaveNeverOverwritesAFileThatFailedToParse) {
  // One bad line made the load fail; the store the device got instead is
  // empty, and its first save must not wipe the user's other values.
  fs::path path = sdk_root() / "params/SNB.toml";
  const std::string kept = "gain = 3\nname = 'mine'\nbroken = [\n";
  // Two ways to fail: an array left open, and a byte that is not valid UTF-8. Both must be set
  // aside in the same manner.
  for (const std::string& text : {kept, std::string("gain = 3\n\xff\n")}) {
    SCOPED_TRACE(text);
    // Clears the file the round before set aside, so that the count of exactly one below holds for
    // each round.
    fs::remove_all(path.parent_path());
    write_file(path, text);
    ASSERT_FALSE(SdkParamStore::load("SNB", kGlove, "").has_value());
    SdkParamStore store("SNB", kGlove, "", {});
    ASSERT_EQ(error_text(store.set("algorithms.emf_poses.rate_divider", 3)), "ok");
    log::ScopedCapture cap("warn");
    // The save itself succeeds. On finding a file that does not parse, it moves that file to a new
    // name first and then writes its own.
    ASSERT_EQ(error_text(store.save("")), "ok");
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(path.parent_path())) {
      if (e.path().filename().string().starts_with("SNB.toml.bad-")) aside.push_back(e.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    // The name ends in a UTC time, eight digits for the day and six for the time of day, which
    // tells copies from different moments apart.
    EXPECT_TRUE(std::regex_match(aside[0].filename().string(),
                                 std::regex(R"(SNB\.toml\.bad-\d{8}T\d{6}Z)")));
    // Read in binary, so the comparison covers every byte, including line ends and the invalid
    // one.
    std::ifstream in(aside[0], std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
    auto warned = cap.find(aside[0].string(), "kivo_sdk::params");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_TRUE(warned[0].message.starts_with("Param file " + path.string() + " failed to parse ("))
        << warned[0].message;
    // The new file holds what was saved; a second save finds it sound.
    EXPECT_EQ(at(read_file(path), "algorithms.emf_poses.rate_divider"), ParamValue(3));
    ASSERT_EQ(error_text(store.set("algorithms.emf_poses.rate_divider", 4)), "ok");
    ASSERT_EQ(error_text(store.save("")), "ok");
    // Still the one warning from the first save: the file now parses, so nothing more is set
    // aside.
    EXPECT_EQ(cap.records().size(), 1u);
  }
}

TEST_F(ParamStoreTest, NamesAreValidatedBeforeAnyFileIsTouched) {
  struct Case {
    std::string user;
    std::string sn;
    std::string text;
  };
  // In the second case both names are bad and the user's is the one reported, so the user id is
  // checked before the serial number. Spaces, separators and parent folders are refused since both
  // names become parts of a path.
  const std::vector<Case> cases = {
      {"..", "SN1", "Internal error: invalid SDK user id for storage: \"..\""},
      {"a b", "", "Internal error: invalid SDK user id for storage: \"a b\""},
      {"alice", "", "Internal error: invalid device serial number ''; expected a non-empty safe "
                    "device serial name"},
      {"alice", "a/b", "Internal error: invalid device serial number 'a/b'; expected a non-empty "
                       "safe device serial name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + "|" + c.sn);
    auto read = params::read_param_file(c.sn, c.user);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), c.text);
    // Neither the constructor nor set checks the names; a bad one shows only at save, and with the
    // same text as when reading.
    SdkParamStore store(c.sn, kHand2, c.user, {});
    ASSERT_EQ(error_text(store.set("x", 1)), "ok");
    EXPECT_EQ(error_text(store.save(c.user)), c.text);
    // The refused save must keep the flag, or the change would be taken as written and never saved
    // again.
    EXPECT_TRUE(store.dirty());
  }
  // Not even the root folder may appear, which shows the names are checked before any directory is
  // created.
  EXPECT_FALSE(fs::exists(home_ / ".kivo"));
}

TEST_F(ParamStoreTest, FailedReplaceNamesBothPathsAndLeavesNoTemporary) {
  fs::path target = sdk_root() / "params/SN1.toml";
  fs::create_directories(target / "sub");  // a non-empty directory cannot be replaced
  SdkParamStore store("SN1", kHand2, "", {});
  ASSERT_EQ(error_text(store.set("x", 1)), "ok");
  std::string text = error_text(store.save(""));
  // The temporary sits in the target's own folder, under a hidden name with the file's name and 32
  // hexadecimal digits; the error has to name it along with the target.
  std::regex pattern("^Internal error: failed to replace param file " + target.string() +
                     " with " + (sdk_root() / "params").string() +
                     R"(/\.SN1\.toml\.[0-9a-f]{32}\.tmp: .+$)");
  EXPECT_TRUE(std::regex_match(text, pattern)) << text;
  EXPECT_TRUE(store.dirty());
  // A failed replace has to remove the temporary it wrote, or each new try would leave another
  // behind.
  EXPECT_TRUE(temp_files(target.parent_path()).empty());
}

TEST_F(ParamStoreTest, ReloadInstallsTablesAndEmptiesRuntimeState) {
  auto a = std::make_shared<SdkParamStore>("SN1", kGlove, "alice", ParamTable{});
  auto b = std::make_shared<SdkParamStore>("SN2", kHand2, "alice", ParamTable{});
  ASSERT_EQ(error_text(a->set("hand_model_content", "x")), "ok");
  // The runtime value, the unsaved 4 and the cached model are all state of the old user, and none
  // may survive the reload.
  ASSERT_EQ(error_text(a->set("algorithms.emf_poses.rate_divider", 4)), "ok");  // unsaved
  models(*a).keep(Handedness::Left, std::make_shared<const HandModelText>("m"), 0);
  // Takes tables that are already read and gives them to several stores in one call, together with
  // the new user.
  SdkParamStore::reload_for_user(
      "bob", {{a, parse("algorithms.emf_poses.rate_divider = 2\nmeta.device_sn = 'SN1'\n"
                         "calibration.tip_offsets = [1.0]")},
              {b, parse("k = 1")}});
  EXPECT_EQ(a->current_user(), "bob");
  // The 2 comes from the new table; the unsaved 4 is discarded, not merged.
  EXPECT_EQ(a->get("algorithms.emf_poses.rate_divider"), ParamValue(2));
  EXPECT_FALSE(a->get("hand_model_content"));
  EXPECT_FALSE(a->get("meta"));
  EXPECT_TRUE(a->dirty());  // normalisation dropped the retired key
  EXPECT_EQ(models(*a).cached(Handedness::Left), nullptr);
  EXPECT_EQ(models(*a).generation(), 1u);
  EXPECT_EQ(b->get("k"), ParamValue(1));
  // Nothing had to be dropped from this table, so it still matches its file and the store is not
  // dirty.
  EXPECT_FALSE(b->dirty());
}

// Threads get, set, save, reload and invalidate one store; run under TSan,
// which also checks the lock order.
TEST_F(ParamStoreTest, ConcurrentUseIsSafe) {
  auto store = std::make_shared<SdkParamStore>("SN1", kGlove, "alice", ParamTable{});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The lambda copies the shared pointer, so each thread holds the store alive on its own.
    threads.emplace_back([store, t] {
      for (int i = 0; i < 300; ++i) {
        // Adding t shifts the threads against each other: at i = 0 the four threads take cases 0,
        // 1, 2 and 3, so different operations overlap.
        switch ((i + t) % 5) {
          case 0:
            (void)store->set("algorithms.emf_poses.rate_divider", i);
            break;
          case 1:
            (void)store->get("algorithms.emf_poses.rate_divider");
            break;
          case 2:
            (void)store->set("calibration.hand_model_path", "/m.urdf");
            break;
          case 3:
            // Another thread may set the path between reading the generation and keeping the
            // model; keep then sees an old generation and leaves the cache alone.
            models(*store).keep(Handedness::Right, std::make_shared<const HandModelText>("m"),
                                           models(*store).generation());
            (void)store->get("hand_model_content");
            (void)store->check_user_may_set("calibration.hand_model_path");
            if (i % 30 == 0) {
              SdkParamStore::reload_for_user(
                  "alice", {{store, parse("calibration.hand_model_path = '/m.urdf'")}});
            }
            break;
          default:
            (void)store->set("hand_model_content", "x");
            if (i % 50 == 0) (void)store->save("alice");
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // This holds for any interleaving. A reload drops the divider, but i is a multiple of 30 there,
  // so only thread 3 reloads, last at i = 270, and the same thread sets the divider again at i =
  // 272.
  EXPECT_TRUE(store->get("algorithms.emf_poses.rate_divider").has_value());
  // The sets and the reloads all use the same path, so the final value does not depend on which
  // came last.
  EXPECT_EQ(store->get("calibration.hand_model_path"), ParamValue("/m.urdf"));
}

}  // namespace
}  // namespace kivo::sdk
