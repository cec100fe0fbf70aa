/*
 * Builds synthetic raw EMF frames from known poses, using the field of a magnetic dipole. `frame`
 * takes poses in the solver's axes; `published_frame` takes them as published and runs them
 * through `unpublish` first. `calibration` hands out the same `channels` that `frame` computes
 * with, so a change to `channels` between the two calls makes them disagree.
 */
#include "sdk/families/glove/testing/emf_dipole.hpp"

#include <cmath>
#include <numbers>

#include <Eigen/Geometry>

#include "core/payload/codec.hpp"

namespace kivo::sdk::families::glove::testing {
namespace {

using Quat = Eigen::Quaterniond;

// Eigen's constructor takes w first, while the record holds it last.
Quat to_eigen(const core::schema::Quaternion<float>& q) { return Quat(q.w, q.x, q.y, q.z); }

core::schema::Quaternion<float> to_record(const Quat& q) {
  return {static_cast<float>(q.x()), static_cast<float>(q.y()), static_cast<float>(q.z()),
          static_cast<float>(q.w())};
}

// The axis convention's two constant turns (the glove applies qb * q * qa).
const Quat kQa = Quat(-0.5, 0.5, 0.5, -0.5).normalized();
// `unpublish` uses the conjugates of both turns as their inverses, which holds only for unit
// quaternions.
const Quat kQb = Quat(0.0, 0.0, 0.70710677, 0.70710677).normalized();

}  // namespace

EmfDipoleGenerator::EmfDipoleGenerator(std::size_t count) {
  for (std::size_t m = 0; m < count; ++m) {
    core::schema::EmfChannelCalibration c;
    c.channel_id = static_cast<std::uint8_t>(m);
    c.rx_coef = {1.0F, 1.0F, 1.0F};
    c.tx_coef = {1.0F, 1.0F, 1.0F};
    channels.push_back(c);
  }
}

core::schema::EmfCalibrationData EmfDipoleGenerator::calibration() const { return {channels}; }

std::vector<std::uint8_t> EmfDipoleGenerator::calibration_bytes() const {
  return core::payload::postcard_encode(calibration());
}

core::schema::EmfRawData EmfDipoleGenerator::frame(std::span<const core::schema::Pose> poses,
                                                   std::uint32_t seq,
                                                   std::uint64_t timestamp_us) const {
  core::schema::EmfRawData out;
  out.header = {seq, timestamp_us, ""};
  // Stops at the shorter of poses and channels, so surplus poses add nothing to the frame.
  for (std::size_t m = 0; m < poses.size() && m < channels.size(); ++m) {
    const Eigen::Vector3d p(poses[m].position[0], poses[m].position[1], poses[m].position[2]);
    const double d = p.norm();
    const Eigen::Vector3d r = p / d;
    const Eigen::Matrix3d rot = to_eigen(poses[m].orientation).normalized().toRotationMatrix();
    // Field of the three transmitter axes, seen in the receiver's axes.
    const Eigen::Matrix3d field = 3.0 * r * r.transpose() - Eigen::Matrix3d::Identity();
    // sqrt(6) is the Frobenius norm of `field`, so the distance alone sets the overall size of
    // `c`. For p = (0.1, 0, 0) without rotation, `field` is diag(2, -1, -1) and `c` is about
    // diag(8.2e-7, -4.1e-7, -4.1e-7). `p` must not be zero, as `d` is a divisor.
    const Eigen::Matrix3d c = rot.transpose() * field / std::sqrt(6.0) / std::pow(1000.0 * d, 3);
    std::array<float, 18> block{};
    for (std::size_t row = 0; row < 3; ++row) {
      for (std::size_t col = 0; col < 3; ++col) {
        const auto i = 3 * row + col;
        // The transmitter coefficients come from channel 0 whichever receiver channel is computed.
        const double sgm =
            double{channels[m].rx_coef[row]} * double{channels[0].tx_coef[col]};
        const double value = c(static_cast<Eigen::Index>(row), static_cast<Eigen::Index>(col)) / sgm;
        // The amplitude loses the sign of `value`, so the phase carries it: a negative value adds
        // pi.
        block[i] = static_cast<float>(std::fabs(value) * feedback_amplitude[col]);
        const double phase = double{feedback_phase[col]} + channels[m].fixed_phase[i] +
                             (value < 0.0 ? std::numbers::pi : 0.0);
        block[9 + i] = static_cast<float>(phase);
      }
    }
    out.data.insert(out.data.end(), block.begin(), block.end());
  }
  // Two channels give 2 * 18 + 6 = 42 numbers, or 36 with the feedback left out.
  if (!omit_feedback) {
    out.data.insert(out.data.end(), feedback_amplitude.begin(), feedback_amplitude.end());
    out.data.insert(out.data.end(), feedback_phase.begin(), feedback_phase.end());
  }
  return out;
}

core::schema::Pose EmfDipoleGenerator::unpublish(const core::schema::Pose& published, bool right) {
  auto [x, y, z] = published.position;
  Quat q = to_eigen(published.orientation);
  // The right glove first gets a half turn about z, in position and orientation alike. (1, 2, 3)
  // becomes (-1, -2, 3) and ends as (1, 3, -2); on the left it ends as (-1, 3, 2).
  if (right) {
    x = -x;
    y = -y;
    q = Quat(q.w(), -q.x(), -q.y(), q.z());
  }
  core::schema::Pose out;
  out.position = {-x, z, y};  // the axis map is its own inverse
  out.orientation = to_record(kQb.conjugate() * q.normalized() * kQa.conjugate());
  return out;
}

core::schema::EmfRawData EmfDipoleGenerator::published_frame(
    std::span<const core::schema::Pose> published, bool right, std::uint32_t seq,
    std::uint64_t timestamp_us) const {
  std::vector<core::schema::Pose> solver;
  for (const auto& p : published) solver.push_back(unpublish(p, right));
  return frame(solver, seq, timestamp_us);
}

std::vector<std::uint8_t> encode_frame(const core::schema::EmfRawData& frame) {
  return core::payload::postcard_encode(frame);
}

}  // namespace kivo::sdk::families::glove::testing
