/*
 * Keeps the newest length class of each device in a process-wide table and uses it to log a
 * refused tactile length once per change instead of once per frame. check_tactile_len notes the
 * class first, then decides from the class alone whether the values may be used.
 */
#include "sdk/families/glove/handlers/tactile_shared.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/log.hpp"
#include "base/num_text.hpp"
#include "sdk/families/glove/handlers/shared.hpp"

namespace kivo::sdk::families::glove::handlers::shared {
namespace {

template <class V>
struct Registry {
  std::shared_mutex mutex;
  // std::less<> lets a string_view be looked up without building a string.
  std::map<std::string, V, std::less<>> by_sn;
};

// Leaked: handler tasks may still use them while the process exits.
Registry<TactileLenClass>& len_state() {
  static auto* r = new Registry<TactileLenClass>;
  return *r;
}

}  // namespace

bool note_tactile_len_class(std::string_view sn, TactileLenClass cls) {
  auto& r = len_state();
  // Exclusive, since the lookup is followed by an insert or an overwrite.
  std::unique_lock lock(r.mutex);
  auto it = r.by_sn.find(sn);
  if (it == r.by_sn.end()) {
    r.by_sn.emplace(std::string(sn), cls);
    return true;
  }
  const bool changed = it->second != cls;
  it->second = cls;
  return changed;
}

bool check_tactile_len(std::string_view topic, std::uint16_t schema_id, TactileLenClass cls,
                       std::size_t actual_len, std::string_view sn) {
  // Noted for accepted lengths too, which rearms the error: lengths 768, 768, 744, 768 log on the
  // first and the fourth.
  const bool changed = note_tactile_len_class(sn, cls);
  switch (cls) {
    case TactileLenClass::Ok:
      return true;
    case TactileLenClass::Legacy768:
      // Log texts asserted by tests.
      if (changed) {
        KIVO_ERROR(kTarget,
                   "tactile_len_mismatch: legacy 768 firmware/recording detected; expected {} "
                   "(24x31). sn={} topic={} schema_id={} actual={} — rejecting (not "
                   "derived/rendered/recorded as new contract)",
                   kTactileLen, sn, topic, base::num::hex_lower(schema_id, 4), actual_len);
      }
      return false;
    case TactileLenClass::Corrupt:
      if (changed) {
        KIVO_ERROR(kTarget,
                   "tactile_len_mismatch: corrupt/unsupported tactile length. sn={} topic={} "
                   "schema_id={} actual={} expected={} — rejecting",
                   sn, topic, base::num::hex_lower(schema_id, 4), actual_len, kTactileLen);
      }
      return false;
  }
  // Reached only by a value outside the enumerators, which is refused.
  return false;
}

}  // namespace kivo::sdk::families::glove::handlers::shared
