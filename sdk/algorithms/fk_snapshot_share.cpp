#include "sdk/algorithms/fk_snapshot_share.hpp"

#include <map>
#include <mutex>
#include <string>

namespace kivo::sdk::algorithms::fk_snapshot_share {
namespace {

struct Registry {
  std::shared_mutex mutex;
  std::map<std::string, std::shared_ptr<FkShare>, std::less<>> shares;
};

Registry& registry() {
  // Leaked: shares outlive every handler task, for the life of the process.
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

std::shared_ptr<const FkSnapshot> FkShare::latest() const {
  std::shared_lock lock(mutex_);
  return snapshot_;
}

void FkShare::publish(std::shared_ptr<const FkSnapshot> snapshot) {
  std::unique_lock lock(mutex_);
  snapshot_.swap(snapshot);
  lock.unlock();
  // The old snapshot, if this was its last holder, is released outside the lock.
}

std::shared_ptr<FkShare> share_for(std::string_view sn) {
  Registry& r = registry();
  {
    std::shared_lock lock(r.mutex);
    if (auto it = r.shares.find(sn); it != r.shares.end()) return it->second;
  }
  std::unique_lock lock(r.mutex);
  auto [it, inserted] = r.shares.try_emplace(std::string(sn), nullptr);
  if (inserted) it->second = std::make_shared<FkShare>();
  return it->second;
}

}  // namespace kivo::sdk::algorithms::fk_snapshot_share
