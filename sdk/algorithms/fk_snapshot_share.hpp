#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "core/schema/records.hpp"

/// The newest forward-kinematics result of each glove, written by the
/// joint-angle handler and read by the skeleton and fingertip handlers.
namespace kivo::sdk::algorithms::fk_snapshot_share {

/// One solved frame's kinematics, immutable once published.
struct FkSnapshot {
  /// Fingertip poses in the wrist frame, thumb to pinky.
  std::array<core::schema::Pose, 5> tips{};
  /// The 21 skeleton joints in the wrist frame; their confidence means nothing here.
  std::vector<core::schema::SkeletonJoint> joints;
  std::uint64_t timestamp_us = 0;
  std::array<double, 5> finger_confidence{};
  std::uint32_t seq = 0;
};

/// One device's slot: empty until the first publish, never cleared.
class FkShare {
 public:
  std::shared_ptr<const FkSnapshot> latest() const;
  void publish(std::shared_ptr<const FkSnapshot> snapshot);

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const FkSnapshot> snapshot_;
};

/// The share of a device serial number, made on first request and kept for
/// the life of the process.
std::shared_ptr<FkShare> share_for(std::string_view sn);

/// The share's newest snapshot, or null.
inline std::shared_ptr<const FkSnapshot> latest(const FkShare& share) { return share.latest(); }
/// Replaces the share's snapshot; readers holding the old one keep it.
inline void publish(FkShare& share, std::shared_ptr<const FkSnapshot> snapshot) {
  share.publish(std::move(snapshot));
}

}  // namespace kivo::sdk::algorithms::fk_snapshot_share
