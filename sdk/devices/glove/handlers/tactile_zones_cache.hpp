#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/schema/records.hpp"
#include "sdk/hub/handler.hpp"

/// The glove's `tactile_zones_cache` resource: the `tactile_zones` records of
/// the current layout, republished unchanged and kept, newest last, in a
/// process-wide cache the point cloud pairs its skeletons with.
namespace kivo::sdk::devices::glove::handlers::tactile_zones_cache {

inline constexpr std::string_view kTarget =
    "kivo_sdk::devices::kivo_glove::handlers::tactile_zones_cache";

/// Zone lengths in field order (palm, thumb, index, middle, ring, pinky).
inline constexpr std::array<std::size_t, 6> kZoneLengths{308, 50, 45, 60, 54, 55};
/// What firmware that still sends 768-value frames produces.
inline constexpr std::array<std::size_t, 6> kLegacyZoneLengths{308, 60, 54, 60, 54, 55};
/// Records kept per device.
inline constexpr std::size_t kCacheDepth = 64;

/// The factory of the `tactile_zones_cache` row.
SdkResult<hub::HubReceiver> spawn(hub::HubReceiver upstream, std::shared_ptr<SdkParamStore> store,
                                  hub::DependencyValues values, base::Runtime& runtime);

using ZonesRecord = std::shared_ptr<const core::schema::TactileZones>;

/// The cached record to pair with a skeleton at `skeleton_ts`: the newest
/// whose timestamp lies in [1, skeleton_ts], else (or for a skeleton_ts of
/// 0) the newest; null when the device has none.
ZonesRecord pick(std::string_view sn, std::uint64_t skeleton_ts);

/// The device's cached records, oldest first.
std::vector<ZonesRecord> cached(std::string_view sn);

}  // namespace kivo::sdk::devices::glove::handlers::tactile_zones_cache
