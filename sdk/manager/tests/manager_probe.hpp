#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/manager/manager.hpp"

namespace kivo::sdk::testing {

/// Tests' view into an `SdkManager`: its registries, its scan cache and the
/// steps connect and disconnect are made of.
class ManagerProbe {
 public:
  explicit ManagerProbe(SdkManager& manager) : manager_(manager) {}

  std::vector<std::string> device_names() const { return manager_.device_names(); }
  std::vector<std::string> bridge_names() const { return manager_.bridge_names(); }
  std::vector<std::string> node_token_names() const { return manager_.node_token_names(); }
  std::vector<std::string> watcher_names() const { return manager_.watcher_names(); }
  std::vector<ScanRecord> scan_cache() const { return manager_.scan_cache(); }
  /// The priority of the node token held for `name`.
  std::optional<std::uint32_t> node_token_priority(std::string_view name) const {
    std::lock_guard lock(manager_.node_tokens_mutex_);
    auto it = manager_.node_tokens_.find(name);
    if (it == manager_.node_tokens_.end()) return std::nullopt;
    return it->second.priority;
  }
  /// The watcher task of `name`; empty without one.
  base::TaskHandle watcher_task(std::string_view name) const {
    std::lock_guard lock(manager_.watchers_mutex_);
    auto it = manager_.watchers_.find(name);
    return it == manager_.watchers_.end() ? base::TaskHandle{} : it->second.task;
  }

  Device new_device(manager::ClientHandle client, bool enable_bridge) {
    return manager_.new_device(std::move(client), enable_bridge);
  }

 private:
  SdkManager& manager_;
};

}  // namespace kivo::sdk::testing
