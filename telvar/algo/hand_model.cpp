#include "telvar/algo/hand_model.hpp"

#include <fmt/core.h>

#include "telvar/internal_error.hpp"

namespace kivo::telvar::algo {

namespace {

constexpr std::size_t kFingerBlock = 11;

void write_finger(const FingerParams& p, double* out) {
  out[0] = p.meta_pos.x();
  out[1] = p.meta_pos.z();
  for (int i = 0; i < 3; ++i) {
    out[2 + i] = p.bones[i];
    out[5 + i] = p.emf_rx_pos[i];
    out[8 + i] = p.emf_rx_rpy[i];
  }
}

FingerParams read_finger(const FingerParams& tmpl, const double* in) {
  FingerParams p;
  p.meta_pos = {in[0], tmpl.meta_pos.y(), in[1]};
  p.bones = {in[2], in[3], in[4]};
  p.emf_rx_pos = {in[5], in[6], in[7]};
  p.emf_rx_rpy = {in[8], in[9], in[10]};
  return p;
}

Frame frame_of(const Rigid& t) { return {t.translation, t.rotation}; }

}  // namespace

const FingerParams& HandModel::finger(std::size_t index) const {
  if (index == 0) return thumb;
  if (index > 4) {
    throw InternalError(
        fmt::format("index out of bounds: the len is 4 but the index is {}", index - 1));
  }
  return fingers[index - 1];
}

FingerParams& HandModel::finger(std::size_t index) {
  return const_cast<FingerParams&>(static_cast<const HandModel&>(*this).finger(index));
}

ModelVector HandModel::to_vec() const {
  ModelVector out{};
  for (int i = 0; i < 3; ++i) {
    out[static_cast<std::size_t>(i)] = emf_tx_pos[i];
    out[static_cast<std::size_t>(3 + i)] = emf_tx_rpy[i];
  }
  for (std::size_t k = 0; k < kFingerCount; ++k)
    write_finger(finger(k), &out[6 + kFingerBlock * k]);
  return out;
}

HandModel HandModel::from_vec(const HandModel& tmpl, std::span<const double> values) {
  if (values.size() != kModelValues) {
    throw InternalError(fmt::format("assertion `left == right` failed\n  left: {}\n right: {}",
                                    values.size(), kModelValues));
  }
  HandModel model;
  model.emf_tx_pos = {values[0], values[1], values[2]};
  model.emf_tx_rpy = {values[3], values[4], values[5]};
  for (std::size_t k = 0; k < kFingerCount; ++k) {
    model.finger(k) = read_finger(tmpl.finger(k), &values[6 + kFingerBlock * k]);
  }
  return model;
}

std::size_t theta_offset(std::size_t finger) {
  switch (finger) {
    case 0:
      return 0;
    case 1:
      return 5;
    case 2:
      return 9;
    case 3:
      return 13;
    case 4:
      return 17;
  }
  throw InternalError("internal error: entered unreachable code");
}

std::size_t theta_length(std::size_t finger) { return finger == 0 ? 5 : 4; }

std::span<const double> theta_slice(std::size_t finger, std::span<const double> theta) {
  const std::size_t start = theta_offset(finger);
  const std::size_t end = start + theta_length(finger);
  if (end > theta.size()) {
    throw InternalError(
        fmt::format("range end index {} out of range for slice of length {}", end, theta.size()));
  }
  return theta.subspan(start, end - start);
}

Rigid emf_tx_transform(const HandModel& model) {
  return rigid_from_rpy(model.emf_tx_rpy, model.emf_tx_pos);
}

std::array<double, 6> emf_base_pose(const HandModel& model) {
  const Rigid inv = emf_tx_transform(model).inverse();
  const Vec3 rpy = matrix_to_rpy(inv.rotation);
  return {inv.translation.x(), inv.translation.y(), inv.translation.z(), rpy.x(), rpy.y(), rpy.z()};
}

FingerChain finger_fk(const HandModel& model, std::size_t finger, std::span<const double> angles) {
  const bool thumb = finger == 0;
  const FingerParams& p = model.finger(finger);
  if (thumb && angles.size() < 5) throw InternalError("thumb FK requires 5 DOF");
  if (!thumb && angles.size() < 4) throw InternalError("four-finger FK requires 4 DOF");

  FingerChain chain;
  const int dof = thumb ? 5 : 4;
  chain.joint_axes.resize(3, dof);
  chain.joint_origins.resize(3, dof);
  int joint = 0;
  auto record = [&](Rigid& t, int axis_index) {
    chain.joint_axes.col(joint) = t.rotation.col(axis_index);
    chain.joint_origins.col(joint) = t.translation;
    ++joint;
  };
  auto bone = [](double length) { return Rigid::from_translation(bone_offset(length)); };

  Rigid t = emf_tx_transform(model) * Rigid::from_translation(p.meta_pos);
  chain.frames[0] = frame_of(t);
  if (thumb) {
    record(t, 2);
    t.rotation = t.rotation * rot_z(angles[0]);
    record(t, 0);
    t.rotation = t.rotation * rot_x(angles[1]);
    record(t, 1);
    chain.frames[1] = frame_of(t);
    t.rotation = t.rotation * rot_y(angles[2]);
    t = t * bone(p.bones[0]);
    chain.frames[2] = frame_of(t);
    record(t, 0);
    t.rotation = t.rotation * rot_x(angles[3]);
    t = t * bone(p.bones[1]);
    chain.frames[3] = frame_of(t);
    record(t, 0);
    t.rotation = t.rotation * rot_x(angles[4]);
  } else {
    record(t, 0);
    t.rotation = t.rotation * rot_x(angles[0]);
    record(t, 1);
    t.rotation = t.rotation * rot_y(angles[1]);
    chain.frames[1] = frame_of(t);
    t = t * bone(p.bones[0]);
    chain.frames[2] = frame_of(t);
    record(t, 0);
    t.rotation = t.rotation * rot_x(angles[2]);
    t = t * bone(p.bones[1]);
    chain.frames[3] = frame_of(t);
    record(t, 0);
    t.rotation = t.rotation * rot_x(angles[3]);
  }
  t = t * bone(p.bones[2]);
  chain.frames[4] = frame_of(t);
  t = t * rigid_from_rpy(p.emf_rx_rpy, p.emf_rx_pos);
  chain.frames[5] = frame_of(t);
  return chain;
}

std::array<Frame, 6> finger_frames_in_hand(const HandModel& model, std::size_t finger,
                                           std::span<const double> angles) {
  const FingerChain chain = finger_fk(model, finger, angles);
  const Rigid inv = emf_tx_transform(model).inverse();
  std::array<Frame, 6> out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = {inv.rotation * chain.frames[i].position + inv.translation,
              inv.rotation * chain.frames[i].rotation};
  }
  return out;
}

double joint_limit_violation(const JointLimits& limits, std::size_t finger, std::size_t joint,
                             double angle) {
  if (finger >= limits.size()) {
    throw InternalError(fmt::format("index out of bounds: the len is {} but the index is {}",
                                    limits.size(), finger));
  }
  if (joint >= limits[finger].size()) {
    throw InternalError(fmt::format("index out of bounds: the len is {} but the index is {}",
                                    limits[finger].size(), joint));
  }
  const double lower = limits[finger][joint].lower;
  return angle < lower ? angle - lower : 0.0;
}

std::vector<FingerObservation> mirror_observations_y(
    std::span<const FingerObservation> observations) {
  const Mat3 m = Eigen::Vector3d(1.0, -1.0, 1.0).asDiagonal();
  std::vector<FingerObservation> out;
  out.reserve(observations.size());
  for (const FingerObservation& o : observations) {
    out.push_back({{o.position.x(), -o.position.y(), o.position.z()}, m * o.rotation * m});
  }
  return out;
}

}  // namespace kivo::telvar::algo
