/*
 * Builds a joint tree from a URDF document and computes joint and chain poses from it. Building
 * checks names and links, demands a single root, and stores the joints depth first with parents
 * before children. Writing a position updates that joint's local transform at once but only marks
 * the world transforms stale; they are recomputed together on the next refresh or world call. The
 * chain functions multiply local transforms directly, so they are current without a refresh.
 */
#include "telvar/algo/kinematic_tree.hpp"

#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/core.h>

namespace kivo::telvar::algo {

namespace {

// A continuous joint differs from a revolute one in having no position limits, which the tree does
// not store anyway. Other types, such as planar or floating, make the build fail.
std::expected<JointKind, std::string> joint_kind(const urdf::Joint& joint) {
  if (joint.type == "fixed") return JointKind::Fixed;
  if (joint.type == "revolute" || joint.type == "continuous") return JointKind::Revolute;
  if (joint.type == "prismatic") return JointKind::Prismatic;
  return std::unexpected(
      fmt::format("joint '{}' has the unsupported type '{}'", joint.name, joint.type));
}

Vec3 to_vec(const urdf::Vec3& v) { return {v[0], v[1], v[2]}; }

}  // namespace

Rigid TreeNode::local() const {
  switch (kind) {
    case JointKind::Fixed:
      return origin;
    case JointKind::Revolute:
      return {origin.rotation * axis_rotation(axis, position), origin.translation};
    case JointKind::Prismatic:
      // The slide runs along the axis as seen from the parent: with an origin turned 90 degrees
      // about x, axis z and position 2 move the joint by -2 in y.
      return {origin.rotation, origin.translation + origin.rotation * (axis * position)};
  }
  return origin;
}

std::expected<KinematicTree, std::string> KinematicTree::build(const urdf::Document& doc) {
  std::unordered_set<std::string_view> links;
  for (const urdf::Link& link : doc.links) {
    if (!links.insert(link.name).second) {
      return std::unexpected(fmt::format("link '{}' is declared twice", link.name));
    }
  }
  std::unordered_map<std::string_view, std::size_t> parent_joint_of_link;
  std::unordered_map<std::string_view, std::vector<std::size_t>> children_of_link;
  std::unordered_set<std::string_view> joint_names;
  for (std::size_t i = 0; i < doc.joints.size(); ++i) {
    const urdf::Joint& joint = doc.joints[i];
    if (!joint_names.insert(joint.name).second) {
      return std::unexpected(fmt::format("joint '{}' is declared twice", joint.name));
    }
    for (const std::string* link : {&joint.parent, &joint.child}) {
      if (!links.contains(*link)) {
        return std::unexpected(
            fmt::format("joint '{}' refers to the undeclared link '{}'", joint.name, *link));
      }
    }
    if (!parent_joint_of_link.emplace(joint.child, i).second) {
      return std::unexpected(fmt::format("link '{}' has more than one parent joint", joint.child));
    }
    children_of_link[joint.parent].push_back(i);
  }
  std::vector<std::string_view> roots;
  for (const urdf::Link& link : doc.links) {
    if (!parent_joint_of_link.contains(link.name)) roots.push_back(link.name);
  }
  // A loop through all links leaves no link without a parent joint, so it shows up as zero roots,
  // as does an empty document.
  if (roots.size() != 1) {
    return std::unexpected(fmt::format("expected one root link, found {}", roots.size()));
  }

  KinematicTree tree;
  tree.root_link_ = std::string(roots.front());
  tree.nodes_.reserve(doc.joints.size());
  // Depth first from the root, children in document order, so that every
  // node follows its parent and one forward pass refreshes the tree.
  struct Pending {
    std::size_t joint;
    std::optional<std::size_t> parent_node;
  };
  std::vector<Pending> stack;
  auto push_children = [&](std::string_view link, std::optional<std::size_t> parent_node) {
    auto it = children_of_link.find(link);
    if (it == children_of_link.end()) return;
    // Pushed in reverse because the stack pops the last entry first: children 1, 2, 3 go in as 3,
    // 2, 1, and 1 comes out first.
    for (auto j = it->second.rbegin(); j != it->second.rend(); ++j)
      stack.push_back({*j, parent_node});
  };
  push_children(tree.root_link_, std::nullopt);
  while (!stack.empty()) {
    Pending next = stack.back();
    stack.pop_back();
    const urdf::Joint& joint = doc.joints[next.joint];
    auto kind = joint_kind(joint);
    if (!kind) return std::unexpected(kind.error());
    TreeNode node;
    node.name = joint.name;
    node.kind = *kind;
    node.origin = rigid_from_rpy(to_vec(joint.origin_rpy), to_vec(joint.origin_xyz));
    if (node.kind != JointKind::Fixed) {
      Vec3 axis = to_vec(joint.axis);
      const double norm = axis.norm();
      // The negated test also catches NaN. An axis (0, 0, 2) is scaled to (0, 0, 1); left as it
      // is, it would double a prismatic slide.
      if (!(norm > 0.0) || !std::isfinite(norm)) {
        return std::unexpected(fmt::format("joint '{}' has no usable axis", joint.name));
      }
      node.axis = axis / norm;
    }
    node.parent = next.parent_node;
    node.local_transform = node.local();
    tree.nodes_.push_back(std::move(node));
    push_children(joint.child, tree.nodes_.size() - 1);
  }
  // A loop detached from the root passes the checks above: with links a, b, c and joints b to c
  // and c to b, a is the one root, yet no joint is reached from it.
  if (tree.nodes_.size() != doc.joints.size()) {
    return std::unexpected(std::string("the joints do not form one tree (a cycle?)"));
  }
  tree.refresh();
  return tree;
}

std::optional<std::size_t> KinematicTree::find(std::string_view joint_name) const {
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].name == joint_name) return i;
  }
  return std::nullopt;
}

// Parents have smaller indices than their children, so the climb ends at a joint on the root link.
// The index must be below size().
std::vector<std::size_t> KinematicTree::serial_chain(std::size_t node) const {
  std::vector<std::size_t> chain;
  for (std::optional<std::size_t> at = node; at; at = nodes_[*at].parent) chain.push_back(*at);
  return {chain.rbegin(), chain.rend()};
}

void KinematicTree::set_position(std::size_t node, double position) {
  TreeNode& n = nodes_[node];
  n.position = position;
  // Chains are walked many times per write (coil pose, Jacobian, refresh).
  n.local_transform = n.local();
  stale_ = true;
}

void KinematicTree::refresh() {
  if (!stale_) return;
  for (TreeNode& node : nodes_) {
    node.world =
        node.parent ? nodes_[*node.parent].world * node.local_transform : node.local_transform;
  }
  stale_ = false;
}

// The reference points into the cache, so the value behind it changes with a later refresh.
const Rigid& KinematicTree::world(std::size_t node) {
  refresh();
  return nodes_[node].world;
}

Rigid KinematicTree::chain_end(std::span<const std::size_t> chain) const {
  Rigid t;
  for (std::size_t index : chain) t = t * nodes_[index].local_transform;
  return t;
}

void KinematicTree::chain_jacobian(std::span<const std::size_t> chain,
                                   Eigen::Ref<Eigen::Matrix<double, 6, Eigen::Dynamic>> out,
                                   Rigid& end) const {
  // Joint positions and world axes along the chain, then the columns
  // against the end point.
  Eigen::Index column = 0;
  Rigid t;
  for (std::size_t index : chain) {
    const TreeNode& node = nodes_[index];
    t = t * node.local_transform;
    if (node.kind == JointKind::Fixed) continue;
    // Neither a turn about the axis nor a slide along it changes the axis direction, so the
    // transform after the joint's own motion serves here.
    const Vec3 axis = t.rotation * node.axis;
    if (node.kind == JointKind::Revolute) {
      out.block<3, 1>(0, column) = axis;  // completed below with the end point
      out.block<3, 1>(3, column) = t.translation;
    } else {
      out.block<3, 1>(0, column) = axis;
      out.block<3, 1>(3, column).setConstant(std::numeric_limits<double>::quiet_NaN());
    }
    ++column;
  }
  end = t;
  column = 0;
  for (std::size_t index : chain) {
    const TreeNode& node = nodes_[index];
    if (node.kind == JointKind::Fixed) continue;
    if (node.kind == JointKind::Revolute) {
      // The linear part has to wait for this second pass because the end point is known only after
      // the whole chain. An axis z at the origin with the end at (1, 0, 0) gives (0, 1, 0).
      const Vec3 axis = out.block<3, 1>(0, column);
      const Vec3 origin = out.block<3, 1>(3, column);
      out.block<3, 1>(0, column) = axis.cross(end.translation - origin);
      out.block<3, 1>(3, column) = axis;
    } else {
      out.block<3, 1>(3, column).setZero();
    }
    ++column;
  }
}

}  // namespace kivo::telvar::algo
