/*
 * Runs the dotted-path functions and the parameter normalizer over lists of small TOML documents.
 * A modifying case parses its start text, changes the table in place and compares it with a second
 * parsed text, so the returned result and the effect on the table are checked together. The
 * normalizer test installs the family rules before its loop, because the glove cases rely on them.
 * SCOPED_TRACE names the current case, since all cases of a loop share the same assertions.
 */
#include "sdk/params/toml_path.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "sdk/families/registry/registry.hpp"
#include "sdk/params/normalize.hpp"
#include "sdk/params/param_file.hpp"
#include "sdk/params/param_store.hpp"
#include "sdk/params/toml_writer.hpp"

namespace kivo::sdk {
namespace {

// Unwraps the result without looking at it, so the literals passed here must be valid TOML.
ParamTable parse(std::string_view text) { return params::parse_toml(text, "test.toml").value(); }

// Used for failure messages only; a table the writer refuses still prints as a placeholder instead
// of hiding the mismatch.
std::string show(const ParamTable& t) { return toml_writer::document(t).value_or("<error>"); }

// Compares tables rather than text, so the spelling of the expected document is free: `a.b = 1`
// and `a = { b = 1 }` describe the same table.
void expect_table(const ParamTable& actual, std::string_view expected_toml) {
  ParamTable expected = parse(expected_toml);
  EXPECT_TRUE(actual == expected) << "got:\n" << show(actual) << "want:\n" << show(expected);
}

TEST(TomlPathTest, SetByPath) {
  struct Case {
    std::string_view start;
    std::string_view path;
    ParamValue value;
    bool conflict;
    std::string_view after;
  };
  // Empty pieces count as keys, so "a..b" nests through a table named '' and "" sets the key ''.
  // The last key may change kind (1 becomes 's'), but a number or an array in an intermediate
  // position is a conflict: for "a.b.c.d" on `a.b = 1` the walk stops at b.
  const std::vector<Case> cases = {
      {"", "a", 1, false, "a = 1"},
      {"", "a.b.c", "x", false, "a.b.c = 'x'"},
      {"a.x = 1", "a.y", 2, false, "a = { x = 1, y = 2 }"},
      {"a = 1", "a", "s", false, "a = 's'"},
      {"", "a..b", 1, false, "a = { '' = { b = 1 } }"},
      {"", "", 5, false, "'' = 5"},
      {"a = 1", "a.b", 2, true, "a = 1"},
      {"a.b = 1", "a.b.c.d", 2, true, "a.b = 1"},
      {"a = [1]", "a.b", 2, true, "a = [1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    ParamTable t = parse(c.start);
    auto r = toml_path::set_by_path(t, c.path, c.value);
    EXPECT_EQ(!r.has_value(), c.conflict);
    if (!r) {
      EXPECT_EQ(r.error().message(), "path conflict: expected table but found value");
    }
    // In the conflict cases `after` equals `start`, which checks that a refused write leaves no
    // half-built tables behind.
    expect_table(t, c.after);
  }
}

TEST(TomlPathTest, GetRemoveAndPrune) {
  const ParamTable t = parse("a.b = 1\n'' = 3\ns = 'x'\n");
  struct Get {
    std::string_view path;
    std::optional<ParamValue> want;
  };
  // Asking for "a" yields the whole sub-table. "a.b.c" and "s.x" try to step through a plain value
  // and give null, just as a missing key does.
  const std::vector<Get> gets = {
      {"a.b", ParamValue(1)}, {"a", ParamValue(parse("b = 1"))}, {"a.c", std::nullopt},
      {"a.b.c", std::nullopt}, {"s.x", std::nullopt}, {"", ParamValue(3)}, {"x", std::nullopt},
  };
  for (const auto& g : gets) {
    SCOPED_TRACE(std::string(g.path));
    const ParamValue* got = toml_path::find_by_path(t, g.path);
    // Copies the found value into an optional so that a null pointer and an expected nullopt
    // compare equal, without dereferencing null.
    EXPECT_EQ(got ? std::optional<ParamValue>(*got) : std::nullopt, g.want);
  }

  struct Remove {
    std::string_view start;
    std::string_view path;
    std::optional<ParamValue> removed;
    std::string_view after;
  };
  // Taking the only entry out of `a` leaves `a = {}`, since removal does not prune. A path blocked
  // by a string and a path that is missing both return nullopt and change nothing.
  const std::vector<Remove> removes = {
      {"a = { b = 1, c = 2 }", "a.b", ParamValue(1), "a = { c = 2 }"},
      {"a.b = 1", "a.b", ParamValue(1), "a = {}"},
      {"a = 's'", "a.b", std::nullopt, "a = 's'"},
      {"a = 1", "x.y", std::nullopt, "a = 1"},
  };
  for (const auto& r : removes) {
    SCOPED_TRACE(std::string(r.start));
    ParamTable m = parse(r.start);
    EXPECT_EQ(toml_path::remove_by_path(m, r.path), r.removed);
    expect_table(m, r.after);
  }

  struct Prune {
    std::string_view start;
    std::string_view after;
    bool empty;
  };
  // In `a.b = {}` b goes first, which empties a, which then goes as well, so the root ends empty
  // and the result is true. `a = [{}]` stays because pruning does not look inside arrays.
  const std::vector<Prune> prunes = {
      {"c = 1\na.b = {}", "c = 1", false},
      {"a.b = {}", "", true},
      {"a = [{}]", "a = [{}]", false},
      {"", "", true},
  };
  for (const auto& p : prunes) {
    SCOPED_TRACE(std::string(p.start));
    ParamTable m = parse(p.start);
    EXPECT_EQ(toml_path::prune_empty_tables(m), p.empty);
    expect_table(m, p.after);
  }
}

TEST(NormalizeTest, EveryStep) {
  families::install_families();  // the glove's rules, as the SDK manager installs them
  struct Case {
    // Selects the rules: `hand_model_content` is removed for kind 1 and kept for kind 2, while
    // `meta` and empty tables are dropped for both.
    std::uint8_t kind;
    std::string_view in;
    std::string_view out;
    // Not the same as `in` differing from `out`: dropping `meta` or an empty table beside `x = 1`
    // reports false, whereas a table that ends up empty reports true, and so does `x = nan`
    // although its content stays.
    bool changed;
  };
  // The glove cases come in near-miss pairs. A blank `kivohand` gives way to the value of
  // `hand_1`, but 'b' or even 3 wins over it. Sensitivity 1, 1.0 and 1.0000000001 are dropped as
  // the default, while 1.01 and the string '1.0' stay. The offset is dropped only when the signs
  // match: y 0.15 with -90 or y -0.15 with 90; 0.15 with 90, a fourth coordinate or a missing
  // `rpy` keeps it.
  const std::vector<Case> cases = {
      // meta and pruning, every kind
      {1, "meta = { device_sn = 'x' }", "", true},
      {2, "x = 1\nmeta = { device_sn = 'x' }", "x = 1", false},
      {2, "a = {}", "", true},
      {2, "x = 1\na = {}", "x = 1", false},
      {2, "hand_model_content = 'u'", "hand_model_content = 'u'", false},
      {2, "x = nan", "x = nan", true},
      // glove removals
      {1, "hand_model_content = 'u'", "", true},
      {1, "calibration.tip_offsets = [1.0]\nk = 1", "k = 1", true},
      {1, "calibration.hand_model_path = ' \t'", "", true},
      {1, "calibration.hand_model_path = '\u3000'", "", true},
      {1, "calibration.hand_model_path = '/m.urdf'", "calibration.hand_model_path = '/m.urdf'", false},
      {1, "calibration.hand_model_path = 5", "calibration.hand_model_path = 5", false},
      {1, "algorithms.tactile_binary.model_dir = 'm'", "", true},
      {1, "calibration.hand_model_paths = { kivohand = ' ', kivohand2 = '' }", "", true},
      // migrations
      {1, "calibration.hand_model_paths.hand_1 = 'a'", "calibration.hand_model_paths.kivohand = 'a'", true},
      {1, "calibration.hand_model_paths = { hand_1 = 'a', kivohand = ' ' }",
       "calibration.hand_model_paths.kivohand = 'a'", true},
      {1, "calibration.hand_model_paths = { hand_1 = 'a', kivohand = 'b' }",
       "calibration.hand_model_paths.kivohand = 'b'", true},
      {1, "calibration.hand_model_paths = { hand_1 = 'a', kivohand = 3 }",
       "calibration.hand_model_paths.kivohand = 3", true},
      {1, "calibration.hand_model_paths.hand_1 = ' '", "", true},
      {1, "calibration.hand_model_paths.hand_1 = 7", "calibration.hand_model_paths.kivohand = 7", true},
      {1, "calibration.hand_model_paths.hand_2 = 'c'", "calibration.hand_model_paths.kivohand2 = 'c'", true},
      // hand profile
      {1, "calibration.hand_profile = 1", "calibration.hand_profile = 'kivohand'", true},
      {1, "calibration.hand_profile = 2", "calibration.hand_profile = 'kivohand2'", true},
      {1, "calibration.hand_profile = 3", "calibration.hand_profile = 3", false},
      {1, "calibration.hand_profile = ' kivohand1 '", "calibration.hand_profile = 'kivohand'", true},
      {1, "calibration.hand_profile = '  '", "", true},
      {1, "calibration.hand_profile = 'kivohand2'", "calibration.hand_profile = 'kivohand2'", false},
      {1, "calibration.hand_profile = true", "calibration.hand_profile = true", false},
      // sensitivity default
      {1, "algorithms.tactile_binary.sensitivity = 1.0", "", true},
      {1, "algorithms.tactile_binary.sensitivity = 1.0000000001", "", true},
      {1, "algorithms.tactile_binary.sensitivity = 1", "", true},
      {1, "algorithms.tactile_binary.sensitivity = 1.01", "algorithms.tactile_binary.sensitivity = 1.01", false},
      {1, "algorithms.tactile_binary.sensitivity = '1.0'", "algorithms.tactile_binary.sensitivity = '1.0'", false},
      // former offset defaults
      {1, "visualization.waist_to_wrist_offset = { position = [0.1, 0.15, 0.05], rpy = [0, 0, -90] }", "", true},
      {1, "visualization.waist_to_wrist_offset = { position = [0.1, -0.15, 0.0500000001], rpy = [0.0, 0.0, 90.0] }", "", true},
      {1, "visualization.waist_to_wrist_offset = { position = [0.1, 0.15, 0.05], rpy = [0.0, 0.0, 90.0] }",
       "visualization.waist_to_wrist_offset = { position = [0.1, 0.15, 0.05], rpy = [0.0, 0.0, 90.0] }", false},
      {1, "visualization.waist_to_wrist_offset = { position = [0.1, 0.15, 0.05, 0], rpy = [0, 0, -90] }",
       "visualization.waist_to_wrist_offset = { position = [0.1, 0.15, 0.05, 0], rpy = [0, 0, -90] }", false},
      {1, "visualization.waist_to_wrist_offset.position = [0.1, 0.15, 0.05]",
       "visualization.waist_to_wrist_offset.position = [0.1, 0.15, 0.05]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    ParamTable t = parse(c.in);
    EXPECT_EQ(params::normalize_param_table(c.kind, t), c.changed);
    // A NaN is unequal to itself, so this case inspects the float directly instead of comparing
    // whole tables.
    if (c.out == "x = nan") {
      const ParamValue* x = core::payload::find_key(t, "x");
      EXPECT_TRUE(x && x->as_floating_point() && std::isnan(*x->as_floating_point()));
    } else {
      expect_table(t, c.out);
    }
  }
}

}  // namespace
}  // namespace kivo::sdk
