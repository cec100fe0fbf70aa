#include "retargeting/topo_losses.hpp"

#include <algorithm>
#include <cmath>

namespace kivo::retargeting {

TermValue loss_direction(const RobotPoints& robot, const TopoGraph& graph, double weight,
                         double edge_eps) {
  TermValue out;
  for (std::size_t k = 0; k < graph.edges.size(); ++k) {
    const auto [a, b] = graph.edges[k];
    const Eigen::Vector3d d = robot.positions[b] - robot.positions[a];
    const double l = d.norm();
    if (!(l > edge_eps)) continue;
    const Eigen::Vector3d u = d / l;
    const Eigen::Vector3d e = u - graph.edge_dirs[k];
    out.value += weight / 2 * e.squaredNorm();
    const Eigen::Vector3d g = (e - u * e.dot(u)) / l;
    out.gradient.noalias() += weight * (robot.jacobians[b] - robot.jacobians[a]).transpose() * g;
  }
  return out;
}

TermValue loss_laplacian(const RobotPoints& robot, const TopoGraph& graph, double weight) {
  TermValue out;
  PointMatrix p;
  for (std::size_t i = 0; i < kKeypointCount; ++i) p.row(i) = robot.positions[i].transpose();
  const PointMatrix y = graph.laplacian * p - graph.lap_targets;
  PointMatrix vy = y;
  double sum = 0.0;
  for (std::size_t i = 0; i < kKeypointCount; ++i) {
    const double v = graph.lap_weights ? (*graph.lap_weights)[i] : 1.0;
    sum += v * y.row(i).squaredNorm();
    vy.row(i) *= v;
  }
  out.value = weight / 2 * sum;
  const PointMatrix g = graph.laplacian.transpose() * vy;
  for (std::size_t i = 0; i < kKeypointCount; ++i) {
    out.gradient.noalias() += weight * robot.jacobians[i].transpose() * g.row(i).transpose();
  }
  return out;
}

TermValue loss_smooth(const JointVector& q, const JointVector& q_ref, double weight) {
  TermValue out;
  const JointVector d = q - q_ref;
  out.value = weight / 2 * d.squaredNorm();
  out.gradient = weight * d;
  return out;
}

TermValue loss_thumb_relation(const RobotPoints& robot, const TopoGraph& graph,
                              const ThumbRelation& s) {
  TermValue out;
  if (s.triples.empty() || !(s.lambda > 0.0)) return out;
  const double eps = s.edge_eps;
  const bool gate = 0.0 <= s.full_rad && s.full_rad < s.off_rad;
  const double c_full = std::cos(s.full_rad);
  const double c_off = std::cos(s.off_rad);
  for (const Triple& t : s.triples) {
    const auto [a, b, c] = t;
    const Eigen::Vector3d h1 = graph.keypoints[b] - graph.keypoints[a];
    const Eigen::Vector3d h2 = graph.keypoints[c] - graph.keypoints[b];
    const double lh1 = h1.norm(), lh2 = h2.norm();
    if (!(lh1 > eps) || !(lh2 > eps)) continue;
    const Eigen::Vector3d u1 = h1 / lh1, u2 = h2 / lh2;
    const Eigen::Vector3d m = u1.cross(u2);
    const double s_h = m.norm();
    if (!(s_h > eps)) continue;
    const double c_h = u1.dot(u2);
    const Eigen::Vector3d n_h = m / s_h;
    double om = s.lambda;
    if (gate) {
      const double x = std::clamp((c_h - c_off) / (c_full - c_off), 0.0, 1.0);
      om = s.lambda * x * x * (3 - 2 * x);
    }
    if (!(om > 0.0)) continue;
    const Eigen::Vector3d r1 = robot.positions[b] - robot.positions[a];
    const Eigen::Vector3d r2 = robot.positions[c] - robot.positions[b];
    const double l1 = r1.norm(), l2 = r2.norm();
    if (!(l1 > eps) || !(l2 > eps)) continue;
    const Eigen::Vector3d ur1 = r1 / l1, ur2 = r2 / l2;
    const double c_r = ur1.dot(ur2);
    const double e1 = c_r - c_h;
    const double e2 = ur1.cross(ur2).dot(n_h) - s_h;
    out.value += om / 2 * (e1 * e1 + e2 * e2);
    const Eigen::Vector3d d1 = (ur2 - ur1 * c_r) / l1;
    const Eigen::Vector3d d2 = (ur1 - ur2 * c_r) / l2;
    const Eigen::Vector3d pa = ur2.cross(n_h);
    const Eigen::Vector3d pb = n_h.cross(ur1);
    const Eigen::Vector3d t1 = (pa - ur1 * ur1.dot(pa)) / l1;
    const Eigen::Vector3d t2 = (pb - ur2 * ur2.dot(pb)) / l2;
    const Eigen::Vector3d g_a = -e1 * d1 - e2 * t1;
    const Eigen::Vector3d g_b = e1 * (d1 - d2) + e2 * (t1 - t2);
    const Eigen::Vector3d g_c = e1 * d2 + e2 * t2;
    out.gradient.noalias() +=
        om * (robot.jacobians[a].transpose() * g_a + robot.jacobians[b].transpose() * g_b +
              robot.jacobians[c].transpose() * g_c);
  }
  return out;
}

TermValue loss_antirev(const JointVector& q, std::span<const std::uint32_t> joints, double weight) {
  TermValue out;
  if (joints.empty() || !(weight > 0.0)) return out;
  for (std::uint32_t j : joints) {
    const double r = -q[j] > 0.0 ? -q[j] : 0.0;  // NaN gives 0
    out.value += weight / 2 * r * r;
    out.gradient[j] += -weight * r;
  }
  return out;
}

}  // namespace kivo::retargeting
