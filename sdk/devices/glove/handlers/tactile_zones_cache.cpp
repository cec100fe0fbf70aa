/*
 * Checks the six zone lengths of each tactile record and keeps a short per-device history of those
 * that match the current layout. A matching record is cached and passed on; any other is rejected
 * and also clears the device's history. One mutex guards the process-wide map: step takes it
 * exclusively, while pick and cached share it. Readers receive shared pointers, so a record they
 * hold stays valid after it leaves the cache.
 */
#include "sdk/devices/glove/handlers/tactile_zones_cache.hpp"

#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "base/num_text.hpp"
#include "sdk/devices/glove/handlers/handler_loop.hpp"
#include "sdk/devices/glove/handlers/shared.hpp"
#include "sdk/devices/glove/handlers/tactile_shared.hpp"

namespace kivo::sdk::devices::glove::handlers::tactile_zones_cache {
namespace {

using core::schema::TactileZones;

constexpr HandlerTexts kTexts{kTarget, "tactile_zones_cache handler lagged {} messages",
                              "tactile_zones_cache handler: source closed",
                              "tactile_zones_cache: failed to deserialize TactileZones: {}"};

struct Cache {
  std::shared_mutex mutex;
  std::map<std::string, std::deque<ZonesRecord>, std::less<>> by_sn;
};

Cache& cache() {
  static auto* c = new Cache;  // leaked: point cloud tasks read it until the process ends
  return *c;
}

// The order must match kZoneLengths and kLegacyZoneLengths, as the arrays are compared element by
// element.
std::array<std::size_t, 6> lengths(const TactileZones& z) {
  return {z.palm.size(), z.thumb.size(), z.index.size(),
          z.middle.size(), z.ring.size(), z.pinky.size()};
}

class ZonesCache {
 public:
  explicit ZonesCache(std::string sn) : sn_(std::move(sn)) {}

  std::optional<TactileZones> step(TactileZones zones) {
    const auto got = lengths(zones);
    if (got == kZoneLengths) {
      (void)shared::note_tactile_len_class(sn_, shared::TactileLenClass::Ok);
      // The cache gets its own copy, made before the lock is taken; the original is returned for
      // republishing.
      auto record = std::make_shared<const TactileZones>(zones);
      Cache& c = cache();
      // Declared outside the locked block so that an evicted record, if this was its last
      // reference, is freed after the mutex is released.
      ZonesRecord evicted;
      {
        std::unique_lock lock(c.mutex);
        auto it = c.by_sn.find(sn_);
        if (it == c.by_sn.end()) it = c.by_sn.emplace(sn_, std::deque<ZonesRecord>{}).first;
        it->second.push_back(std::move(record));
        // Each step adds one record, so a full queue goes from 64 to 65 and loses its oldest
        // entry.
        while (it->second.size() > kCacheDepth) {
          evicted = std::move(it->second.front());
          it->second.pop_front();
        }
      }
      return zones;
    }
    // Log texts asserted by tests.
    if (got == kLegacyZoneLengths) {
      // The error is logged only when note_tactile_len_class returns true; the rejection and the
      // clearing below happen either way.
      if (shared::note_tactile_len_class(sn_, shared::TactileLenClass::Legacy768)) {
        KIVO_ERROR(kTarget,
                   "tactile_len_mismatch: legacy 768 TactileZones {}, expected {} (24x31). sn={} "
                   "topic=tactile_zones schema_id={} — rejecting (not cached/derived)",
                   got, kZoneLengths, sn_, base::num::hex_lower(0x0102, 4));
      }
    } else if (shared::note_tactile_len_class(sn_, shared::TactileLenClass::Corrupt)) {
      KIVO_ERROR(kTarget,
                 "tactile_len_mismatch: corrupt/unsupported TactileZones {}, expected {} (24x31). "
                 "sn={} topic=tactile_zones — rejecting",
                 got, kZoneLengths, sn_);
    }
    // The point cloud must never pair a skeleton with zones from before this.
    std::deque<ZonesRecord> dropped;
    {
      Cache& c = cache();
      std::unique_lock lock(c.mutex);
      if (auto it = c.by_sn.find(sn_); it != c.by_sn.end()) {
        // Moved out so that up to 64 records are released after unlocking, not while readers wait.
        dropped = std::move(it->second);
        c.by_sn.erase(it);
      }
    }
    return std::nullopt;
  }

 private:
  std::string sn_;
};

}  // namespace

// With cached timestamps 100, 200 and 300, a skeleton at 250 gets 200. One at 50 has no match and
// gets 300, as does one at 0. The search runs from the latest arrival backwards and stops at the
// first fit, so it relies on arrival order and not on sorted timestamps. A record stamped 0 never
// matches in the search but can still be returned as the newest.
ZonesRecord pick(std::string_view sn, std::uint64_t skeleton_ts) {
  Cache& c = cache();
  std::shared_lock lock(c.mutex);
  auto it = c.by_sn.find(sn);
  if (it == c.by_sn.end() || it->second.empty()) return nullptr;
  const auto& queue = it->second;
  if (skeleton_ts != 0) {
    for (auto r = queue.rbegin(); r != queue.rend(); ++r) {
      const std::uint64_t ts = (*r)->header.timestamp_us;
      if (ts >= 1 && ts <= skeleton_ts) return *r;
    }
  }
  return queue.back();
}

std::vector<ZonesRecord> cached(std::string_view sn) {
  Cache& c = cache();
  std::shared_lock lock(c.mutex);
  auto it = c.by_sn.find(sn);
  if (it == c.by_sn.end()) return {};
  // Copies the pointers and not the records, so the lock is held only briefly and the caller's
  // list is unaffected by later evictions.
  return {it->second.begin(), it->second.end()};
}

SdkResult<hub::HubReceiver> spawn(hub::HubReceiver upstream, std::shared_ptr<SdkParamStore> store,
                                  hub::DependencyValues /*values*/, base::Runtime& runtime) {
  return shared::guarded([&]() -> SdkResult<hub::HubReceiver> {
    auto [tx, rx] = output_channel();
    spawn_handler<TactileZones>(runtime, kTexts, ZonesCache(store->device_sn()),
                                std::move(upstream), std::move(tx));
    return std::move(rx);
  });
}

}  // namespace kivo::sdk::devices::glove::handlers::tactile_zones_cache
