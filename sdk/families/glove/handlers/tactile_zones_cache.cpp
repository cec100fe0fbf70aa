/*
 * Checks the zone lengths of each tactile record and passes valid ones on; ZonesCache is the
 * consumer's side, holding the last few for pairing with a skeleton. A refused record is replaced
 * by a ZonesReset, which empties that cache when taken. Arrival order is the cache order: take
 * appends at the back, and pick searches from there.
 */
#include "sdk/families/glove/handlers/tactile_zones_cache.hpp"

#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "base/num_text.hpp"
#include "sdk/families/glove/handlers/handler_loop.hpp"
#include "sdk/families/glove/handlers/shared.hpp"
#include "sdk/families/glove/handlers/tactile_shared.hpp"
#include "sdk/families/glove/handlers/values.hpp"

namespace kivo::sdk::families::glove::handlers::tactile_zones_cache {
namespace {

using core::schema::TactileZones;

constexpr HandlerTexts kTexts{kTarget, "tactile_zones_cache handler lagged {} messages",
                              "tactile_zones_cache handler: source closed",
                              "tactile_zones_cache: failed to deserialize TactileZones: {}"};

// The order must match that of kZoneLengths and kLegacyZoneLengths, as whole arrays are compared.
std::array<std::size_t, 6> lengths(const TactileZones& z) {
  return {z.palm.size(), z.thumb.size(), z.index.size(),
          z.middle.size(), z.ring.size(), z.pinky.size()};
}

class ZonesCheck {
 public:
  explicit ZonesCheck(std::string sn) : sn_(std::move(sn)) {}

  std::optional<hub::HubFrame> step(const TactileZones& zones) {
    const auto got = lengths(zones);
    if (got == kZoneLengths) {
      (void)shared::note_tactile_len_class(sn_, shared::TactileLenClass::Ok);
      return hub::HubFrame::of(zones);
    }
    // Log texts asserted by tests.
    if (got == kLegacyZoneLengths) {
      // The table is shared with the other tactile handlers, so the error may already have been
      // given; the reset below is sent either way.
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
    return hub::HubFrame::of(ZonesReset{});
  }

 private:
  std::string sn_;
};

}  // namespace

void ZonesCache::take(const hub::HubFrame& value) {
  // The marker is no zones record and must not reach the decoding below.
  if (value.value<ZonesReset>() != nullptr) {
    records_.clear();
    return;
  }
  auto record = value.shared_record<TactileZones>();
  if (!record) {
    // Bytes from a device that offers this resource itself.
    auto decoded = core::payload::postcard_decode<TactileZones>(value.span());
    // Undecodable bytes leave the cache as it was.
    if (!decoded) return;
    record = std::make_shared<const TactileZones>(std::move(*decoded));
  }
  records_.push_back(std::move(record));
  while (records_.size() > kCacheDepth) records_.pop_front();
}

ZonesRecord ZonesCache::pick(std::uint64_t skeleton_ts) const {
  if (records_.empty()) return nullptr;
  if (skeleton_ts != 0) {
    for (auto r = records_.rbegin(); r != records_.rend(); ++r) {
      const std::uint64_t ts = (*r)->header.timestamp_us;
      // Example: with records at 100, 200 and 300, a skeleton at 250 gets 200. A record time of 0
      // counts as unset and never matches.
      if (ts >= 1 && ts <= skeleton_ts) return *r;
    }
  }
  // No record is early enough, or the skeleton has no time: in the example, a skeleton at 50 gets
  // the newest, 300, although it is later.
  return records_.back();
}

SdkResult<std::unique_ptr<hub::Handler>> spawn(std::shared_ptr<SdkParamStore> store,
                                               hub::DependencyValues /*values*/) {
  return shared::guarded([&]() -> SdkResult<std::unique_ptr<hub::Handler>> {
    return make_handler<TactileZones>({kTexts}, ZonesCheck(store->device_sn()));
  });
}

}  // namespace kivo::sdk::families::glove::handlers::tactile_zones_cache
