/*
 * Turns YAML text into a `RawConfig`, and a `RawConfig` plus a hand side into a `RetargetConfig`
 * with concrete link names and offsets in metres. `from_yaml` parses the text into a node tree,
 * and one reader per section walks it through `read_mapping`, which enforces the rules on
 * duplicate and required keys. Readers address nodes by index, so the tree is passed along with
 * each index. Failures travel up as `ReadError` and become a `RetargetError` only in `from_yaml`.
 * `resolve` runs afterwards on the raw values and does the checks that concern meaning, such as
 * the optimizer type and the finger count.
 */
#include "retargeting/config.hpp"

#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>

#include <fmt/core.h>

#include "base/result.hpp"
#include "retargeting/yaml_tree.hpp"

namespace kivo::retargeting {

// The returned word is also template input: `resolve` passes it as the value of `{hand_side}`, and
// its first letter, `l` or `r`, is what `{hand_side[0]}` yields.
std::string_view side_text(HandSide side) {
  switch (side) {
    case HandSide::Left:
      return "left";
    case HandSide::Right:
      return "right";
  }
  return "right";
}

namespace {

using yaml::Node;
using yaml::Tree;

// Why a YAML document does not read as a configuration; its texts are the
// "yaml parse error: " details of `RetargetError`.
class ReadError {
 public:
  enum class Kind : std::uint8_t {
    Syntax,
    InvalidValue,
    InvalidLength,
    DuplicateField,
    MissingField
  };

  /// The YAML reader's own message.
  static ReadError syntax(std::string text) { return {Kind::Syntax, std::move(text)}; }
  /// `found`: the value as `kind_text` shows it.
  static ReadError invalid_value(std::string found, std::string_view expected, const Node& at) {
    // The position is rendered to text right here, so the error keeps no reference to the node and
    // can outlive the tree, which is local to `read_raw`.
    ReadError e{Kind::InvalidValue, std::move(found)};
    e.expected_ = expected;
    e.position_ = yaml::position(at);
    return e;
  }
  static ReadError invalid_length(std::size_t count, std::string_view expected, const Node& at) {
    ReadError e{Kind::InvalidLength, {}};
    e.count_ = count;
    e.expected_ = expected;
    e.position_ = yaml::position(at);
    return e;
  }
  // Unlike the two value errors above, this one and `missing_field` take no node, so their
  // messages name the field but carry no position.
  static ReadError duplicate_field(std::string_view name) {
    return {Kind::DuplicateField, std::string(name)};
  }
  static ReadError missing_field(std::string_view name) {
    return {Kind::MissingField, std::string(name)};
  }

  // Builds the text from the fields that the kind has filled. A scalar `abc` where a number is due
  // gives "invalid value 'abc', expected a number", directly followed by the position text, so any
  // separator has to come from `yaml::position`.
  std::string message() const {
    switch (kind_) {
      case Kind::Syntax:
        return text_;
      case Kind::InvalidValue:
        return fmt::format("invalid value {}, expected {}{}", text_, expected_, position_);
      case Kind::InvalidLength:
        return fmt::format("invalid length {}, expected {}{}", count_, expected_, position_);
      case Kind::DuplicateField:
        return fmt::format("duplicate field `{}`", text_);
      case Kind::MissingField:
        return fmt::format("missing field `{}`", text_);
    }
    return text_;
  }

 private:
  // Private, so that errors are made through the factories above, which fill the fields that
  // `message` reads for each kind.
  ReadError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  // Its meaning depends on `kind_`: the parser's message for Syntax, the shown value for
  // InvalidValue, the field name for DuplicateField and MissingField, and empty for InvalidLength,
  // which uses `count_` instead.
  std::string text_;
  std::string expected_;
  std::string position_;
  std::size_t count_ = 0;
};

template <class T>
using Parsed = std::expected<T, ReadError>;
using Read = Parsed<void>;

std::string kind_text(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::Scalar:
      return fmt::format("'{}'", n.value);
    case Node::Kind::Sequence:
      return "a sequence";
    case Node::Kind::Mapping:
      return "a mapping";
  }
  return "a value";
}

// Shorthand for the common refusal. It returns `std::unexpected`, so a reader with any `Parsed<T>`
// result can return it directly.
std::unexpected<ReadError> invalid(const Node& n, std::string_view expected) {
  return std::unexpected(ReadError::invalid_value(kind_text(n), expected, n));
}

// Visits the listed keys of a mapping in document order: a listed key met a
// second time is refused, other keys are skipped, and every listed key in
// `required` must have been met.
template <class Fn>
Read read_mapping(const Tree& t, std::size_t node, std::string_view what,
                  std::initializer_list<std::string_view> keys,
                  std::initializer_list<std::string_view> required, Fn&& on_field) {
  // A null node is not a mapping either, so a section key with nothing after it is refused here
  // unless the caller tests `is_null` first.
  const Node& map = t.at(node);
  if (map.kind != Node::Kind::Mapping) return invalid(map, what);
  // One flag per entry of `keys`, at the same index. It serves both the duplicate check in the
  // loop and the required check after it.
  std::vector<bool> seen(keys.size(), false);
  // Children alternate between key and value: for `{a: 1, b: 2}` they are a, 1, b, 2, so k takes
  // the values 0 and 2 and the value sits at k + 1.
  for (std::size_t k = 0; k + 1 < map.children.size(); k += 2) {
    const Node& key = t.at(map.children[k]);
    if (key.kind != Node::Kind::Scalar) continue;
    std::size_t index = 0;
    for (std::string_view name : keys) {
      if (name == key.value) break;
      ++index;
    }
    // An index equal to the number of keys means that no listed name matched. Leaving here keeps
    // `seen[index]` in bounds and lets unknown keys pass without an error, so a misspelt optional
    // key is silently ignored.
    if (index == keys.size()) continue;
    // Tested before the callback runs, so the second value is not read at all and cannot overwrite
    // the first.
    if (seen[index]) return std::unexpected(ReadError::duplicate_field(key.value));
    seen[index] = true;
    KIVO_TRY(on_field(key.value, map.children[k + 1]));
  }
  // Each name in `required` must also stand in `keys`: the index found below is used on `seen`
  // without a bounds check. With several names missing, the first in the order of `required` is
  // reported.
  for (std::string_view name : required) {
    std::size_t index = 0;
    for (std::string_view k : keys) {
      if (k == name) break;
      ++index;
    }
    if (!seen[index]) return std::unexpected(ReadError::missing_field(name));
  }
  return {};
}

// Accepts an optional sign, digits with at most one point, and an optional exponent, up to the end
// of the text. `1.`, `.5` and `-2e+3` pass; an empty text, `.`, `1e` and `1.5x` do not. It also
// keeps out words such as `inf` and `nan`, which `std::from_chars` would take as numbers.
bool is_float_text(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  // Digits before and after the point are counted together, so one on either side is enough, while
  // a lone sign or point fails.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// Reads a plain scalar as a double, with YAML's spellings for infinity and not-a-number. The sign
// is split off first, because `std::from_chars` does not accept a leading plus, and is applied
// again at the end: `-1.5e2` is converted as `1.5e2`, giving 150, and returned as -150. Infinities
// and NaN are accepted, so callers cannot assume a finite result.
Parsed<double> read_number(const Tree& t, std::size_t i) {
  const Node& n = t.at(i);
  if (n.kind != Node::Kind::Scalar || !n.plain) return invalid(n, "a number");
  std::string_view s = n.value;
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  // Compared with the whole text and not with `body`, so a signed `-.nan` does not match here and
  // is then refused by `is_float_text`.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  if (!is_float_text(s)) return invalid(n, "a number");
  double value = 0.0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range) {
    value = std::numeric_limits<double>::infinity();
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    return invalid(n, "a number");
  }
  return negative ? -value : value;
}

// Accepts decimal digits with an optional leading plus. A minus sign, a fraction such as `3.0`, an
// exponent or a value above the 64-bit range is refused; nothing is rounded or clamped.
Parsed<std::uint64_t> read_count(const Tree& t, std::size_t i) {
  const Node& n = t.at(i);
  if (n.kind != Node::Kind::Scalar || !n.plain) return invalid(n, "a non-negative integer");
  std::string_view s = n.value;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The pointer test refuses trailing text: for `12ab` the conversion succeeds with 12 but stops
  // at `a`. A lone `+` is empty by now and is refused too.
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) {
    return invalid(n, "a non-negative integer");
  }
  return value;
}

// Takes just these three spellings of each value. `yes`, `on`, `1` or a scalar not flagged as
// plain is an error.
Parsed<bool> read_bool(const Tree& t, std::size_t i) {
  const Node& n = t.at(i);
  if (n.kind == Node::Kind::Scalar && n.plain) {
    if (n.value == "true" || n.value == "True" || n.value == "TRUE") return true;
    if (n.value == "false" || n.value == "False" || n.value == "FALSE") return false;
  }
  return invalid(n, "a boolean");
}

// Does not look at `plain`, so an unquoted `123` or `true` is taken as its text. A null node is
// refused, while a scalar with empty text is accepted. The text is copied out of the tree.
Parsed<std::string> read_string(const Tree& t, std::size_t i) {
  const Node& n = t.at(i);
  if (n.kind != Node::Kind::Scalar) return invalid(n, "a string");
  return n.value;
}

// An empty sequence gives an empty vector. The number of entries is not judged here; for the
// fingers, `resolve` does that.
Parsed<std::vector<std::string>> read_strings(const Tree& t, std::size_t i) {
  const Node& n = t.at(i);
  if (n.kind != Node::Kind::Sequence) return invalid(n, "a sequence of strings");
  std::vector<std::string> out;
  for (std::size_t c : n.children) out.push_back(KIVO_TRY(read_string(t, c)));
  return out;
}

Parsed<Vec3d> read_vec3(const Tree& t, std::size_t i) {
  const Node& n = t.at(i);
  if (n.kind != Node::Kind::Sequence) return invalid(n, "a sequence of 3 numbers");
  // The length is checked before the loop indexes three children. Two entries give "invalid length
  // 2, expected a sequence of 3 numbers", plus the position.
  if (n.children.size() != 3) {
    return std::unexpected(
        ReadError::invalid_length(n.children.size(), "a sequence of 3 numbers", n));
  }
  Vec3d out{};
  for (std::size_t k = 0; k < 3; ++k) out[k] = KIVO_TRY(read_number(t, n.children[k]));
  return out;
}

// Lets `read_retarget` treat an explicit null like an absent key, leaving the optional setting
// unset.
bool is_null(const Tree& t, std::size_t i) { return t.at(i).kind == Node::Kind::Null; }

// No axis is required: one that is left out keeps the value `EulerDeg` starts with, so an empty
// mapping is valid.
Parsed<EulerDeg> read_euler(const Tree& t, std::size_t node) {
  EulerDeg out;
  // An error inside the callback becomes the callback's own `Read` result, which ends
  // `read_mapping`. It then has to be passed on from here, since the callback cannot return from
  // the outer function. The other section readers follow the same pattern.
  if (auto ok = read_mapping(t, node, "a mapping of x, y, z", {"x", "y", "z"}, {},
                        [&](std::string_view key, std::size_t v) -> Read {
                          double value = KIVO_TRY(read_number(t, v));
                          (key == "x" ? out.x : key == "y" ? out.y : out.z) = value;
                          return {};
                        }); !ok) return std::unexpected(std::move(ok).error());
  return out;
}

// Both hands must be given, although each may leave out axes, as `read_euler` allows.
Parsed<RotationByHand> read_by_hand(const Tree& t, std::size_t node) {
  RotationByHand out;
  if (auto ok = read_mapping(t, node, "a mapping of left, right", {"left", "right"},
                        {"left", "right"}, [&](std::string_view key, std::size_t v) -> Read {
                          EulerDeg e = KIVO_TRY(read_euler(t, v));
                          (key == "left" ? out.left : out.right) = e;
                          return {};
                        }); !ok) return std::unexpected(std::move(ok).error());
  return out;
}

// Every key is optional, and one that is absent keeps the default from `TopoConfig`. To add a
// setting, put its name in the key list and add a branch for it: a name missing from the list is
// skipped as unknown, and a listed one without a branch falls through to the last line.
Parsed<TopoConfig> read_topo(const Tree& t, std::size_t node) {
  TopoConfig c;
  auto num = [&](double& field, std::size_t v) -> Read {
    field = KIVO_TRY(read_number(t, v));
    return {};
  };
  auto count = [&](std::uint64_t& field, std::size_t v) -> Read {
    field = KIVO_TRY(read_count(t, v));
    return {};
  };
  if (auto ok = read_mapping(
      t, node, "the topo mapping",
      {"lambda_warm", "lambda_lap", "lambda_pose", "lambda_smooth", "first_frame_stage1_maxeval",
       "later_frame_stage1_maxeval", "first_frame_stage2_maxeval", "later_frame_stage2_maxeval",
       "nlopt_ftol_abs", "edge_eps", "topo_distance_scale", "robot_keypoint_backoff_m",
       "thumb_free", "lambda_thumb_rel", "thumb_rel_full_rad", "thumb_rel_off_rad",
       "thumb_rel_skip_proximal", "lambda_antirev"},
      {}, [&](std::string_view k, std::size_t v) -> Read {
        if (k == "lambda_warm") return num(c.lambda_warm, v);
        if (k == "lambda_lap") return num(c.lambda_lap, v);
        if (k == "lambda_pose") return num(c.lambda_pose, v);
        if (k == "lambda_smooth") return num(c.lambda_smooth, v);
        if (k == "first_frame_stage1_maxeval") return count(c.first_frame_stage1_maxeval, v);
        if (k == "later_frame_stage1_maxeval") return count(c.later_frame_stage1_maxeval, v);
        if (k == "first_frame_stage2_maxeval") return count(c.first_frame_stage2_maxeval, v);
        if (k == "later_frame_stage2_maxeval") return count(c.later_frame_stage2_maxeval, v);
        if (k == "nlopt_ftol_abs") return num(c.nlopt_ftol_abs, v);
        if (k == "edge_eps") return num(c.edge_eps, v);
        if (k == "topo_distance_scale") return num(c.topo_distance_scale, v);
        if (k == "robot_keypoint_backoff_m") return num(c.robot_keypoint_backoff_m, v);
        if (k == "thumb_free") {
          c.thumb_free = KIVO_TRY(read_bool(t, v));
          return {};
        }
        if (k == "lambda_thumb_rel") return num(c.lambda_thumb_rel, v);
        if (k == "thumb_rel_full_rad") return num(c.thumb_rel_full_rad, v);
        if (k == "thumb_rel_off_rad") return num(c.thumb_rel_off_rad, v);
        if (k == "thumb_rel_skip_proximal") return count(c.thumb_rel_skip_proximal, v);
        // Reached for `lambda_antirev` alone, as the callback is called just for listed keys and
        // the others have returned above.
        return num(c.lambda_antirev, v);
      }); !ok) return std::unexpected(std::move(ok).error());
  return c;
}

Parsed<RetargetSection> read_retarget(const Tree& t, std::size_t node) {
  RetargetSection s;
  if (auto ok = read_mapping(
      t, node, "the retarget mapping",
      {"lp_alpha", "mediapipe_rotation", "mediapipe_rotation_by_hand", "wrist_offset_cm",
       "thumb_offset_cm", "topo"},
      {}, [&](std::string_view k, std::size_t v) -> Read {
        // Null is not tolerated for this key or for `topo`, unlike the four optional settings
        // between them: `read_number` and `read_mapping` both refuse a null node.
        if (k == "lp_alpha") {
          s.lp_alpha = KIVO_TRY(read_number(t, v));
        } else if (k == "mediapipe_rotation") {
          if (!is_null(t, v)) s.mediapipe_rotation = KIVO_TRY(read_euler(t, v));
        } else if (k == "mediapipe_rotation_by_hand") {
          if (!is_null(t, v)) s.mediapipe_rotation_by_hand = KIVO_TRY(read_by_hand(t, v));
        } else if (k == "wrist_offset_cm") {
          if (!is_null(t, v)) s.wrist_offset_cm = KIVO_TRY(read_vec3(t, v));
        } else if (k == "thumb_offset_cm") {
          if (!is_null(t, v)) s.thumb_offset_cm = KIVO_TRY(read_vec3(t, v));
        } else {
          s.topo = KIVO_TRY(read_topo(t, v));
        }
        return {};
      }); !ok) return std::unexpected(std::move(ok).error());
  return s;
}

// All eight names are required. They are stored as written, with placeholders such as `{finger}`
// still in them, because the hand side is not known until `resolve`.
Parsed<LinkNaming> read_naming(const Tree& t, std::size_t node) {
  LinkNaming n;
  if (auto ok = read_mapping(
      t, node, "the link_naming mapping",
      {"prefix", "palm", "fingers", "link1", "link2", "pip", "dip", "tip"},
      {"prefix", "palm", "fingers", "link1", "link2", "pip", "dip", "tip"},
      [&](std::string_view k, std::size_t v) -> Read {
        if (k == "fingers") {
          n.fingers = KIVO_TRY(read_strings(t, v));
          return {};
        }
        std::string value = KIVO_TRY(read_string(t, v));
        if (k == "prefix") n.prefix = std::move(value);
        else if (k == "palm") n.palm = std::move(value);
        else if (k == "link1") n.link1 = std::move(value);
        else if (k == "link2") n.link2 = std::move(value);
        else if (k == "pip") n.pip = std::move(value);
        else if (k == "dip") n.dip = std::move(value);
        else n.tip = std::move(value);
        return {};
      }); !ok) return std::unexpected(std::move(ok).error());
  return n;
}

// The type is stored without being checked, so a configuration with an unsupported optimizer still
// reads and is turned down in `resolve`.
Parsed<OptimizerSection> read_optimizer(const Tree& t, std::size_t node) {
  OptimizerSection o;
  if (auto ok = read_mapping(t, node, "the optimizer mapping", {"type", "urdf_path", "link_naming"},
                        {"type", "urdf_path", "link_naming"},
                        [&](std::string_view k, std::size_t v) -> Read {
                          if (k == "link_naming") {
                            o.link_naming = KIVO_TRY(read_naming(t, v));
                          } else {
                            std::string value = KIVO_TRY(read_string(t, v));
                            (k == "type" ? o.type : o.urdf_path) = std::move(value);
                          }
                          return {};
                        }); !ok) return std::unexpected(std::move(ok).error());
  return o;
}

// `optimizer` must be present and `retarget` may be missing. Reading stops at the first error, so
// a document with several mistakes reports just one.
Parsed<RawConfig> read_raw(std::string_view text) {
  auto parsed = yaml::parse(text);
  if (!parsed) return std::unexpected(ReadError::syntax(std::move(parsed).error()));
  // The tree ends with this call. That is fine for the result, since the readers return numbers
  // and copied strings and not views into the nodes.
  Tree t = std::move(*parsed);
  RawConfig raw;
  bool has_retarget = false;
  if (auto ok = read_mapping(t, t.root, "the configuration mapping", {"optimizer", "retarget"},
                        {"optimizer"}, [&](std::string_view k, std::size_t v) -> Read {
                          if (k == "optimizer") {
                            raw.optimizer = KIVO_TRY(read_optimizer(t, v));
                          } else {
                            raw.retarget = KIVO_TRY(read_retarget(t, v));
                            has_retarget = true;
                          }
                          return {};
                        }); !ok) return std::unexpected(std::move(ok).error());
  // Tells a missing section from one that merely lacks `lp_alpha`. Without `retarget` the value is
  // 0.0; with the section present but the key left out, the default of `RetargetSection` stays.
  if (!has_retarget) raw.retarget.lp_alpha = 0.0;
  return raw;
}

}  // namespace

// The single place where a `ReadError` is flattened to text. Success means that the structure and
// value types fit, not that `resolve` will accept the contents.
std::expected<RawConfig, RetargetError> RawConfig::from_yaml(std::string_view text) {
  auto raw = read_raw(text);
  if (!raw) return std::unexpected(RetargetError::yaml(raw.error().message()));
  return std::move(raw).value();
}

// Copies the text up to each `{`, replaces the placeholder and goes on after its `}`. With side
// `left` and finger `thumb`, `{hand_side}_{finger}_tip` becomes `left_thumb_tip`. Inserted text is
// not scanned again, so braces in a finger name stay as they are, and a `}` without an opening
// brace is copied literally.
std::expected<std::string, RetargetError> LinkNaming::expand_template(
    std::string_view tmpl, std::string_view side, std::optional<std::string_view> finger) {
  std::string out;
  std::string_view rest = tmpl;
  while (true) {
    std::size_t open = rest.find('{');
    if (open == std::string_view::npos) {
      out += rest;
      return out;
    }
    out += rest.substr(0, open);
    // The first `}` closes the placeholder, so braces do not nest: `{a{b}` yields the name `a{b`,
    // which is refused as unsupported.
    std::size_t close = rest.find('}', open + 1);
    if (close == std::string_view::npos) {
      return std::unexpected(
          RetargetError::config(fmt::format("unclosed '{{' in template '{}'", tmpl)));
    }
    std::string_view name = rest.substr(open + 1, close - open - 1);
    if (name == "hand_side") {
      out += side;
    } else if (name == "hand_side[0]") {
      // The test avoids indexing an empty side, for which this placeholder expands to nothing.
      if (!side.empty()) out += side[0];
    } else if (name == "finger") {
      // `resolve` passes no finger for the prefix and the palm. These belong to the whole hand, so
      // a finger placeholder in them is an error and not an empty text.
      if (!finger) {
        return std::unexpected(RetargetError::config(
            fmt::format("'{{finger}}' not allowed in template '{}' here", tmpl)));
      }
      out += *finger;
    } else {
      return std::unexpected(RetargetError::config(
          fmt::format("unsupported placeholder '{{{}}}' in template '{}'", name, tmpl)));
    }
    rest = rest.substr(close + 1);
  }
}

// Gives one name per finger, in the order of `fingers`. `prefix` must already be expanded, since
// it is put in front as it stands. The first template that fails ends the call with its error.
std::expected<std::vector<std::string>, RetargetError> LinkNaming::resolve_finger_links(
    std::string_view tmpl, std::string_view side, std::string_view prefix,
    std::span<const std::string> fingers) {
  std::vector<std::string> out;
  out.reserve(fingers.size());
  for (const std::string& finger : fingers) {
    std::string name = KIVO_TRY(expand_template(tmpl, side, std::string_view(finger)));
    out.push_back(std::string(prefix) + name);
  }
  return out;
}

// An unset offset counts as zero. Otherwise each component is divided by 100, so 2.5 cm becomes
// 0.025 m.
Vec3d offset_cm_to_m(const std::optional<Vec3d>& offset_cm) {
  if (!offset_cm) return {0.0, 0.0, 0.0};
  return {(*offset_cm)[0] / 100.0, (*offset_cm)[1] / 100.0, (*offset_cm)[2] / 100.0};
}

std::expected<RetargetConfig, RetargetError> RetargetConfig::resolve(const RawConfig& raw,
                                                                     HandSide side) {
  const OptimizerSection& opt = raw.optimizer;
  const LinkNaming& naming = opt.link_naming;
  if (opt.type != "TopoOptimizer") {
    return std::unexpected(RetargetError::config(
        fmt::format("unsupported optimizer.type '{}': only TopoOptimizer is ported", opt.type)));
  }
  // Must come before the `role` calls below, which read entries 0 to 4 of the resolved names
  // without checking the size.
  if (naming.fingers.size() != 5) {
    return std::unexpected(RetargetError::config(
        fmt::format("link_naming.fingers must list exactly 5 fingers (thumb..pinky), got {}",
                    naming.fingers.size())));
  }
  std::string_view side_name = side_text(side);
  RetargetConfig out;
  // The prefix is expanded once and then shared by the palm and all finger links, so the templates
  // for those must not repeat it.
  std::string prefix = KIVO_TRY(LinkNaming::expand_template(naming.prefix, side_name, {}));
  std::string palm = KIVO_TRY(LinkNaming::expand_template(naming.palm, side_name, {}));
  out.palm_link = prefix + palm;
  // Fills one row of link names; index i refers to the same finger in all five arrays, which
  // follow the order of `naming.fingers`.
  auto role = [&](const std::string& tmpl,
                  std::array<std::string, 5>& dst) -> std::expected<void, RetargetError> {
    auto names = KIVO_TRY(LinkNaming::resolve_finger_links(tmpl, side_name, prefix, naming.fingers));
    for (std::size_t i = 0; i < 5; ++i) dst[i] = std::move(names[i]);
    return {};
  };
  KIVO_TRY(role(naming.tip, out.tip_links));
  KIVO_TRY(role(naming.pip, out.pip_links));
  KIVO_TRY(role(naming.dip, out.dip_links));
  KIVO_TRY(role(naming.link1, out.link1_links));
  KIVO_TRY(role(naming.link2, out.link2_links));

  const RetargetSection& r = raw.retarget;
  // The rotation for the given side wins over the common one, and the two are not combined. With
  // neither set, `rotation_deg` keeps its default.
  if (r.mediapipe_rotation_by_hand) {
    const EulerDeg& e = side == HandSide::Left ? r.mediapipe_rotation_by_hand->left
                                               : r.mediapipe_rotation_by_hand->right;
    out.rotation_deg = {e.x, e.y, e.z};
  } else if (r.mediapipe_rotation) {
    out.rotation_deg = {r.mediapipe_rotation->x, r.mediapipe_rotation->y, r.mediapipe_rotation->z};
  }
  out.wrist_offset_m = offset_cm_to_m(r.wrist_offset_cm);
  out.thumb_offset_m = offset_cm_to_m(r.thumb_offset_cm);
  // Passed on as written: placeholders are not expanded in this path, and whether it names an
  // existing description is not checked here.
  out.urdf_path = opt.urdf_path;
  out.topo = r.topo;
  out.lp_alpha = r.lp_alpha;
  return out;
}

}  // namespace kivo::retargeting
