/*
 * Turns URDF text into a kinematic tree and computes link poses, keypoints and Jacobians from it.
 * `from_urdf` runs the helpers in a fixed order: joints are read, the root found, the tree
 * traversed, the chains collected and the actuated joints renumbered by finger. Until that last
 * step `io_index` and the chains hold provisional traversal numbers; afterwards they index the
 * joint vector. The kinematic methods leave the model unchanged and rely on parents standing
 * before children in `joints`.
 */
#include "retargeting/robot.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/core.h>

#include "base/result.hpp"
#include "telvar/urdf/urdf_document.hpp"

namespace kivo::retargeting {
namespace {

// Fixed-axis roll, pitch and yaw as URDF defines them: the result equals Rz * Ry * Rx, so roll
// acts first. For rpy (0, 0, pi), sr and sp are 0 and st is 1, giving z = 1 and w of about 0.
// Eigen's constructor takes w first.
Eigen::Quaterniond rpy_quaternion(const std::array<double, 3>& rpy) {
  const double sr = std::sin(rpy[0] / 2), cr = std::cos(rpy[0] / 2);
  const double sp = std::sin(rpy[1] / 2), cp = std::cos(rpy[1] / 2);
  const double st = std::sin(rpy[2] / 2), ct = std::cos(rpy[2] / 2);
  const double x = sr * cp * ct - cr * sp * st;
  const double y = cr * sp * ct + sr * cp * st;
  const double z = cr * cp * st - sr * sp * ct;
  const double w = cr * cp * ct + sr * sp * st;
  return Eigen::Quaterniond(w, x, y, z);
}

std::string kind_name(std::string_view type) {
  if (type == "continuous") return "Continuous";
  if (type == "prismatic") return "Prismatic";
  if (type == "floating") return "Floating";
  if (type == "planar") return "Planar";
  if (type == "spherical") return "Spherical";
  std::string out(type);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 32);
  return out;
}

/// A joint of the document before the traversal orders it, with its limits.
struct Candidate {
  TraversalJoint joint;
  // Stays (0, 0) when the document gives a revolute joint no limit.
  std::pair<double, double> limit;
};

/// The document's joints in document order, with their links resolved and
/// their type checked (fixed or revolute with a non-zero axis).
std::expected<std::vector<Candidate>, RetargetError> read_joints(const telvar::urdf::Document& doc,
                                                                 const RobotModel& m) {
  std::vector<Candidate> candidates;
  candidates.reserve(doc.joints.size());
  for (const telvar::urdf::Joint& j : doc.joints) {
    Candidate c;
    auto parent = m.link_index_map.find(j.parent);
    if (parent == m.link_index_map.end()) {
      return std::unexpected(RetargetError::urdf(fmt::format("unknown parent link '{}'", j.parent)));
    }
    auto child = m.link_index_map.find(j.child);
    if (child == m.link_index_map.end()) {
      return std::unexpected(RetargetError::urdf(fmt::format("unknown child link '{}'", j.child)));
    }
    c.joint.parent_link = parent->second;
    c.joint.child_link = child->second;
    c.joint.origin_translation = {j.origin_xyz[0], j.origin_xyz[1], j.origin_xyz[2]};
    c.joint.origin_rotation = rpy_quaternion(j.origin_rpy);
    if (j.type == "fixed") {
      c.joint.actuated = false;
    } else if (j.type == "revolute") {
      Eigen::Vector3d axis(j.axis[0], j.axis[1], j.axis[2]);
      const double length = axis.norm();
      // Written as a negation so that a NaN length is rejected too.
      if (!(length >= 1e-10)) {
        return std::unexpected(
            RetargetError::urdf(fmt::format("zero axis vector on joint '{}'", j.name)));
      }
      c.joint.actuated = true;
      // `forward_kinematics` builds a quaternion from this axis and needs unit length: (0, 0, 2)
      // is stored as (0, 0, 1).
      c.joint.axis = axis / length;
      if (j.limit) c.limit = {j.limit->lower, j.limit->upper};
    } else {
      return std::unexpected(RetargetError::urdf(
          fmt::format("unsupported joint type {} on '{}'", kind_name(j.type), j.name)));
    }
    // No joint is skipped, so a candidate's index equals its joint's index in `doc.joints`;
    // `traverse` looks up names that way.
    candidates.push_back(c);
  }
  return candidates;
}

/// The first link no joint leads to; each link has at most one parent joint.
std::expected<std::uint32_t, RetargetError> root_link(const std::vector<Candidate>& candidates,
                                                      const RobotModel& m) {
  const std::size_t link_count = m.link_names.size();
  std::vector<bool> has_parent(link_count, false);
  for (const Candidate& c : candidates) {
    if (has_parent[c.joint.child_link]) {
      return std::unexpected(RetargetError::urdf(fmt::format(
          "link '{}' has multiple parent joints", m.link_names[c.joint.child_link])));
    }
    has_parent[c.joint.child_link] = true;
  }
  // Takes the first parentless link in document order; joints below another such link are caught
  // by the count in `traverse`.
  for (std::uint32_t i = 0; i < link_count; ++i) {
    if (!has_parent[i]) return i;
  }
  return std::unexpected(RetargetError::urdf("no root link found"));
}

/// The actuated joints in traversal order, before they are put in finger order.
struct Provisional {
  std::vector<std::string> names;
  std::vector<std::pair<double, double>> limits;
};

/// Orders the joints depth-first from `root` into `m.joints` and
/// `m.link_parent_joint`, numbering the actuated ones in that order; every
/// joint must be reached.
std::expected<Provisional, RetargetError> traverse(const telvar::urdf::Document& doc,
                                                   const std::vector<Candidate>& candidates,
                                                   std::uint32_t root, RobotModel& m) {
  const std::size_t link_count = m.link_names.size();
  std::vector<std::vector<std::uint32_t>> children(link_count);
  for (std::uint32_t i = 0; i < candidates.size(); ++i) {
    children[candidates[i].joint.parent_link].push_back(i);
  }
  // Depth-first pre-order with an explicit stack: children are pushed in
  // reverse so they are visited in document order.
  m.link_parent_joint.assign(link_count, std::nullopt);
  Provisional out;
  // With root joints 0, 1, 2 the stack starts as 2, 1, 0, so joint 0 is popped first and its whole
  // subtree is finished before joint 1.
  std::vector<std::uint32_t> stack(children[root].rbegin(), children[root].rend());
  std::vector<bool> visited(candidates.size(), false);
  while (!stack.empty()) {
    const std::uint32_t ci = stack.back();
    stack.pop_back();
    if (visited[ci]) continue;
    visited[ci] = true;
    TraversalJoint joint = candidates[ci].joint;
    if (joint.actuated) {
      joint.io_index = static_cast<std::uint32_t>(out.names.size());
      out.names.push_back(doc.joints[ci].name);
      out.limits.push_back(candidates[ci].limit);
    }
    m.link_parent_joint[joint.child_link] = static_cast<std::uint32_t>(m.joints.size());
    m.joints.push_back(joint);
    const auto& next = children[joint.child_link];
    stack.insert(stack.end(), next.rbegin(), next.rend());
  }
  // Joints under a second root or in a separate loop are never stacked, which leaves `m.joints`
  // short.
  if (m.joints.size() < candidates.size()) {
    return std::unexpected(RetargetError::urdf("URDF is not a single connected tree"));
  }
  return out;
}

/// Each link's actuated ancestors, from the root down.
void build_link_chains(RobotModel& m) {
  const std::size_t link_count = m.link_names.size();
  m.link_chains.assign(link_count, {});
  for (std::uint32_t link = 0; link < link_count; ++link) {
    std::vector<std::uint32_t>& chain = m.link_chains[link];
    // Unset for the root, whose chain therefore stays empty. Fixed joints are walked through but
    // add nothing, so a fixed tip has the same chain as the link carrying it.
    std::optional<std::uint32_t> pj = m.link_parent_joint[link];
    while (pj) {
      const TraversalJoint& j = m.joints[*pj];
      if (j.actuated) chain.push_back(j.io_index);
      pj = m.link_parent_joint[j.parent_link];
    }
    std::reverse(chain.begin(), chain.end());
  }
}

/// Renumbers the actuated joints finger by finger along the chains to
/// `tip_links`: each joint on exactly one chain, every joint on one.
std::expected<void, RetargetError> order_by_finger(const Provisional& provisional,
                                                   std::span<const std::string, 5> tip_links,
                                                   RobotModel& m) {
  const std::size_t actuated = provisional.names.size();
  // Maps a provisional number to its final one; unset means no finger chain has claimed that joint
  // yet.
  std::vector<std::optional<std::uint32_t>> io_of(actuated);
  std::uint32_t next_io = 0;
  for (const std::string& tip : tip_links) {
    const std::uint32_t link = KIVO_TRY(m.link_index(tip));
    for (std::uint32_t p : m.link_chains[link]) {
      if (io_of[p]) {
        return std::unexpected(RetargetError::urdf(
            fmt::format("joint '{}' shared by multiple finger chains", provisional.names[p])));
      }
      io_of[p] = next_io++;
    }
  }
  // Each joint was counted once, so equality means full coverage and makes the dereferences of
  // `io_of` below valid.
  if (next_io < actuated) {
    return std::unexpected(RetargetError::urdf(fmt::format(
        "finger chains cover {}/{} actuated joints; URDF/link_naming mismatch", next_io, actuated)));
  }

  // Say the traversal met finger two's joints as 0 to 3 and finger one's as 4 to 7, while
  // `tip_links` begins with finger one: then `io_of[4]` is 0 and `io_of[0]` is 4. Numbers are
  // replaced in place, so this must run once per model.
  for (TraversalJoint& j : m.joints) {
    if (j.actuated) j.io_index = *io_of[j.io_index];
  }
  for (auto& chain : m.link_chains) {
    for (std::uint32_t& p : chain) p = *io_of[p];
  }
  m.joint_names.assign(actuated, {});
  m.joint_limits.assign(actuated, {});
  for (std::size_t p = 0; p < actuated; ++p) {
    m.joint_names[*io_of[p]] = provisional.names[p];
    m.joint_limits[*io_of[p]] = provisional.limits[p];
  }
  return {};
}

}  // namespace

std::expected<RobotModel, RetargetError> RobotModel::from_urdf(
    std::string_view urdf, HandSide side, std::span<const std::string, 5> tip_links) {
  auto doc = telvar::urdf::parse(urdf);
  if (!doc) return std::unexpected(RetargetError::urdf(doc.error()));

  RobotModel m;
  for (std::uint32_t i = 0; i < doc->links.size(); ++i) {
    m.link_names.push_back(doc->links[i].name);
    m.link_index_map[doc->links[i].name] = i;
  }
  const std::vector<Candidate> candidates = KIVO_TRY(read_joints(*doc, m));
  const std::uint32_t root = KIVO_TRY(root_link(candidates, m));
  const Provisional provisional = KIVO_TRY(traverse(*doc, candidates, root, m));
  build_link_chains(m);

  // Set before `order_by_finger`, whose tip lookups through `link_index` may fall back on this
  // prefix.
  m.side_name = std::string(side_text(side));
  // The joint vector, the Jacobian columns and `FkBuffers::joints` have a fixed size; this check
  // keeps each `io_index` below it, as they are indexed without a further test.
  if (provisional.names.size() != kJointCount) {
    return std::unexpected(RetargetError::config(fmt::format(
        "I/O contract expects {} joints, URDF has {}", kJointCount, provisional.names.size())));
  }
  KIVO_TRY(order_by_finger(provisional, tip_links, m));
  m.joint_count = kJointCount;
  return m;
}

std::expected<std::uint32_t, RetargetError> RobotModel::link_index(std::string_view name) const {
  if (auto it = link_index_map.find(std::string(name)); it != link_index_map.end()) {
    return it->second;
  }
  if (auto it = link_index_map.find(side_name + "_" + std::string(name));
      it != link_index_map.end()) {
    return it->second;
  }
  return std::unexpected(RetargetError::link_not_found(std::string(name)));
}

std::expected<std::uint32_t, RetargetError> RobotModel::nearest_actuated_joint(
    std::string_view name) const {
  std::uint32_t link = KIVO_TRY(link_index(name));
  while (true) {
    // Starts with the joint directly above the link, so a fixed tip resolves to the moving joint
    // that carries it.
    const std::optional<std::uint32_t> pj = link_parent_joint[link];
    if (!pj) {
      return std::unexpected(
          RetargetError::urdf(fmt::format("link '{}' has no actuated ancestor joint", name)));
    }
    const TraversalJoint& j = joints[*pj];
    if (j.actuated) return j.io_index;
    link = j.parent_link;
  }
}

void RobotModel::forward_kinematics(const JointVector& q, FkBuffers& out) const {
  out.links.resize(link_names.size());
  // Clears the poses of the previous call; the root has no joint to set it and must stay the
  // identity.
  for (LinkPose& p : out.links) p = LinkPose{};
  // Pre-order means the parent's pose is already final when it is read here.
  for (const TraversalJoint& j : joints) {
    const LinkPose& parent = out.links[j.parent_link];
    const Eigen::Quaterniond o_rot = parent.rotation * j.origin_rotation;
    const Eigen::Vector3d o_pos = parent.translation + parent.rotation * j.origin_translation;
    LinkPose& child = out.links[j.child_link];
    if (j.actuated) {
      const double angle = q[j.io_index];
      // Turning about an axis leaves that axis unmoved, so the frame before the joint's own
      // rotation is enough.
      out.joints[j.io_index] = JointFrame{o_rot * j.axis, o_pos};
      const Eigen::Vector3d v = j.axis * std::sin(angle / 2);
      child.rotation = o_rot * Eigen::Quaterniond(std::cos(angle / 2), v.x(), v.y(), v.z());
    } else {
      child.rotation = o_rot;
    }
    child.translation = o_pos;
  }
}

void RobotModel::keypoints_and_jacobians(const JointVector& q, std::span<const std::uint32_t> links,
                                         std::span<const std::optional<std::uint32_t>> parents,
                                         double edge_eps, double backoff_m,
                                         KeypointBuffers& out) const {
  forward_kinematics(q, out.fk);
  const std::size_t k = links.size();
  out.positions.resize(k);
  out.jacobians.resize(k);
  for (std::size_t i = 0; i < k; ++i) {
    const Eigen::Vector3d p = out.fk.links[links[i]].translation;
    out.positions[i] = p;
    Jacobian& jac = out.jacobians[i];
    // Joints off the link's chain cannot move it, so their columns stay zero.
    jac.setZero();
    for (std::uint32_t c : link_chains[links[i]]) {
      const JointFrame& f = out.fk.joints[c];
      // Movement of the point per radian of this joint: axis (0, 0, 1) with the point 0.1 m along
      // x from the joint origin gives (0, 0.1, 0).
      jac.col(c) = f.axis.cross(p - f.origin);
    }
  }
  // Without a positive back-off the raw buffers are left untouched and may hold an earlier call's
  // values.
  if (!(backoff_m > 0.0)) return;
  // Copied so that a parent already pulled back earlier in the loop does not affect its child; the
  // order of keypoints then does not matter.
  out.raw_positions = out.positions;
  out.raw_jacobians = out.jacobians;
  for (std::size_t i = 0; i < k; ++i) {
    // `parents` holds positions in `links`, not link indices, and may be shorter; keypoints
    // without an entry stay put.
    if (i >= parents.size() || !parents[i]) continue;
    const std::uint32_t m = *parents[i];
    const Eigen::Vector3d d = out.raw_positions[i] - out.raw_positions[m];
    const double l = d.norm();
    if (!(l > edge_eps)) continue;
    const Eigen::Vector3d u = d / l;
    const Eigen::Matrix3d proj = Eigen::Matrix3d::Identity() - u * u.transpose();
    // Derivative of the pulled-back position: only relative motion across `u` turns the direction,
    // hence the projection and the division by `l`.
    out.jacobians[i] -= backoff_m * proj * (out.raw_jacobians[i] - out.raw_jacobians[m]) / l;
    // With z at 0.10, the parent straight below at 0.06 and a back-off of 0.01, the keypoint ends
    // at 0.09.
    out.positions[i] -= backoff_m * u;
  }
}

}  // namespace kivo::retargeting
