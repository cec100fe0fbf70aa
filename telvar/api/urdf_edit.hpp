#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "telvar/api/xml_stream.hpp"

/// Text edits of hand URDFs: moving the root between the transmitter and
/// the wrist. Every byte outside the moved blocks stays as it was.
namespace kivo::telvar::api {

/// Error of the URDF text edits.
struct UrdfEditError {
  using IsDisplayError = void;
  enum class Kind { Parse, MissingJoint, BlockNotFound };

  Kind kind = Kind::Parse;
  /// Parse: the reader's reason (kept as the cause, not displayed).
  std::string reason;
  /// MissingJoint: joint and form; BlockNotFound: element name and kind.
  std::string name;
  std::string detail;

  static UrdfEditError parse(std::string reason) {
    return {Kind::Parse, std::move(reason), {}, {}};
  }
  static UrdfEditError missing_joint(std::string joint, std::string form) {
    return {Kind::MissingJoint, {}, std::move(joint), std::move(form)};
  }
  static UrdfEditError block_not_found(std::string element, std::string element_kind) {
    return {Kind::BlockNotFound, {}, std::move(element), std::move(element_kind)};
  }
  std::string message() const;
};

/// Three numbers of an `origin` attribute: `xyz` in metres or `rpy` in radians.
using Triple = std::array<double, 3>;

/// Numbers written into URDF text: fixed point, ten decimals, no negative zero.
std::string format_urdf_number(double value);

/// Reads "x y z" (parts split on Unicode whitespace). Errors:
/// "expected 3 components, got {n}: {quoted text}" and
/// "parse {quoted part}: invalid float literal".
[[nodiscard]] std::expected<Triple, std::string> parse_vec3(std::string_view text);

/// The three numbers through `format_urdf_number`, single blanks between;
/// nothing stays nothing.
std::optional<std::string> format_vec3(const std::optional<Triple>& value);

/// A fresh `<origin xyz=".." rpy=".." />` element: each attribute is the new
/// vector where one is given, else the old element's text as written, else
/// "0 0 0". Other attributes of the old element are dropped.
std::string rebuild_origin(const xml::Tag& old, const std::optional<Triple>& xyz,
                           const std::optional<Triple>& rpy);

/// Byte range [start, end) of the first `<{kind} name="{name}"` element,
/// from the start of its line through its closing tag and one line feed.
std::optional<std::pair<std::size_t, std::size_t>> find_xml_block(std::string_view text,
                                                                  std::string_view kind,
                                                                  std::string_view name);

/// Inverts the fixed joint `joint` (parent -> child) into `new_joint`
/// (child -> parent), moving the child block, the new joint and the parent
/// block to where the first of the three blocks stood. `form` names the
/// expected input form in the MissingJoint message.
[[nodiscard]] std::expected<std::string, UrdfEditError> urdf_reroot(
    std::string_view text, std::string_view joint, std::string_view parent, std::string_view child,
    std::string_view new_joint, std::string_view form,
    std::optional<std::string_view> new_parent_name,
    std::optional<std::string_view> new_child_name);

/// Transmitter-base form (root `emf_tx`) to wrist-base form (root `wrist`).
[[nodiscard]] std::expected<std::string, UrdfEditError> reroot_to_wrist_base(std::string_view text);
/// Wrist-base form back to the transmitter-base form the IK chain loads.
[[nodiscard]] std::expected<std::string, UrdfEditError> reroot_to_tx_base(std::string_view text);

}  // namespace kivo::telvar::api
