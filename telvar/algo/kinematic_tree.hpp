#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "telvar/algo/geometry.hpp"
#include "telvar/urdf/urdf_document.hpp"

namespace kivo::telvar::algo {

enum class JointKind { Fixed, Revolute, Prismatic };

/// One joint of the tree; nodes are stored parents first.
struct TreeNode {
  std::string name;
  JointKind kind = JointKind::Fixed;
  Rigid origin;
  /// Unit axis in the joint frame.
  Vec3 axis = Vec3::UnitX();
  /// Radians (revolute) or length units (prismatic); 0 for fixed joints.
  double position = 0.0;
  /// Index of the joint that carries this joint's parent link, none at the root.
  std::optional<std::size_t> parent;
  /// Cached root-frame transform after the joint's motion.
  Rigid world;
  /// Cached `local()`, updated whenever the position is written.
  Rigid local_transform;

  /// Origin, then the joint's motion at its current position.
  Rigid local() const;
};

/// The joint tree of a URDF: one root link, every other link hanging from
/// exactly one joint. Owned by one user at a time; no locking.
class KinematicTree {
 public:
  /// Builds the tree; the error names the broken rule.
  [[nodiscard]] static std::expected<KinematicTree, std::string> build(const urdf::Document& doc);

  std::size_t size() const { return nodes_.size(); }
  const TreeNode& node(std::size_t index) const { return nodes_[index]; }
  const std::string& root_link() const { return root_link_; }
  std::optional<std::size_t> find(std::string_view joint_name) const;

  /// Node indices from the root down to `node`, fixed joints included.
  std::vector<std::size_t> serial_chain(std::size_t node) const;

  /// Stores a position without any limit check; world transforms go stale.
  void set_position(std::size_t node, double position);
  /// Recomputes every cached world transform when a position changed.
  void refresh();
  /// Cached world transform (refreshed on demand).
  const Rigid& world(std::size_t node);

  /// End transform of a serial chain straight from the current positions.
  Rigid chain_end(std::span<const std::size_t> chain) const;
  /// Geometric Jacobian of a serial chain (one column per movable joint in
  /// chain order; `out` must have that many columns) and its end transform.
  void chain_jacobian(std::span<const std::size_t> chain,
                      Eigen::Ref<Eigen::Matrix<double, 6, Eigen::Dynamic>> out, Rigid& end) const;

 private:
  std::vector<TreeNode> nodes_;
  std::string root_link_;
  bool stale_ = true;
};

}  // namespace kivo::telvar::algo
