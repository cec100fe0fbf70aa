/*
 * Checks the configuration path from YAML text to one side's resolved values, along with the
 * built-in documents and the URDF lookup. In the table-driven tests `doc` assembles a document
 * from `DocParts`, `resolve_text` reads and resolves it, and `error_text` makes success and
 * failure comparable as strings. Built-in documents go through the same reader and resolver, so
 * their tables also pin the link names and tuning values they carry.
 */
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "retargeting/config.hpp"

namespace kivo::retargeting {
namespace {

// The defaults form a document that resolves, so a case sets just the part under test.
// `extra_optimizer` is pasted in as whole lines, each indented by two spaces and ended by a
// newline, to keep `link_naming` its sibling.
struct DocParts {
  std::string type = "TopoOptimizer";
  std::string palm = "palm_link";
  std::string fingers = "[f1, f2, f3, f4, f5]";
  std::string extra_optimizer;
  std::optional<std::string> retarget = "retarget:\n  lp_alpha: 0.5\n";
};

std::string doc(const DocParts& p) {
  // Doubled braces are fmt's escape: `{{finger}}_l1` is written as `{finger}_l1`. Inserted
  // arguments are not scanned again, so a `palm` of `{finger}` needs single braces.
  std::string out = fmt::format(
      "optimizer:\n"
      "  type: {}\n"
      "  urdf_path: \"robots/{{hand_side}}.urdf\"\n"
      "{}"
      "  link_naming:\n"
      "    prefix: \"{{hand_side}}_\"\n"
      "    palm: \"{}\"\n"
      "    fingers: {}\n"
      "    link1: \"{{finger}}_l1\"\n"
      "    link2: \"{{finger}}_l2\"\n"
      "    pip: \"{{finger}}_l3\"\n"
      "    dip: \"{{finger}}_l4\"\n"
      "    tip: \"{{finger}}_tip\"\n",
      p.type, p.extra_optimizer, p.palm, p.fingers);
  // Appended at top level, so the text starts in the first column and may bring further top-level
  // keys; an unset value leaves the section out altogether.
  if (p.retarget) out += *p.retarget;
  return out;
}

std::expected<RetargetConfig, RetargetError> resolve_text(const std::string& text,
                                                          HandSide side = HandSide::Left) {
  auto raw = RawConfig::from_yaml(text);
  if (!raw) return std::unexpected(raw.error());
  return RetargetConfig::resolve(*raw, side);
}

// `(ok)` lets a table expect success and makes an unwanted success readable in the failure output.
std::string error_text(const std::expected<RetargetConfig, RetargetError>& r) {
  return r ? std::string("(ok)") : r.error().message();
}

TEST(ConfigTemplate, ExpansionAndErrors) {
  struct Case {
    std::string tmpl;
    std::string side;
    std::optional<std::string> finger;
    std::string expected;  // expansion, or the error display text
  };
  // A lone closing brace is plain text, while an opening one without its partner fails even after
  // an earlier placeholder has expanded. Names match by exact case, so `{Hand_side}` is
  // unsupported. `{finger}` is a known name, so using it without a finger gets a message of its
  // own.
  const Case cases[] = {
      {"plain", "left", std::nullopt, "plain"},
      {"a}b", "left", std::nullopt, "a}b"},
      {"{hand_side}_{hand_side[0]}", "left", std::nullopt, "left_l"},
      {"{hand_side}_{hand_side[0]}", "right", std::nullopt, "right_r"},
      {"x{hand_side[0]}y", "", std::nullopt, "xy"},
      {"{finger}_tip", "left", "thumb", "thumb_tip"},
      {"{finger}_palm", "left", std::nullopt,
       "config error: '{finger}' not allowed in template '{finger}_palm' here"},
      {"pre{hand_side", "left", std::nullopt,
       "config error: unclosed '{' in template 'pre{hand_side'"},
      {"{}", "left", std::nullopt, "config error: unsupported placeholder '{}' in template '{}'"},
      {"a_{Hand_side}_b", "left", std::nullopt,
       "config error: unsupported placeholder '{Hand_side}' in template 'a_{Hand_side}_b'"},
      {"{hand_side}{x", "left", std::nullopt, "config error: unclosed '{' in template '{hand_side}{x'"},
  };
  for (const Case& c : cases) {
    auto finger = c.finger ? std::optional<std::string_view>(*c.finger) : std::nullopt;
    auto r = LinkNaming::expand_template(c.tmpl, c.side, finger);
    EXPECT_EQ(r ? *r : r.error().message(), c.expected) << c.tmpl;
  }
}

TEST(ConfigResolve, FailuresInOrder) {
  struct Case {
    DocParts parts;
    std::string expected;
  };
  // Type names compare with exact case. The `finger_palm` case keeps the default five fingers, so
  // it passes the count check and fails when the palm is expanded without a finger.
  DocParts lower_type;
  lower_type.type = "topooptimizer";
  DocParts four;
  four.fingers = "[a, b, c, d]";
  four.palm = "{finger}";  // the count is checked before any expansion
  DocParts six;
  six.fingers = "[a, b, c, d, e, f]";
  DocParts finger_palm;
  finger_palm.palm = "{finger}_palm";
  const Case cases[] = {
      {lower_type,
       "config error: unsupported optimizer.type 'topooptimizer': only TopoOptimizer is ported"},
      {four,
       "config error: link_naming.fingers must list exactly 5 fingers (thumb..pinky), got 4"},
      {six,
       "config error: link_naming.fingers must list exactly 5 fingers (thumb..pinky), got 6"},
      {finger_palm, "config error: '{finger}' not allowed in template '{finger}_palm' here"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(resolve_text(doc(c.parts))), c.expected);
}

TEST(ConfigResolve, ValuesAndDefaults) {
  struct Case {
    std::string name;
    std::optional<std::string> retarget;
    double lp_alpha;
    double lambda_smooth;
    Vec3d rotation;
    Vec3d wrist;
  };
  // An absent section yields `lp_alpha` 0 while an empty mapping yields 0.2, so the two must stay
  // distinct. The by-hand rotation replaces the plain one instead of merging with it: plain x 10
  // and left z -90 give (0, 0, -90). An explicit null counts as unset for the optional fields.
  const Case cases[] = {
      {"absent section", std::nullopt, 0.0, 2.5, {0, 0, 0}, {0, 0, 0}},
      {"empty mapping", "retarget: {}\n", 0.2, 2.5, {0, 0, 0}, {0, 0, 0}},
      {"by hand wins",
       "retarget:\n  mediapipe_rotation: {x: 10}\n"
       "  mediapipe_rotation_by_hand: {left: {z: -90}, right: {x: 5}}\n",
       0.2, 2.5, {0, 0, -90}, {0, 0, 0}},
      {"plain rotation", "retarget:\n  mediapipe_rotation: {y: 7.5}\n", 0.2, 2.5, {0, 7.5, 0},
       {0, 0, 0}},
      {"explicit nulls",
       "retarget:\n  mediapipe_rotation: ~\n  mediapipe_rotation_by_hand: null\n"
       "  wrist_offset_cm:\n  thumb_offset_cm: null\n  topo: {lambda_smooth: 0.5}\n",
       0.2, 0.5, {0, 0, 0}, {0, 0, 0}},
      {"offset", "retarget:\n  wrist_offset_cm: [1, 2, 3]\n", 0.2, 2.5, {0, 0, 0},
       {0.01, 0.02, 0.03}},
  };
  for (const Case& c : cases) {
    DocParts p;
    p.retarget = c.retarget;
    auto r = resolve_text(doc(p));
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->lp_alpha, c.lp_alpha) << c.name;
    EXPECT_EQ(r->topo.lambda_smooth, c.lambda_smooth) << c.name;
    EXPECT_EQ(r->rotation_deg, c.rotation) << c.name;
    // Compared without tolerance: 1, 2 and 3 cm must give the very doubles written as 0.01, 0.02
    // and 0.03.
    EXPECT_EQ(r->wrist_offset_m, c.wrist) << c.name;
    EXPECT_EQ(r->thumb_offset_m, (Vec3d{0, 0, 0})) << c.name;
    // The path stays a template for the caller to expand, whereas link names are final: prefix
    // `left_` plus `{finger}_l1` with the fifth finger gives `left_f5_l1`.
    EXPECT_EQ(r->urdf_path, "robots/{hand_side}.urdf");
    EXPECT_EQ(r->palm_link, "left_palm_link");
    EXPECT_EQ(r->link1_links[4], "left_f5_l1");
  }
}

TEST(ConfigReader, ReaderMessages) {
  struct Case {
    std::string name;
    std::string text;
    std::string expected;  // exact display text, or a prefix ending in "..."
  };
  DocParts dup;
  dup.retarget = "retarget:\n  lp_alpha: 0.1\n  lp_alpha: 0.2\n";
  DocParts dup_topo;
  dup_topo.retarget = "retarget:\n  topo:\n    edge_eps: 1.0\n    edge_eps: 2.0\n";
  DocParts two_offset;
  two_offset.retarget = "retarget:\n  wrist_offset_cm: [1, 2]\n";
  DocParts negative;
  negative.retarget = "retarget:\n  topo: {first_frame_stage1_maxeval: -1}\n";
  DocParts fraction;
  fraction.retarget = "retarget:\n  topo: {thumb_rel_skip_proximal: 1.5}\n";
  // Null is accepted for optional fields but not for a plain number.
  DocParts null_alpha;
  null_alpha.retarget = "retarget:\n  lp_alpha: ~\n";
  DocParts bad_bool;
  bad_bool.retarget = "retarget:\n  topo: {thumb_free: 1}\n";
  // Both hands are required although this document is resolved for the left only: the reader fails
  // before a side is chosen.
  DocParts by_hand_missing;
  by_hand_missing.retarget = "retarget:\n  mediapipe_rotation_by_hand: {left: {z: 1}}\n";
  DocParts unknown_keys;
  // `Type` differs from `type` by case and is skipped as unknown, not reported as a duplicate; the
  // repeated `norm_delta` passes likewise, being no known field.
  unknown_keys.extra_optimizer = "  mjcf_path: x.xml\n  Type: other\n";
  unknown_keys.retarget = "retarget:\n  norm_delta: 0.04\n  norm_delta: 0.05\nrender: {a: [1]}\n";
  // The first case lacks `urdf_path` too, yet the message names `prefix`: the gap inside the
  // nested mapping is reported ahead of the outer one.
  const Case cases[] = {
      {"missing key", "optimizer:\n  type: TopoOptimizer\n  link_naming: {}\n",
       "yaml parse error: missing field `prefix`"},
      {"missing top", "retarget: {}\n", "yaml parse error: missing field `optimizer`"},
      {"repeated key", doc(dup), "yaml parse error: duplicate field `lp_alpha`"},
      {"repeated nested key", doc(dup_topo), "yaml parse error: duplicate field `edge_eps`"},
      {"two numbers", doc(two_offset), "yaml parse error: invalid length 2..."},
      {"negative count", doc(negative), "yaml parse error: invalid value '-1'..."},
      {"fraction count", doc(fraction), "yaml parse error: invalid value '1.5'..."},
      {"null number", doc(null_alpha), "yaml parse error: invalid value null..."},
      {"number as bool", doc(bad_bool), "yaml parse error: invalid value '1'..."},
      {"by hand needs both", doc(by_hand_missing), "yaml parse error: missing field `right`"},
      {"syntax", "optimizer: [1, 2\n", "yaml parse error: ..."},
      {"not a mapping", "- 1\n", "yaml parse error: invalid value a sequence..."},
      {"empty", "", "yaml parse error: ..."},
      {"unknown keys skipped", doc(unknown_keys), "(ok)"},
  };
  for (const Case& c : cases) {
    std::string got = error_text(resolve_text(c.text));
    // Three dots mark a prefix match: they are cut off and the rest must begin the message, so
    // `yaml parse error: ...` checks just the kind.
    if (c.expected.ends_with("...")) {
      EXPECT_TRUE(got.starts_with(c.expected.substr(0, c.expected.size() - 3)))
          << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
  }
}

TEST(ConfigBuiltin, DocumentsResolveForBothSides) {
  struct Case {
    HandModel model;
    HandSide side;
    std::string palm;
    std::string link1, link2, pip, dip, tip;  // thumb
    std::string last_tip;
    std::string urdf;
  };
  // One document serves both sides through its templates; the first profile spells the side out
  // and the second uses its first letter, as in `left_palm_link` and `l_wrist`.
  const Case cases[] = {
      {HandModel::KivoHand, HandSide::Left, "left_palm_link", "left_finger1_link1",
       "left_finger1_link2", "left_finger1_link3", "left_finger1_link4", "left_finger1_tip_link",
       "left_finger5_tip_link", "kivo_hand/left.urdf"},
      {HandModel::KivoHand, HandSide::Right, "right_palm_link", "right_finger1_link1",
       "right_finger1_link2", "right_finger1_link3", "right_finger1_link4",
       "right_finger1_tip_link", "right_finger5_tip_link", "kivo_hand/right.urdf"},
      {HandModel::KivoHand2, HandSide::Left, "l_wrist", "l_thumb_proximal_abd", "l_thumb_proximal",
       "l_thumb_middle", "l_thumb_distal", "l_thumb_tip", "l_pinky_tip", "kivo_hand_2/left.urdf"},
      {HandModel::KivoHand2, HandSide::Right, "r_wrist", "r_thumb_proximal_abd",
       "r_thumb_proximal", "r_thumb_middle", "r_thumb_distal", "r_thumb_tip", "r_pinky_tip",
       "kivo_hand_2/right.urdf"},
  };
  for (const Case& c : cases) {
    auto raw = RawConfig::from_yaml(builtin_config_text(c.model));
    ASSERT_TRUE(raw) << raw.error().message();
    auto r = RetargetConfig::resolve(*raw, c.side);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->palm_link, c.palm);
    EXPECT_EQ(r->link1_links[0], c.link1);
    EXPECT_EQ(r->link2_links[0], c.link2);
    EXPECT_EQ(r->pip_links[0], c.pip);
    EXPECT_EQ(r->dip_links[0], c.dip);
    EXPECT_EQ(r->tip_links[0], c.tip);
    EXPECT_EQ(r->tip_links[4], c.last_tip);
    // `resolve` left the path unexpanded; once expanded it must equal a registered URDF path
    // exactly. The lookup shows that an entry exists, not that it parses as a robot.
    auto path = LinkNaming::expand_template(r->urdf_path, side_text(c.side), std::nullopt);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, c.urdf);
    EXPECT_TRUE(builtin_urdf(*path));
    EXPECT_EQ(r->lp_alpha, 0.2);
    EXPECT_EQ(r->wrist_offset_m, (Vec3d{0, 0, 0}));
    EXPECT_EQ(r->rotation_deg,
              (Vec3d{0, 0, c.model == HandModel::KivoHand2 ? -90.0 : 0.0}));
  }
  // Dereferenced without a check, because the loop above would already have left the test had this
  // document failed to read.
  auto second = RetargetConfig::resolve(*RawConfig::from_yaml(builtin_config_text(HandModel::KivoHand2)),
                                        HandSide::Right);
  ASSERT_TRUE(second);
  const std::array<std::string, 5> tips{"r_thumb_tip", "r_index_finger_tip",
                                        "r_middle_finger_tip", "r_ring_finger_tip", "r_pinky_tip"};
  EXPECT_EQ(second->tip_links, tips);
}

TEST(ConfigBuiltin, TuningValues) {
  for (HandModel m : {HandModel::KivoHand, HandModel::KivoHand2}) {
    const bool first = m == HandModel::KivoHand;
    auto raw = RawConfig::from_yaml(builtin_config_text(m));
    ASSERT_TRUE(raw);
    const TopoConfig& t = raw->retarget.topo;
    EXPECT_EQ(raw->optimizer.type, "TopoOptimizer");
    EXPECT_FALSE(raw->retarget.mediapipe_rotation);
    EXPECT_FALSE(raw->retarget.thumb_offset_cm);
    // Matched to `expected` by position, so both lists must change together. The printed index
    // identifies the failing entry: 3 is `lambda_smooth`, 0.01 here against the struct's default
    // of 2.5.
    const double values[] = {t.lambda_warm, t.lambda_lap, t.lambda_pose, t.lambda_smooth,
                             t.nlopt_ftol_abs, t.edge_eps, t.topo_distance_scale,
                             t.robot_keypoint_backoff_m, t.lambda_thumb_rel,
                             t.thumb_rel_full_rad, t.thumb_rel_off_rad, t.lambda_antirev};
    const double expected[] = {1.0, 150.0, 0.1, 0.01, 1e-4, 1e-8, 50.0, 0.0,
                               first ? 5.0 : 0.5, 0.35, first ? 0.80 : 0.50, 20.0};
    for (std::size_t i = 0; i < std::size(values); ++i) EXPECT_EQ(values[i], expected[i]) << i;
    EXPECT_EQ(t.first_frame_stage1_maxeval, 50u);
    EXPECT_EQ(t.later_frame_stage1_maxeval, 1u);
    EXPECT_EQ(t.first_frame_stage2_maxeval, 80u);
    EXPECT_EQ(t.later_frame_stage2_maxeval, 10u);
    EXPECT_TRUE(t.thumb_free);
    EXPECT_EQ(t.thumb_rel_skip_proximal, first ? 1u : 2u);
  }
}

TEST(ConfigBuiltin, UnknownUrdfPath) {
  // Near misses in case or with a trailing space fail: the lookup neither trims nor folds case,
  // and the message repeats the path as given.
  for (std::string path : {"kivo_hand/LEFT.urdf", "kivo_hand/left.urdf ", "", "kivo_hand_3/left.urdf"}) {
    auto r = builtin_urdf(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("config error: builtin urdf '{}' not found", path));
  }
}

}  // namespace
}  // namespace kivo::retargeting
