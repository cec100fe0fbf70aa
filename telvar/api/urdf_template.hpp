#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "telvar/algo/hand_model.hpp"
#include "telvar/api/calibrate_error.hpp"
#include "telvar/api/urdf_edit.hpp"

/// The calibrated hand URDF: a built-in right-hand template whose
/// model-dependent numbers are rewritten in place.
namespace kivo::telvar::api {

/// The right-hand template in transmitter-base form (root link "emf_tx"):
/// the full link and joint tree, axes, limits and display geometry; every
/// `origin` written `xyz` then `rpy`; no final newline.
extern const std::string_view kHandUrdfTemplate;

/// New numbers for one joint's origin; what is not given keeps its text.
struct JointOverride {
  std::optional<Triple> xyz;
  std::optional<Triple> rpy;
};

/// New numbers for one visual: its origin and its cylinder length (metres).
struct VisualOverride {
  std::optional<Triple> xyz;
  std::optional<Triple> rpy;
  std::optional<double> length;
};

/// Joint name -> override.
using JointOverrides = std::map<std::string, JointOverride, std::less<>>;
/// (link name, visual name) -> override.
using VisualOverrides = std::map<std::pair<std::string, std::string>, VisualOverride>;

/// The overrides a model implies: joint origins (finger bases, bones, coils,
/// the transmitter-to-wrist transform) and the bone and palm lines.
JointOverrides joint_overrides(const algo::HandModel& model);
VisualOverrides visual_overrides(const algo::HandModel& model);

/// Streams `urdf_text` and writes every event back unchanged except the
/// overridden `origin` and `cylinder` empty elements, which are rewritten as
/// `<origin xyz=".." rpy=".." />` and `<cylinder radius=".." length=".." />`.
/// Errors are `UrdfGeneration` ("XML parse error: ...", "UTF-8 error: ...").
[[nodiscard]] std::expected<std::string, CalibrateError> patch_urdf(
    std::string_view urdf_text, const JointOverrides& joints, const VisualOverrides& visuals);

/// `kHandUrdfTemplate` patched with the overrides of `model` (mm and rad).
[[nodiscard]] std::expected<std::string, CalibrateError> patch_urdf_template(
    const algo::HandModel& model);

}  // namespace kivo::telvar::api
