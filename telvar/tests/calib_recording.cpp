#include "telvar/tests/calib_recording.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <random>

#include <Eigen/Dense>

#include "telvar/algo/cost/cost_terms.hpp"
#include "telvar/algo/hand_model_json.hpp"

namespace kivo::telvar::fixture {

namespace {

using algo::HandModel;
using algo::Vec3;
using Residuals = std::function<Eigen::VectorXd(const std::vector<double>&)>;

// Bounded Levenberg-Marquardt with a forward-difference Jacobian: enough
// for the handful of angles a pose needs.
std::vector<double> least_squares(const Residuals& f, std::vector<double> x,
                                  const std::vector<double>& lower,
                                  const std::vector<double>& upper) {
  const auto n = static_cast<Eigen::Index>(x.size());
  double lambda = 1e-3;
  Eigen::VectorXd r = f(x);
  for (int it = 0; it < 300; ++it) {
    Eigen::MatrixXd j(r.size(), n);
    for (Eigen::Index i = 0; i < n; ++i) {
      std::vector<double> xi = x;
      xi[static_cast<std::size_t>(i)] += 1e-7;
      j.col(i) = (f(xi) - r) / 1e-7;
    }
    const Eigen::MatrixXd h = j.transpose() * j;
    const Eigen::VectorXd g = j.transpose() * r;
    Eigen::MatrixXd damped = h;
    damped.diagonal() += lambda * (h.diagonal().array() + 1e-9).matrix();
    const Eigen::VectorXd step = damped.ldlt().solve(-g);
    std::vector<double> candidate = x;
    for (std::size_t i = 0; i < x.size(); ++i) {
      candidate[i] = std::clamp(x[i] + step[static_cast<Eigen::Index>(i)], lower[i], upper[i]);
    }
    const Eigen::VectorXd rc = f(candidate);
    if (rc.squaredNorm() < r.squaredNorm()) {
      x = candidate;
      r = rc;
      lambda = std::max(lambda / 3.0, 1e-9);
      if (step.norm() < 1e-12) break;
    } else {
      lambda *= 4.0;
      if (lambda > 1e9) break;
    }
  }
  return x;
}

Vec3 tip_in_hand(const HandModel& model, std::size_t finger, const std::vector<double>& theta) {
  return algo::finger_frames_in_hand(model, finger, algo::theta_slice(finger, theta))[4].position;
}

// Joint limits narrowed a little, so that no solved angle sits on a bound.
void inner_limits(std::size_t finger, std::vector<double>& lower, std::vector<double>& upper) {
  const algo::JointLimits limits = algo::joint_limits::default_limits();
  lower.clear();
  upper.clear();
  for (const algo::JointRange& r : limits[finger]) {
    lower.push_back(r.lower + 0.01);
    upper.push_back(r.upper - 0.01);
  }
}

const std::vector<double> kThumbRest{0.0, 0.26, 0.0, 0.35, 0.17};
const std::vector<double> kFingerRest{0.26, 0.0, 0.35, 0.17};

std::vector<double> rest_theta() {
  std::vector<double> theta = kThumbRest;
  for (int k = 0; k < 4; ++k) theta.insert(theta.end(), kFingerRest.begin(), kFingerRest.end());
  return theta;
}

void put(std::vector<double>& theta, std::size_t finger, const std::vector<double>& angles) {
  std::copy(angles.begin(), angles.end(),
            theta.begin() + static_cast<std::ptrdiff_t>(algo::theta_offset(finger)));
}

// Each finger flat: tip on the palm plane (y = 0), tip pointing along the
// hand's Z, base and PIP at one x, near the zero reference.
std::vector<double> palm_flat(const HandModel& model) {
  std::vector<double> theta(algo::kThetaValues, 0.0);
  for (std::size_t k = 0; k < 5; ++k) {
    std::vector<double> lower;
    std::vector<double> upper;
    inner_limits(k, lower, upper);
    std::vector<double> start(algo::theta_length(k), 0.0);
    for (std::size_t j = 0; j < start.size(); ++j) start[j] = std::clamp(0.0, lower[j], upper[j]);
    const Residuals f = [&](const std::vector<double>& a) {
      std::vector<double> t = theta;
      put(t, k, a);
      const auto frames = algo::finger_frames_in_hand(model, k, algo::theta_slice(k, t));
      Eigen::VectorXd r(3 + static_cast<Eigen::Index>(a.size()));
      r[0] = frames[4].position.y() / 3.0;
      r[1] = std::acos(std::clamp(frames[4].rotation(2, 2), -1.0, 1.0)) / 0.0872664626;
      r[2] = k == 0 ? 0.0 : (frames[2].position.x() - frames[0].position.x());
      for (std::size_t j = 0; j < a.size(); ++j) {
        r[3 + static_cast<Eigen::Index>(j)] = a[j] / 0.1745329252;
      }
      return r;
    };
    put(theta, k, least_squares(f, start, lower, upper));
  }
  return theta;
}

// Target finger curled, the others at rest, the thumb tip on the target tip.
std::vector<double> pinch(const HandModel& model, std::size_t target) {
  std::vector<double> theta = rest_theta();
  put(theta, target, {1.2, 0.0, 1.2, 0.6});
  std::vector<double> lower;
  std::vector<double> upper;
  inner_limits(0, lower, upper);
  const Vec3 goal = tip_in_hand(model, target, theta);
  const Residuals f = [&](const std::vector<double>& a) {
    std::vector<double> t = theta;
    put(t, 0, a);
    const Vec3 d = tip_in_hand(model, 0, t) - goal;
    Eigen::VectorXd r(3 + 5);
    r << d, Eigen::VectorXd::Map(a.data(), 5) * 1e-3;
    return r;
  };
  put(theta, 0, least_squares(f, kThumbRest, lower, upper));
  return theta;
}

std::vector<double> table_top() {
  // Four fingers bent as far as their flexion range allows, PIP and DIP just
  // above their lower limits; the thumb at rest.
  std::vector<double> theta = rest_theta();
  for (std::size_t k = 1; k < 5; ++k) put(theta, k, {1.5603, 0.0, 0.0105, 0.0105});
  return theta;
}

api::FingerPose finger_pose(const Vec3& position_mm, const Eigen::Quaterniond& q) {
  api::FingerPose p;
  for (int i = 0; i < 3; ++i) {
    p.position[static_cast<std::size_t>(i)] = static_cast<float>(position_mm[i] / 1000.0);
  }
  const Eigen::Quaterniond u = q.normalized();
  p.orientation = {static_cast<float>(u.x()), static_cast<float>(u.y()), static_cast<float>(u.z()),
                   static_cast<float>(u.w())};
  p.confidence = 1.0F;
  return p;
}

}  // namespace

HandModel calibration_truth() {
  auto doc = algo::hand_json::read_skeleton(algo::hand_json::kSecondSkeletonJson);
  HandModel m = algo::hand_json::to_hand_model(*doc);
  for (std::size_t k = 0; k < 5; ++k) m.finger(k).bones *= 1.05;
  m.emf_tx_pos += Vec3(1.5, 2.0, -2.5);
  m.emf_tx_rpy = {0.03, -0.02, 0.04};
  const Vec3 coil_moves[] = {{1.0, -1.0, 1.0},
                             {1.0, -1.0, 1.5},
                             {-1.0, 1.0, -1.0},
                             {0.5, -0.5, 1.0},
                             {-0.5, -1.5, -1.5}};
  for (std::size_t k = 0; k < 5; ++k) m.finger(k).emf_rx_pos += coil_moves[k];
  m.fingers[1].emf_rx_rpy = {0.05, -0.03, 0.02};
  return m;
}

std::vector<std::vector<double>> calibration_angles(const HandModel& truth) {
  std::vector<std::vector<double>> out;
  for (const RequiredPose& pose : required_poses()) {
    if (pose.label == "palmFlat") {
      out.push_back(palm_flat(truth));
    } else if (pose.label == "tableTop") {
      out.push_back(table_top());
    } else {
      out.push_back(pinch(truth, *algo::cost::pinch_target_finger(pose.label)));
    }
  }
  return out;
}

PoseRecording record(const HandModel& truth, const std::vector<std::vector<double>>& angles,
                     int frames, double noise_mm, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  const double rot_noise = 0.1 * std::numbers::pi / 180.0;
  PoseRecording out;
  std::uint32_t seq = 0;
  for (std::size_t p = 0; p < required_poses().size(); ++p) {
    std::vector<EmfPoseFrame>& list = out[std::string(required_poses()[p].key)];
    for (int i = 0; i < frames; ++i) {
      EmfPoseFrame frame;
      frame.header = {seq, 1'000'000ULL + 10'000ULL * seq, "r_hand_emf_tx"};
      ++seq;
      for (std::size_t k = 0; k < 5; ++k) {
        const algo::Frame coil =
            algo::finger_fk(truth, k, algo::theta_slice(k, angles[p])).frames[5];
        const Vec3 dp(normal(rng), normal(rng), normal(rng));
        const Vec3 dr(normal(rng), normal(rng), normal(rng));
        const Eigen::Quaterniond turn(Eigen::AngleAxisd(dr.norm() * rot_noise, dr.normalized()));
        frame.poses.push_back(
            finger_pose(coil.position + noise_mm * dp, turn * Eigen::Quaterniond(coil.rotation)));
      }
      list.push_back(std::move(frame));
    }
  }
  return out;
}

PoseRecording mirrored(const PoseRecording& recording) {
  PoseRecording out = recording;
  for (auto& [key, frames] : out) {
    for (EmfPoseFrame& frame : frames) {
      frame.header.frame_id = "l_hand_emf_tx";
      for (api::FingerPose& p : frame.poses) {
        p.position[1] = -p.position[1];
        p.orientation[0] = -p.orientation[0];
        p.orientation[2] = -p.orientation[2];
      }
    }
  }
  return out;
}

double pinch_gap(const HandModel& model, const std::vector<double>& theta, std::size_t target) {
  return (tip_in_hand(model, 0, theta) - tip_in_hand(model, target, theta)).norm();
}

}  // namespace kivo::telvar::fixture
