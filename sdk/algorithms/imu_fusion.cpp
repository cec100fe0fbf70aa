#include "sdk/algorithms/imu_fusion.hpp"

#include <cmath>

#include "base/log.hpp"

namespace kivo::sdk::algorithms::imu_fusion {
namespace {

using core::schema::ImuData;
using core::schema::Vector3F64;

bool finite(const Vector3F64& v) {
  return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

bool finite(const Quat& q) {
  return std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w);
}

// The summation order is part of the result: z first, then y + x.
double magnitude(const Vector3F64& a) { return std::sqrt(a.z * a.z + (a.y * a.y + a.x * a.x)); }

}  // namespace

Quat ImuComplementaryFilter::quat_mul(const Quat& p, const Quat& q) {
  return Quat{
      p.w * q.x + p.x * q.w + p.y * q.z - p.z * q.y,
      p.w * q.y - p.x * q.z + p.y * q.w + p.z * q.x,
      p.w * q.z + p.x * q.y - p.y * q.x + p.z * q.w,
      p.w * q.w - p.x * q.x - p.y * q.y - p.z * q.z,
  };
}

Quat ImuComplementaryFilter::normalize(const Quat& q) {
  const double n = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
  if (n < 1e-10) {
    KIVO_WARN(kTarget, "ImuComplementaryFilter: quaternion near zero, returning identity");
    return Quat{0.0, 0.0, 0.0, 1.0};
  }
  const double inv = 1.0 / n;
  return Quat{q.x * inv, q.y * inv, q.z * inv, q.w * inv};
}

ImuData ImuComplementaryFilter::update(const ImuData& sample) {
  const Vector3F64& a = sample.linear_acceleration;
  const Vector3F64& w = sample.angular_velocity;
  const std::uint64_t t = sample.header.timestamp_us;
  if (!initialized_) {
    // A first sample that cannot level the filter leaves it waiting for one that can.
    if (finite(a) && finite(w)) {
      level(a);
      initialized_ = true;
    } else {
      hold_non_finite();
    }
    last_timestamp_us_ = t;
  } else {
    const std::uint64_t previous = last_timestamp_us_;
    last_timestamp_us_ = t;
    if (t > previous) {
      if (finite(a) && finite(w)) {
        step(w, a, static_cast<double>(t - previous) / 1000000.0);
      } else {
        hold_non_finite();
      }
    }
  }
  ImuData out = sample;
  out.orientation = orientation_;
  out.orientation_covariance[0] = 0.0;
  return out;
}

void ImuComplementaryFilter::level(const Vector3F64& a) {
  const double m = magnitude(a);
  if (m < 1e-10) {
    KIVO_WARN(kTarget, "ImuComplementaryFilter: zero acceleration, returning identity");
    orientation_ = Quat{0.0, 0.0, 0.0, 1.0};
    return;
  }
  const double nx = a.x / m;
  const double ny = a.y / m;
  const double nz = a.z / m;
  const double roll = std::atan2(ny, nz);
  const double pitch = std::atan2(-nx, std::sqrt(ny * ny + nz * nz));
  const double sr = std::sin(roll / 2.0);
  const double cr = std::cos(roll / 2.0);
  const double sp = std::sin(pitch / 2.0);
  const double cp = std::cos(pitch / 2.0);
  orientation_ = Quat{sr * cp, cr * sp, -sr * sp, cr * cp};
}

void ImuComplementaryFilter::step(const Vector3F64& w, const Vector3F64& a, double dt) {
  const Quat& q = orientation_;
  const Quat d = quat_mul(q, Quat{w.x, w.y, w.z, 0.0});
  const double h = 0.5 * dt;
  Quat next = normalize(Quat{q.x + h * d.x, q.y + h * d.y, q.z + h * d.z, q.w + h * d.w});

  const double m = magnitude(a);
  if (m >= 1.0 && m <= 30.0) {
    // Predicted up direction in sensor coordinates.
    const Quat conj{-next.x, -next.y, -next.z, next.w};
    const Quat v = quat_mul(quat_mul(conj, Quat{0.0, 0.0, 1.0, 0.0}), next);
    const double nx = a.x / m;
    const double ny = a.y / m;
    const double nz = a.z / m;
    const double cx = ny * v.z - nz * v.y;
    const double cy = nz * v.x - nx * v.z;
    const double cz = nx * v.y - ny * v.x;
    const double k = 1.0 - kAlpha;
    const Quat delta = normalize(Quat{cx * k * 0.5, cy * k * 0.5, cz * k * 0.5, 1.0});
    next = normalize(quat_mul(next, delta));
  }
  if (!finite(next)) {
    hold_non_finite();
    return;
  }
  orientation_ = next;
}

void ImuComplementaryFilter::hold_non_finite() {
  if (warned_non_finite_) return;
  warned_non_finite_ = true;
  KIVO_WARN(kTarget, "ImuComplementaryFilter: non-finite sample, orientation held");
}

}  // namespace kivo::sdk::algorithms::imu_fusion
