#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// Plain reading of a URDF robot description: its links and joints in
/// document order. Which trees are acceptable is left to each user.
namespace kivo::telvar::urdf {

using Vec3 = std::array<double, 3>;

struct Link {
  std::string name;
};

/// The `limit` element of a joint; absent attributes read as 0.
struct Limit {
  double lower = 0.0;
  double upper = 0.0;
  double effort = 0.0;
  double velocity = 0.0;
};

struct Joint {
  std::string name;
  /// The `type` attribute as written ("fixed", "revolute", ...).
  std::string type;
  std::string parent;
  std::string child;
  /// Origin translation (metres) and roll, pitch, yaw (radians); zero when absent.
  Vec3 origin_xyz{0.0, 0.0, 0.0};
  Vec3 origin_rpy{0.0, 0.0, 0.0};
  /// Joint axis in the joint frame; (1, 0, 0) when absent.
  Vec3 axis{1.0, 0.0, 0.0};
  std::optional<Limit> limit;
};

/// A parsed robot description: its name, links and joints in file order.
/// A plain value; any thread.
struct Document {
  std::string robot_name;
  std::vector<Link> links;
  std::vector<Joint> joints;

  /// First joint of that name, or nothing.
  const Joint* find_joint(std::string_view name) const;
};

/// Parses URDF text. Numbers are read independently of the process locale;
/// one that reads but is not finite ("nan", "inf") is refused too, since no
/// pose or limit is made of it. The error is a human-readable reason.
[[nodiscard]] std::expected<Document, std::string> parse(std::string_view text);

/// When `text` would read as a document but for a number that is not
/// finite, `parse`'s reason for it ("joint '{}': {} of <{}>: not a finite
/// number: {}"); otherwise nothing. Lets a loader that reports other faults
/// under texts of its own name this one.
[[nodiscard]] std::optional<std::string> non_finite_number(std::string_view text);

/// Reads and parses a URDF file; the error is a human-readable reason.
[[nodiscard]] std::expected<Document, std::string> load_file(const std::string& path);

/// Reads the three blank-separated numbers of an attribute such as `xyz`.
[[nodiscard]] std::expected<Vec3, std::string> parse_triple(std::string_view text);

}  // namespace kivo::telvar::urdf
