/*
 * Turns raw hand keypoints into a side-specific palm frame and derives from a set of keypoints the
 * edge directions and Laplacian targets of a TopoGraph. Both functions read their settings from
 * the optimizer, keep no state between calls, and report unusable keypoints as an error value.
 */
#include "retargeting/topo_graph.hpp"

#include <cmath>

#include <Eigen/SVD>

#include "retargeting/topo_optimizer.hpp"

namespace kivo::retargeting {

std::expected<Keypoints, RetargetError> preprocess_keypoints(const TopoOptimizer& opt,
                                                             const Keypoints& input) {
  // A non-finite input ends as "contains NaN or Inf" anyway; refusing it
  // first keeps it out of the decomposition.
  for (const Eigen::Vector3d& k : input) {
    if (!k.allFinite())
      return std::unexpected(RetargetError::invalid_keypoints("contains NaN or Inf"));
  }
  Keypoints r;
  for (std::size_t i = 0; i < kKeypointCount; ++i) r[i] = input[i] - input[0];

  const Eigen::Vector3d x_raw = r[0] - r[9];
  // Keypoint 0 is now the origin, and keypoints 0, 5 and 9 span the palm plane. Centring them on
  // their mean leaves only in-plane directions in the rows of mm.
  const Eigen::Vector3d m = (r[0] + r[5] + r[9]) / 3.0;
  Eigen::Matrix3d mm;
  mm.row(0) = (r[0] - m).transpose();
  mm.row(1) = (r[5] - m).transpose();
  mm.row(2) = (r[9] - m).transpose();
  Eigen::JacobiSVD<Eigen::Matrix3d> svd(mm, Eigen::ComputeFullV);
  // Singular values come in decreasing order, so the last column of V is the direction with the
  // least spread, the plane normal. Its sign is arbitrary.
  Eigen::Vector3d n = svd.matrixV().col(2);
  Eigen::Vector3d x = x_raw - x_raw.dot(n) * n;
  // If keypoints 0 and 9 coincide this is 0 / 0, and the resulting NaN is caught by the check at
  // the end.
  x /= x.norm();
  Eigen::Vector3d z = x.cross(n);
  // Settles the sign of the normal so that z points from keypoint 9 towards the side of keypoint
  // 5. Flipping both vectors keeps the frame right-handed.
  if ((r[5] - r[9]).dot(z) < 0) {
    n = -n;
    z = -z;
  }
  Eigen::Matrix3d f;
  f.col(0) = x;
  f.col(1) = n;
  f.col(2) = z;
  Eigen::Matrix3d o;
  if (opt.side == HandSide::Left) {
    o << 0, 0, -1, 1, 0, 0, 0, -1, 0;
  } else {
    o << 0, 0, -1, -1, 0, 0, 0, 1, 0;
  }
  // The columns of f * o are (n, -z, -x) on the left and (-n, z, -x) on the right, so either way
  // keypoint 9 lands on the positive third axis: at distance 0.1 it becomes (0, 0, 0.1).
  const Eigen::Matrix3d t = (f * o).transpose();
  Keypoints p;
  for (std::size_t i = 0; i < kKeypointCount; ++i) p[i] = t * r[i];

  const Vec3d& deg = opt.rotation_deg;
  if (deg[0] != 0.0 || deg[1] != 0.0 || deg[2] != 0.0) {
    constexpr double kRad = 0.017453292519943295;
    const double ax = deg[0] * kRad, ay = deg[1] * kRad, az = deg[2] * kRad;
    const double cx = std::cos(ax), sx = std::sin(ax);
    const double cy = std::cos(ay), sy = std::sin(ay);
    const double cz = std::cos(az), sz = std::sin(az);
    Eigen::Matrix3d rot;
    // Rotates about the fixed x axis first, then y, then z.
    rot << cy * cz, sx * sy * cz - cx * sz, sx * sz + cx * sy * cz,  //
        cy * sz, cx * cz + sx * sy * sz, cx * sy * sz - sx * cz,    //
        -sy, sx * cy, cx * cy;
    for (Eigen::Vector3d& v : p) v = rot * v;
  }
  if (opt.has_offsets) {
    const Eigen::Vector3d wrist(opt.wrist_offset_m[0], opt.wrist_offset_m[1],
                                opt.wrist_offset_m[2]);
    const Eigen::Vector3d thumb(opt.thumb_offset_m[0], opt.thumb_offset_m[1],
                                opt.thumb_offset_m[2]);
    // Added after the rotation, so offsets are in the final axes. Keypoint 0 gets none and stays
    // at the origin.
    for (std::size_t i = 1; i <= 4; ++i) p[i] += thumb;
    for (std::size_t i = 5; i < kKeypointCount; ++i) p[i] += wrist;
  }

  double largest = 0.0;
  for (const Eigen::Vector3d& v : p) {
    for (int c = 0; c < 3; ++c) {
      if (!std::isfinite(v[c]))
        return std::unexpected(RetargetError::invalid_keypoints("contains NaN or Inf"));
      largest = std::max(largest, std::abs(v[c]));
    }
  }
  if (largest <= 1e-8) return std::unexpected(RetargetError::invalid_keypoints("all zeros"));
  return p;
}

std::expected<TopoGraph, RetargetError> TopoGraph::build(const TopoOptimizer& opt,
                                                         const Keypoints& points) {
  TopoGraph g;
  g.keypoints = points;
  const double eps = opt.topo.edge_eps;
  for (const Edge& e : opt.source_edges) {
    const Eigen::Vector3d d = points[e.second] - points[e.first];
    const double l = d.norm();
    // Short edges have no reliable direction and are dropped, so edges can be shorter than
    // source_edges; edge_dirs stays parallel to edges.
    if (l > eps) {
      g.edge_dirs.push_back(d / l);
      g.edges.push_back(e);
    }
  }
  if (g.edges.empty())
    return std::unexpected(RetargetError::invalid_keypoints("no valid source direction edges"));

  constexpr std::size_t k = kKeypointCount;
  LaplacianMatrix w = LaplacianMatrix::Zero();
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = 0; j < k; ++j) {
      if (i == j) continue;
      w(i, j) = std::exp(-opt.topo.topo_distance_scale * (points[i] - points[j]).norm()) *
                opt.vertex_weights[j];
    }
  }
  g.laplacian = LaplacianMatrix::Identity();
  for (std::size_t i = 0; i < k; ++i) {
    const double s = w.row(i).sum();
    // With no usable weights the other 20 points share equally, 0.05 each. The loop also takes a
    // share from the diagonal, which is then given back so it stays 1.
    if (s <= eps) {
      const double share = 1.0 / static_cast<double>(k - 1);
      for (std::size_t j = 0; j < k; ++j) g.laplacian(i, j) -= share;
      g.laplacian(i, i) += share;
    } else {
      for (std::size_t j = 0; j < k; ++j) g.laplacian(i, j) -= w(i, j) / s;
    }
  }
  PointMatrix h;
  for (std::size_t i = 0; i < k; ++i) h.row(i) = points[i].transpose();
  // Rows of the Laplacian sum to zero, so a target is a point minus the weighted mean of the
  // others and does not change when the whole hand is shifted.
  g.lap_targets = g.laplacian * h;
  g.lap_weights = opt.lap_weights;
  return g;
}

}  // namespace kivo::retargeting
