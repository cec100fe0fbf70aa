#pragma once

#include <expected>
#include <string>
#include <string_view>

/// Left/right mirroring of hand URDF text through the hand frame's XZ plane.
namespace kivo::telvar::api::mirror {

/// Mirrors every `origin` written as `<origin xyz=".." rpy=".." />` (xyz to
/// (x, -y, z), rpy to (-roll, pitch, -yaw)) and every position-only
/// `<origin xyz=".." />`, whitespace between the parts being any Unicode
/// white space; then swaps the robot name between "right_hand" and
/// "left_hand" (first occurrence of each). Origins in any other form stay as
/// written. On an unreadable number nothing is returned but the first
/// `parse_vec3` message.
[[nodiscard]] std::expected<std::string, std::string> mirror_urdf_y(std::string_view urdf_text);

}  // namespace kivo::telvar::api::mirror
