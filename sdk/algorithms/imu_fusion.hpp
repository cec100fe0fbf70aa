#pragma once

#include <cstdint>
#include <string_view>

#include "core/schema/records.hpp"

/// Orientation of one IMU from its gyroscope and accelerometer: a
/// complementary filter that integrates the angular velocity and pulls the
/// result towards the measured gravity direction. Heading is not observable
/// from gravity and starts at zero.
namespace kivo::sdk::algorithms::imu_fusion {

inline constexpr std::string_view kTarget = "kivo_sdk::algorithms::imu_fusion";

/// Quaternion (x, y, z, w) of doubles.
using Quat = core::schema::Quaternion<double>;

/// One filter per IMU stream; not shared between threads.
class ImuComplementaryFilter {
 public:
  /// Weight of the gyroscope path; the accelerometer correction is scaled by 1 - alpha.
  static constexpr double kAlpha = 0.98;

  /// Identity orientation, uninitialised.
  ImuComplementaryFilter() = default;

  /// Feeds one sample and returns it with `orientation` replaced by the
  /// filter's orientation after it and element 0 of `orientation_covariance`
  /// set to 0.0; every other field is the sample's.
  ///
  /// The first sample levels the orientation from its acceleration alone
  /// (zero heading). A later sample whose timestamp does not increase keeps
  /// the orientation but becomes the stored timestamp. A sample whose angular
  /// velocity or acceleration is not finite, or that would make the
  /// orientation non-finite, keeps the orientation too (warned once per
  /// filter), so one bad reading cannot poison every later one.
  core::schema::ImuData update(const core::schema::ImuData& sample);

  /// Hamilton product p ⊗ q.
  static Quat quat_mul(const Quat& p, const Quat& q);
  /// `q` scaled to unit length; identity, with a warning, when its norm is below 1e-10.
  static Quat normalize(const Quat& q);

  const Quat& orientation() const { return orientation_; }
  bool initialized() const { return initialized_; }

 private:
  void level(const core::schema::Vector3F64& a);
  void step(const core::schema::Vector3F64& w, const core::schema::Vector3F64& a, double dt);
  void hold_non_finite();

  Quat orientation_{0.0, 0.0, 0.0, 1.0};
  std::uint64_t last_timestamp_us_ = 0;
  bool initialized_ = false;
  bool warned_non_finite_ = false;
};

}  // namespace kivo::sdk::algorithms::imu_fusion
