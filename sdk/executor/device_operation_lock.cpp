/*
 * Grants one permit per operation and serial number by inserting the pair into a process-wide set,
 * and frees it by erasing the pair, under one mutex.
 */
#include "sdk/executor/device_operation_lock.hpp"

#include <mutex>
#include <set>

namespace kivo::sdk::executor {

namespace {

struct Held {
  std::mutex mutex;
  std::set<std::pair<std::string, std::string>> keys;
};

Held& held() {
  static Held table;
  return table;
}

}  // namespace

std::optional<DeviceOperationLock> DeviceOperationLock::try_take(std::string operation,
                                                                 std::string sn) {
  std::pair key{std::move(operation), std::move(sn)};
  auto& table = held();
  std::lock_guard lock(table.mutex);
  // The set gets a copy, because the permit takes the original to erase by.
  if (!table.keys.insert(key).second) return std::nullopt;
  return DeviceOperationLock(std::move(key));
}

DeviceOperationLock::~DeviceOperationLock() {
  // A moved-from permit has no key, so its destruction frees nothing.
  if (!key_) return;
  auto& table = held();
  std::lock_guard lock(table.mutex);
  table.keys.erase(*key_);
}

}  // namespace kivo::sdk::executor
