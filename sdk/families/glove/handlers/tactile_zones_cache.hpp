#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>
#include <vector>

#include "core/schema/records.hpp"
#include "sdk/hub/handler.hpp"

/// The glove's `tactile_zones_cache` resource: the `tactile_zones` records of
/// the current layout, republished unchanged; the point cloud keeps the
/// newest of them to pair its skeletons with. A refused record sends the
/// point cloud a `ZonesReset` instead, which no subscriber sees.
namespace kivo::sdk::families::glove::handlers::tactile_zones_cache {

inline constexpr std::string_view kTarget =
    "kivo_sdk::devices::kivo_glove::handlers::tactile_zones_cache";

/// Zone lengths in field order (palm, thumb, index, middle, ring, pinky).
inline constexpr std::array<std::size_t, 6> kZoneLengths{308, 50, 45, 60, 54, 55};
/// What firmware that still sends 768-value frames produces.
inline constexpr std::array<std::size_t, 6> kLegacyZoneLengths{308, 60, 54, 60, 54, 55};
/// Records the point cloud keeps.
inline constexpr std::size_t kCacheDepth = 64;

/// The factory of the `tactile_zones_cache` row.
SdkResult<std::unique_ptr<hub::Handler>> spawn(std::shared_ptr<SdkParamStore> store,
                                               hub::DependencyValues values);

using ZonesRecord = std::shared_ptr<const core::schema::TactileZones>;

/// The zones records a point cloud pairs its skeletons with: the newest
/// `kCacheDepth` accepted records, oldest first. One per point cloud
/// handler, fed from its `tactile_zones_cache` input.
class ZonesCache {
 public:
  /// A value of the zones input: an accepted record joins (the oldest goes
  /// beyond `kCacheDepth`); a `ZonesReset` empties the cache.
  void take(const hub::HubFrame& value);
  /// The record to pair with a skeleton at `skeleton_ts`: the newest whose
  /// timestamp lies in [1, skeleton_ts], else (or for a skeleton_ts of 0)
  /// the newest; null when none is kept.
  ZonesRecord pick(std::uint64_t skeleton_ts) const;
  /// The records kept, oldest first.
  const std::deque<ZonesRecord>& records() const { return records_; }

 private:
  std::deque<ZonesRecord> records_;
};

}  // namespace kivo::sdk::families::glove::handlers::tactile_zones_cache
