/*
 * Cleans up glove parameter tables and checks a custom hand model path. `normalize_params` edits
 * the table in place: it removes retired keys and blank paths, moves two old path keys to their
 * new names, rewrites old hand profile spellings, and drops stored defaults.
 * `admit_hand_model_path` works apart from it, on a single value. The helpers look nodes up as
 * pointers into the table, so they must finish reading a node before they change it.
 */
#include "sdk/families/glove/params.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "base/regular_file.hpp"
#include "base/text.hpp"
#include "sdk/params/rules.hpp"
#include "sdk/params/toml_path.hpp"

namespace kivo::sdk::families::glove {
namespace {

namespace tp = toml_path;
using core::payload::ParamTable;
using core::payload::ParamValue;

// An absent node or a value of another type is not blank, so callers test for null themselves
// where absence matters.
bool is_blank_string(const ParamValue* node) {
  return node != nullptr && node->is_string() &&
         base::trim_unicode_whitespace(*node->as_string()).empty();
}

void remove_if_blank(ParamTable& table, std::string_view path) {
  if (is_blank_string(tp::find_by_path(table, path))) (void)tp::remove_by_path(table, path);
}

// The old key always goes; its value moves only when it is not blank and the
// new key is absent or blank.
void migrate(ParamTable& table, std::string_view old_path, std::string_view new_path) {
  auto old_value = tp::remove_by_path(table, old_path);
  if (!old_value || is_blank_string(&*old_value)) return;
  const ParamValue* current = tp::find_by_path(table, new_path);
  // A value already under the new key wins: with hand_1 = "/a.urdf" and kivohand = "/b.urdf",
  // hand_1 is gone and kivohand stays "/b.urdf".
  if (current != nullptr && !is_blank_string(current)) return;
  (void)tp::set_by_path(table, new_path, std::move(*old_value));
}

void normalize_hand_profile(ParamTable& table) {
  constexpr std::string_view kPath = "calibration.hand_profile";
  const ParamValue* node = tp::find_by_path(table, kPath);
  if (node == nullptr) return;
  // Replacing the value frees `node`, so decide from copies first.
  // Older files held the profile as a number.
  struct ProfileCode {
    std::int64_t code;
    std::string_view name;
  };
  static constexpr ProfileCode kProfileCodes[] = {{1, "kivohand"}, {2, "kivohand2"}};
  if (const auto* i = node->as_integer()) {
    const std::int64_t code = *i;
    // 1 becomes "kivohand" and 2 becomes "kivohand2"; an unlisted number such as 3 stays in the
    // table as it is.
    for (const auto& p : kProfileCodes) {
      if (p.code == code) (void)tp::set_by_path(table, kPath, p.name);
    }
  } else if (const auto* s = node->as_string()) {
    // Trimming serves the comparison only: " kivohand1 " becomes "kivohand", while other text that
    // is not blank stays as written, spaces included.
    std::string trimmed(base::trim_unicode_whitespace(*s));
    if (trimmed.empty()) {
      (void)tp::remove_by_path(table, kPath);
    } else if (trimmed == "kivohand1") {
      (void)tp::set_by_path(table, kPath, "kivohand");
    }
  }
}

std::optional<double> as_number(const ParamValue* node) {
  if (node == nullptr) return std::nullopt;
  if (const auto* f = node->as_floating_point()) return *f;
  if (const auto* i = node->as_integer()) return static_cast<double>(*i);
  return std::nullopt;
}

bool is_triple(const ParamValue* node, const std::array<double, 3>& expected) {
  const auto* arr = node == nullptr ? nullptr : node->as_array();
  if (arr == nullptr || arr->size() != expected.size()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    auto v = as_number(&(*arr)[i]);
    // Written as a negated <= so that NaN, which fails the comparison, counts as a mismatch. The
    // tolerance takes in float rounding: 0.15 stored as a float is off by about 6e-9.
    if (!v || !(std::abs(*v - expected[i]) <= 1e-6)) return false;
  }
  return true;
}

// Position and angles go only as a matching pair; one changed number keeps both. The triples equal
// the fallbacks in tf.cpp, so dropping the pair of the glove's own side leaves its transform the
// same within the tolerance, while a pair of the other side gives way to the glove's own defaults.
void drop_former_offset_defaults(ParamTable& table) {
  constexpr std::string_view kPosition = "visualization.waist_to_wrist_offset.position";
  constexpr std::string_view kRpy = "visualization.waist_to_wrist_offset.rpy";
  const ParamValue* position = tp::find_by_path(table, kPosition);
  const ParamValue* rpy = tp::find_by_path(table, kRpy);
  bool former_left = is_triple(position, {0.1, 0.15, 0.05}) && is_triple(rpy, {0.0, 0.0, -90.0});
  bool former_right = is_triple(position, {0.1, -0.15, 0.05}) && is_triple(rpy, {0.0, 0.0, 90.0});
  if (former_left || former_right) {
    (void)tp::remove_by_path(table, kPosition);
    (void)tp::remove_by_path(table, kRpy);
  }
}

}  // namespace

std::expected<ParamValue, std::string> admit_hand_model_path(ParamValue value) {
  const std::string* text = value.as_string();
  // Only text is judged here; a value of another type passes through unchanged.
  if (text == nullptr) return value;
  std::string path(base::trim_unicode_whitespace(*text));
  if (path.empty()) return std::unexpected(std::string("hand_model_path cannot be empty"));
  // A regular file only: a FIFO would block its reader for good and a device
  // such as /dev/zero would never end.
  if (auto readable = base::check_regular_file_readable(path); !readable) {
    return std::unexpected(
        fmt::format("hand_model_path is not readable ({}): {}", path, readable.error()));
  }
  return ParamValue(std::move(path));
}

void normalize_params(ParamTable& table) {
  (void)tp::remove_by_path(table, "calibration.tip_offsets");
  remove_if_blank(table, kHandModelPathKey);
  (void)tp::remove_by_path(table, "algorithms.tactile_binary.model_dir");
  remove_if_blank(table, "calibration.hand_model_paths.kivohand");
  remove_if_blank(table, "calibration.hand_model_paths.kivohand2");
  migrate(table, "calibration.hand_model_paths.hand_1", "calibration.hand_model_paths.kivohand");
  migrate(table, "calibration.hand_model_paths.hand_2", "calibration.hand_model_paths.kivohand2");
  normalize_hand_profile(table);
  constexpr std::string_view kSensitivity = "algorithms.tactile_binary.sensitivity";
  // Integer 1 and float 1.0 both match; 1.001 does not and is kept.
  if (auto s = as_number(tp::find_by_path(table, kSensitivity)); s && std::abs(*s - 1.0) <= 1e-9) {
    (void)tp::remove_by_path(table, kSensitivity);
  }
  drop_former_offset_defaults(table);
}

}  // namespace kivo::sdk::families::glove
