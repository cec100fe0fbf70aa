/*
 * Recovers position, orientation and a confidence per channel from the amplitudes and phases of a
 * three-by-three coil coupling, using the magnetic dipole model. The constructor prepares one gain
 * matrix per channel; solve then cuts a frame into channel blocks plus trailing transmitter
 * feedback and hands each complete block to solve_channel, which has no memory. The dipole leaves
 * the position's sign open, so solve settles it against the previous solved frame. Frames must
 * therefore reach one solver in time order.
 */
#include "sdk/algorithms/emf_solver.hpp"

#include <cmath>
#include <utility>

#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <Eigen/QR>

#include "base/log.hpp"

namespace kivo::sdk::algorithms::emf_solver {
namespace {

// The single-precision constants of the phase test and the distance law.
constexpr float kTwoPi = 6.2831855F;
constexpr float kHalfPi = 1.5707964F;
constexpr float kThreeHalfPi = 4.712389F;
constexpr float kMinusThird = -0.33333334F;
constexpr float kTiny = 1e-10F;

// +1 or -1: the sign of the cosine of a phase difference.
float phase_sign(float difference) {
  // fmod keeps the sign of its input, so negative results are shifted into one turn. A difference
  // of -2 becomes about 4.28, which lies between a quarter and three quarters of a turn and gives
  // -1.
  float x = std::fmod(difference, kTwoPi);
  if (x < 0.0F) x += kTwoPi;
  return x > kHalfPi && x < kThreeHalfPi ? -1.0F : 1.0F;
}

// Unit quaternion (x, y, z, w) of a rotation matrix by the trace method.
Eigen::Vector4f quaternion_of(const Eigen::Matrix3f& m) {
  // Each branch divides by four times a component known to be large, which keeps s away from zero.
  // The identity has trace 3, so s is 4 and w is 1; diag(1, -1, -1) has trace -1 and takes the
  // next branch, where s is 4 and x is 1.
  const float trace = m(0, 0) + m(1, 1) + m(2, 2);
  if (trace > 0.0F) {
    const float s = 2.0F * std::sqrt(trace + 1.0F);
    return {(m(2, 1) - m(1, 2)) / s, (m(0, 2) - m(2, 0)) / s, (m(1, 0) - m(0, 1)) / s, s / 4.0F};
  }
  if (m(0, 0) > m(1, 1) && m(0, 0) > m(2, 2)) {
    const float s = 2.0F * std::sqrt(1.0F + m(0, 0) - m(1, 1) - m(2, 2));
    return {s / 4.0F, (m(0, 1) + m(1, 0)) / s, (m(0, 2) + m(2, 0)) / s, (m(2, 1) - m(1, 2)) / s};
  }
  if (m(1, 1) > m(2, 2)) {
    const float s = 2.0F * std::sqrt(1.0F + m(1, 1) - m(0, 0) - m(2, 2));
    return {(m(0, 1) + m(1, 0)) / s, s / 4.0F, (m(1, 2) + m(2, 1)) / s, (m(0, 2) - m(2, 0)) / s};
  }
  const float s = 2.0F * std::sqrt(1.0F + m(2, 2) - m(0, 0) - m(1, 1));
  return {(m(0, 2) + m(2, 0)) / s, (m(1, 2) + m(2, 1)) / s, s / 4.0F, (m(1, 0) - m(0, 1)) / s};
}

// Swaps columns a < b of U and V and negates the one now at b, which keeps
// both bases' handedness.
void swap_columns(Eigen::Matrix3f& u, Eigen::Matrix3f& v, Eigen::Vector3f& n, int a, int b) {
  u.col(a).swap(u.col(b));
  v.col(a).swap(v.col(b));
  std::swap(n(a), n(b));
  // Swapping flips the handedness and the negation flips it back. Doing both to u and v alike also
  // preserves u = c * v; n holds squared lengths, so no sign change is due there.
  u.col(b) = -u.col(b);
  v.col(b) = -v.col(b);
}

core::schema::EmfPose to_record(const ChannelSolution& s) {
  core::schema::EmfPose out;
  out.pose.position = {s.position.x(), s.position.y(), s.position.z()};
  out.pose.orientation = {s.orientation.x(), s.orientation.y(), s.orientation.z(),
                          s.orientation.w()};
  out.confidence = s.confidence;
  return out;
}

}  // namespace

ChannelSolution solve_channel(std::size_t m, std::span<const float, kChannelValues> block,
                              const Eigen::Matrix3f& sgm, const std::array<float, 9>& fixed_phase,
                              const Feedback& feedback) {
  // All three feedback amplitudes must be usable, or none is applied; scaling just some columns
  // would distort the ratios between them.
  const bool normalise = feedback.amplitude[0] > kTiny && feedback.amplitude[1] > kTiny &&
                         feedback.amplitude[2] > kTiny;
  Eigen::Matrix3f c;
  for (int r = 0; r < 3; ++r) {
    for (int col = 0; col < 3; ++col) {
      // Amplitudes fill the first nine values row by row and phases the next nine. Feedback is
      // indexed by column, the transmitter side of sgm.
      const auto i = static_cast<std::size_t>(3 * r + col);
      const auto ci = static_cast<std::size_t>(col);
      const float sign = phase_sign(block[9 + i] - feedback.phase[ci] - fixed_phase[i]);
      const float a = normalise ? block[i] / feedback.amplitude[ci] : block[i];
      c(r, col) = a * sgm(r, col) * sign;
    }
  }
  // Stops before the negative power below, which would blow up as the norm nears zero.
  const float norm = c.norm();
  if (norm < kTiny) {
    KIVO_WARN(kTarget,
              "EMF channel {} corrected amplitude matrix is near-zero (norm={}), likely due to "
              "missing/invalid calibration data",
              m, norm);
    return {};
  }
  // A dipole field falls with the cube of distance, so distance goes as the inverse cube root: a
  // norm of 8 gives k = 0.5.
  const float k = std::pow(norm, kMinusThird);

  // The eigenvectors of c^T c are the right singular vectors of c, so the columns of u come out
  // mutually orthogonal, with the singular values as their lengths.
  const Eigen::Matrix3f g = c.transpose() * c;
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> eigen(g);
  Eigen::Matrix3f v = eigen.eigenvectors();
  Eigen::Matrix3f u = c * v;
  Eigen::Vector3f n = u.colwise().squaredNorm().transpose();
  // Three compare-and-swap steps sort the lengths in descending order: (1, 2, 9) becomes (2, 1,
  // 9), then (9, 1, 2), then (9, 2, 1).
  if (n(1) > n(0)) swap_columns(u, v, n, 0, 1);
  if (n(2) > n(0)) swap_columns(u, v, n, 0, 2);
  if (n(2) > n(1)) swap_columns(u, v, n, 1, 2);

  // As the columns of u are orthogonal, r is nearly diagonal and holds their lengths. Unlike
  // dividing by those lengths, this still yields a full orthonormal q when one of them is zero.
  const Eigen::HouseholderQR<Eigen::Matrix3f> qr(u);
  Eigen::Matrix3f q = qr.householderQ();
  Eigen::Matrix3f r = qr.matrixQR().triangularView<Eigen::Upper>();
  for (int i = 0; i < 3; ++i) {
    // The factorisation may give negative diagonals; negating a column of q with the matching row
    // of r leaves the product unchanged.
    if (r(i, i) < 0.0F) {
      q.col(i) = -q.col(i);
      r.row(i) = -r.row(i);
    }
  }

  ChannelSolution out;
  // The strongest coupling lies along the line to the source, and v.col(0) is a unit vector, so
  // the position's length is k / 1000. Its sign is arbitrary here.
  out.position = v.col(0) * k / 1000.0F;
  // An ideal dipole has strengths 2, -1, -1 along and across that line. The singular values lost
  // those signs, and the diagonal puts them back.
  Eigen::Matrix3f rot = v * Eigen::Vector3f(1.0F, -1.0F, -1.0F).asDiagonal() * q.transpose();
  // Makes it a proper rotation, which quaternion_of needs.
  if (rot.determinant() < 0.0F) rot.col(2) = -rot.col(2);
  out.orientation = quaternion_of(rot);

  // Ideal strengths 2mu, mu, mu add up to 4mu, hence the quarter. Diagonals (2.2, 1, 0.8) give mu
  // = 1, an error of about 0.28 and a confidence of about 0.72; an exact 2:1:1 gives 1.
  const float mu = 0.25F * (r(0, 0) + r(1, 1) + r(2, 2));
  if (mu > kTiny) {
    const Eigen::Vector3f e(r(0, 0) / mu - 2.0F, r(1, 1) / mu - 1.0F, r(2, 2) / mu - 1.0F);
    out.confidence = std::fmax(0.0F, 1.0F - e.norm());
  }
  return out;
}

// Members are initialised in declaration order, so channels_ must be declared before the two
// history vectors, which take their size from it.
EmfSolver::EmfSolver(core::schema::EmfCalibrationData calibration)
    : channels_(std::move(calibration.channels)),
      previous_position_(channels_.size()),
      previous_orientation_(channels_.size()) {
  if (channels_.empty()) {
    KIVO_WARN(kTarget, "EMF calibration has no channels; solver will output empty poses");
  }
  sgm_.reserve(channels_.size());
  for (std::size_t m = 0; m < channels_.size(); ++m) {
    // Every channel pairs its receiver with the first channel's transmitter coefficients.
    Eigen::Matrix3f sgm;
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) {
        sgm(r, c) = channels_[m].rx_coef[static_cast<std::size_t>(r)] *
                    channels_[0].tx_coef[static_cast<std::size_t>(c)];
      }
    }
    if (sgm.norm() < 1e-20F) {
      KIVO_WARN(kTarget,
                "EMF channel {} has near-zero SGM matrix, pose solving for this channel will "
                "produce invalid results",
                m);
    }
    // Stored even after the warning, so sgm_ stays indexed by channel.
    sgm_.push_back(sgm);
  }
}

std::vector<core::schema::EmfPose> EmfSolver::solve(std::span<const float> data) {
  const std::size_t count = channels_.size();
  const std::size_t feedback_at = kChannelValues * count;
  Feedback feedback;
  // The feedback follows the last channel block. A frame that lacks it is still solved, with the
  // defaults of Feedback.
  if (data.size() < feedback_at + kFeedbackValues) {
    KIVO_DEBUG(kTarget, "EMF raw data missing TX feedback (len={}, expected>={}), using defaults",
               data.size(), feedback_at + kFeedbackValues);
  } else {
    for (std::size_t i = 0; i < 3; ++i) {
      feedback.amplitude[i] = data[feedback_at + i];
      feedback.phase[i] = data[feedback_at + 3 + i];
    }
  }

  std::vector<ChannelSolution> solved(count);
  std::vector<bool> is_solved(count, false);
  for (std::size_t m = 0; m < count; ++m) {
    const std::size_t offset = kChannelValues * m;
    if (offset + kChannelValues > data.size()) {
      // Tested first because the unsigned subtraction would wrap when the frame ends before this
      // block.
      const std::size_t have = data.size() > offset ? data.size() - offset : 0;
      KIVO_WARN(kTarget, "EMF channel {} data incomplete (offset={}, need={}, have={}), using default pose",
                m, offset, kChannelValues, have);
      continue;
    }
    solved[m] = solve_channel(m, data.subspan(offset).first<kChannelValues>(), sgm_[m],
                              channels_[m].fixed_phase, feedback);
    is_solved[m] = true;
  }

  std::vector<core::schema::EmfPose> out;
  out.reserve(count);
  for (std::size_t m = 0; m < count; ++m) {
    ChannelSolution& s = solved[m];
    // The dipole's axis has no sign: keep the hemisphere of the previous frame.
    if (const auto& before = previous_position_[m]) {
      // With a previous position of (0, 0, 1), a result of (0, 0, -1) is 2 away and its negation
      // 0, so it is flipped. The first solved frame keeps the sign it came with.
      if ((s.position - *before).norm() > (-s.position - *before).norm()) s.position = -s.position;
    }
    // An unsolved channel yields the identity pose and leaves both histories alone, so the next
    // solved frame is compared with the last solved one.
    if (!is_solved[m]) {
      core::schema::EmfPose unsolved;
      unsolved.pose = core::schema::Pose::identity();
      out.push_back(unsolved);
      continue;
    }
    previous_position_[m] = s.position;
    // q and -q are the same rotation; choosing the one nearer the previous frame avoids jumps in
    // the output.
    if (const auto& before = previous_orientation_[m]; before && before->dot(s.orientation) < 0.0F) {
      s.orientation = -s.orientation;
    }
    previous_orientation_[m] = s.orientation;
    out.push_back(to_record(s));
  }
  return out;
}

// Makes the next solve settle on the opposite hemisphere. Without a stored position it does
// nothing, and an index out of range throws from at().
void EmfSolver::negate_previous_position(std::size_t m) {
  if (auto& p = previous_position_.at(m)) *p = -*p;
}

}  // namespace kivo::sdk::algorithms::emf_solver
