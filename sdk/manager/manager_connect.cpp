// The manager's connect and scan: reaching a device by address, serial
// number or side, and the scan cache those read.
#include "sdk/manager/manager.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "base/async.hpp"
#include "base/log.hpp"
#include "client/discovery/discovery.hpp"
#include "client/presence/keys.hpp"
#include "client/presence/zenoh_lease.hpp"
#include "core/frame/device_kind.hpp"
#include "sdk/families/registry/registry.hpp"
#include "sdk/error/client_errors.hpp"
#include "sdk/manager/client_port.hpp"
#include "sdk/manager/takeover.hpp"
#include "sdk/user/registry.hpp"

namespace kivo::sdk {
namespace {

constexpr const char* kTarget = "kivo_sdk::manager";

using manager::ClientHandle;

// Reads the side from the fourth character of the serial number: "ABCJ01" matches Left and
// "ABCK01" matches Right. A missing number or one shorter than four characters matches neither
// side, so the index 3 stays in range.
bool side_marks(const std::optional<std::string>& sn, Handedness side) {
  return sn && sn->size() >= 4 && (*sn)[3] == (side == Handedness::Left ? 'J' : 'K');
}

}  // namespace

// ---------------------------------------------------------------- connect

SdkResult<Device> SdkManager::connect(ConnectTarget target, std::string name,
                                      std::optional<ConnectOptions> options) {
  KIVO_TRY(manager::validate_device_name(name));
  const ConnectOptions opts = options.value_or(ConnectOptions{});
  KIVO_TRY(manager::check_options(opts));
  // Set before `reach`, so that the value is in place when a network connect starts. The product
  // is taken in 64 bits: an interval of 1000 and a count of 5 give 5000.
  client::set_zenoh_lease_ms(std::uint64_t{opts.heartbeat_interval_ms} *
                             opts.session_timeout_count);
  Reached reached = KIVO_TRY(reach(target, name, opts));
  // A `Device` here means the native port has finished the connect itself, so the second-name
  // check, the handle building and the post-connect steps below apply to client connections only.
  if (auto* native = std::get_if<Device>(&reached)) return std::move(*native);
  ClientHandle client = std::get<ClientHandle>(std::move(reached));
  // Runs before a handle is built on the connection: by now the client already holds it under
  // `name`, and a refusal has to close it again.
  if (auto refused = refuse_second_name(name, client)) return std::unexpected(std::move(*refused));
  Device device = new_device(client, opts.enable_bridge);
  post_connect(name, device, client, opts.enable_bridge);
  return device;
}

SdkResult<Device> SdkManager::connect_discovered(std::string name, const ScanRecord& record) {
  KIVO_TRY(manager::validate_device_name(name));
  const std::string identity = record.sn.value_or(record.address);
  auto client = ports_.client->connect_protocol(name, identity, record, ConnectOptions{});
  if (!client) return std::unexpected(from_client_error(std::move(client.error())));
  if (auto refused = refuse_second_name(name, *client)) return std::unexpected(std::move(*refused));
  Device device = new_device(*client, true);
  // Declared before the lock and so destroyed after it: the last references to the old handle and
  // connection may go here, and their destructors then run without `devices_mutex_` held.
  std::optional<Registered> replaced;  // dropped, not disconnected
  std::unique_lock lock(devices_mutex_);
  // `try_emplace` moves from `name` only when it inserts. When the name exists, the entry stays as
  // it was and the next line swaps in the new one.
  auto [it, inserted] = devices_.try_emplace(std::move(name), Registered{device, *client});
  if (!inserted) replaced = std::exchange(it->second, Registered{device, *client});
  return device;
}

SdkResult<SdkManager::Reached> SdkManager::reach(const ConnectTarget& target,
                                                 const std::string& name,
                                                 const ConnectOptions& options) {
  if (auto* t = std::get_if<SnTarget>(&target)) return reach_sn(t->sn, name, options);
  if (auto* t = std::get_if<AddressTarget>(&target))
    return reach_address(t->address, name, options);
  if (auto* t = std::get_if<HandednessTarget>(&target)) return reach_side(t->side, name, options);
  // The three tests above leave `NativeTarget` as the remaining alternative. `std::get` throws on
  // any other, so a new kind of target needs its own branch before this line.
  return KIVO_TRY(ports_.native->connect(*this, std::get<NativeTarget>(target), name, options));
}

// Compares the exact spelling, not the network key, and returns a copy because the cache may be
// replaced as soon as the lock is released. With duplicates the first record in cache order wins.
std::optional<ScanRecord> SdkManager::cached_by_sn(std::string_view sn) const {
  std::shared_lock lock(cache_mutex_);
  for (const auto& r : cache_) {
    if (r.sn && *r.sn == sn) return r;
  }
  return std::nullopt;
}

// The swap leaves the old records in the parameter, which outlives the lock, so they are freed
// after the cache is open to readers again.
void SdkManager::replace_cache(std::vector<ScanRecord> records) {
  std::unique_lock lock(cache_mutex_);
  cache_.swap(records);
}

std::optional<SdkError> SdkManager::name_in_use(std::string_view name) const {
  for (const auto& [held, client] : ports_.client->devices()) {
    // A lost device that the client still lists does not hold its name.
    if (held == name && client->is_connected()) {
      return from_client_error(client::ClientError::alias_in_use(name));
    }
  }
  return std::nullopt;
}

std::optional<ScanRecord> SdkManager::scan_for_sn(const std::string& sn, bool direct_only) {
  std::vector<ScanRecord> records = ports_.discovery->scan();
  auto native = ports_.native->scan();
  if (native) {
    // Native records go behind the discovery records, so for a serial number found by both the
    // loop below picks the discovery record.
    manager::append_native(records, *native);
  } else {
    // A failed native scan is not fatal: the search goes on with what discovery found.
    KIVO_WARN(kTarget, "scan_cpp_native failed during SN fallback scan: {}", native.error());
  }
  const std::string key = client::manager::sanitize_name(sn);
  std::optional<ScanRecord> found;
  for (const auto& r : records) {
    if (!r.sn) continue;
    // With `direct_only` both sides are reduced to the network key, so the caller may pass either
    // the key or the real serial number. Otherwise the spelling must be identical, and a network
    // record counts too.
    const bool match = direct_only ? r.transport_type != TransportType::Zenoh &&
                                         client::manager::sanitize_name(*r.sn) == key
                                   : *r.sn == sn;
    if (match) {
      found = r;
      break;
    }
  }
  // `found` is a copy, so the records can be moved away here. The cache is replaced even when
  // nothing matched.
  replace_cache(std::move(records));
  return found;
}

SdkResult<SdkManager::Reached> SdkManager::reach_sn(const std::string& sn, const std::string& name,
                                                    const ConnectOptions& options) {
  // A cached record is used without checking that the device is still there. If it is stale, the
  // direct connect in `reach_found` fails and the network is tried when the bridge is enabled.
  std::optional<ScanRecord> found = cached_by_sn(sn);
  if (!found) found = scan_for_sn(sn, false);
  return reach_found(sn, found, name, options, std::nullopt);
}

SdkResult<SdkManager::Reached> SdkManager::reach_found(
    const std::string& sn, const std::optional<ScanRecord>& found, const std::string& name,
    const ConnectOptions& options, const std::optional<base::CancellationToken>& stop) {
  const std::string key = client::manager::sanitize_name(sn);
  if (!found) {
    if (options.enable_bridge) {
      KIVO_INFO(kTarget, "Device '{}' not found via scan, trying Zenoh (sn: {})...", sn, key);
      if (auto z = ports_.client->connect_zenoh_by_sn(name, key, stop)) return *z;
      // Reached, but its name is taken: that is what the caller must hear,
      // not "Device not found".
      if (auto taken = name_in_use(name)) return std::unexpected(std::move(*taken));
    }
    return std::unexpected(SdkError::DeviceNotFound{});
  }
  // The record's own spelling: a direct record found by the network key
  // carries the real serial number.
  const std::string& record_sn = found->sn ? *found->sn : sn;
  // Such a record belongs to the native port, which gets the serial number rather than the
  // address. Its failure is returned as it is, with no network attempt.
  if (found->transport_type == TransportType::Usb && manager::strip_usb_sn_prefix(found->address)) {
    return KIVO_TRY(ports_.native->connect(*this, NativeTarget{record_sn, true}, name, options));
  }
  auto direct = ports_.client->connect_protocol(name, record_sn, *found, options);
  if (direct) return *direct;
  if (options.enable_bridge) {
    KIVO_INFO(kTarget, "Direct connect failed for '{}', trying Zenoh (sn: {})...", sn, key);
    if (auto z = ports_.client->connect_zenoh_by_sn(name, key, stop)) return *z;
  }
  // When the network attempt failed too, the caller still gets the error of the direct connect.
  return std::unexpected(from_client_error(std::move(direct.error())));
}

SdkResult<SdkManager::Reached> SdkManager::reach_address(const std::string& address,
                                                         const std::string& name,
                                                         const ConnectOptions& options) {
  // Tested first, so the path check below never sees a prefixed address.
  if (auto rest = manager::strip_usb_sn_prefix(address)) {
    return KIVO_TRY(
        ports_.native->connect(*this, NativeTarget{std::string(*rest), true}, name, options));
  }
  // Refuses what cannot be host and port: "COM3" has no colon, and "/dev/bus:1" has one but starts
  // with a slash. "host:7000" passes.
  if (address.find(':') == std::string::npos || address.starts_with('/')) {
    return std::unexpected(SdkError::Unsupported{
        "Direct USB path connection not yet supported. Use scan() + connect by SN."});
  }
  if (manager::is_router_endpoint(address)) {
    // Takes the lock only for the search. `scan` below locks the same mutex exclusively in
    // `replace_cache`, so holding it across that call would deadlock.
    auto lookup = [&]() -> std::optional<std::string> {
      std::shared_lock lock(cache_mutex_);
      for (const auto& r : cache_) {
        if (r.transport_type == TransportType::Zenoh && r.address == address && r.sn) return *r.sn;
      }
      return std::nullopt;
    };
    auto sn = lookup();
    if (!sn) {
      if (auto s = scan(); !s) {
        KIVO_WARN(kTarget, "Zenoh connect-by-address {}: scan fallback failed: {}", address,
                  s.error());
      }
      // Asked once more after one scan. If the endpoint still has no serial number, the address
      // goes to the plain connect at the end.
      sn = lookup();
    }
    if (sn) {
      // Once the serial number is known, a failure here is final and the plain connect is not
      // tried.
      auto z = ports_.client->connect_zenoh(name, *sn, std::string_view(address), options);
      if (!z) return std::unexpected(from_client_error(std::move(z.error())));
      return *z;
    }
  }
  auto direct = ports_.client->connect_address(address, options, name);
  if (!direct) return std::unexpected(from_client_error(std::move(direct.error())));
  return *direct;
}

SdkResult<SdkManager::Reached> SdkManager::reach_side(Handedness side, const std::string& name,
                                                      const ConnectOptions& options) {
  std::vector<ScanRecord> records = ports_.discovery->scan();
  // Passes a copy, because the loop below moves the matching records out of `records`.
  replace_cache(records);
  std::vector<ScanRecord> candidates;
  for (auto& r : records) {
    if (side_marks(r.sn, side)) candidates.push_back(std::move(r));
  }
  // Merged before counting: the number of records left decides between not found, a connect and
  // the ambiguity error.
  candidates = client::discovery::merge_scan_results(std::move(candidates));
  if (candidates.empty()) return std::unexpected(SdkError::DeviceNotFound{});
  if (candidates.size() > 1) {
    SdkError::MultipleDevicesFound e{side, {}};
    // Each candidate passed `side_marks`, which requires a serial number. The dereferences here
    // and below rely on the merge keeping it.
    for (const auto& c : candidates) e.sns.push_back(*c.sn);
    return std::unexpected(std::move(e));
  }
  const ScanRecord& r = candidates.front();
  const std::string& sn = *r.sn;
  auto direct = ports_.client->connect_protocol(name, sn, r, options);
  if (direct) return *direct;
  if (options.enable_bridge) {
    const std::string key = client::manager::sanitize_name(sn);
    KIVO_INFO(kTarget,
              "Direct connect failed for handedness {} (sn '{}'), trying Zenoh (sn: {})...",
              handedness_word(side), sn, key);
    if (auto z = ports_.client->connect_zenoh_by_sn(name, key, std::nullopt)) return *z;
  }
  return std::unexpected(from_client_error(std::move(direct.error())));
}

// ------------------------------------------------------------------- scan

std::vector<DiscoveredDevice> SdkManager::network_scan() {
  std::vector<DiscoveredDevice> found;
  bool crashed = false;
  try {
    // The inner catch is needed because an exception that leaves a thread's function ends the
    // process. `found` and `crashed` need no lock, as they are read only after the join.
    std::thread worker([&] {
      try {
        found = ports_.network->scan();
      } catch (...) {
        crashed = true;
      }
    });
    worker.join();
  } catch (const std::system_error& e) {
    // Reached when the thread could not be started. The scan then counts as empty, so the caller
    // keeps its other results.
    KIVO_WARN("kivo_client::manager", "Failed to start Zenoh scan thread: {}", e.what());
    return {};
  }
  if (crashed) {
    // Marked: tests assert this line.
    KIVO_WARN("kivo_client::manager", "Zenoh scan thread panicked");
    return {};
  }
  return found;
}

SdkResult<std::vector<DiscoveredDevice>> SdkManager::scan() {
  std::vector<DiscoveredDevice> list;
  for (const auto& r : ports_.discovery->scan()) list.push_back(manager::to_discovered(r));

  for (auto& z : network_scan()) {
    // Compared by network key, since the two sources may spell a serial number differently. A
    // device already listed keeps its discovery entry, and because the list grows in the loop,
    // repeated network entries are dropped too.
    const std::string key = client::manager::sanitize_name(z.sn);
    bool known = std::any_of(list.begin(), list.end(), [&](const DiscoveredDevice& d) {
      return client::manager::sanitize_name(d.sn) == key;
    });
    if (!known) list.push_back(std::move(z));
  }

  // Filled from `list` before the native devices join it, so each of those is converted once. The
  // cache keeps the order of the list, which makes `cached_by_sn` prefer a discovery record over a
  // network or native one.
  std::vector<ScanRecord> entries;
  for (const auto& d : list) entries.push_back(manager::to_record(d));
  auto native = ports_.native->scan();
  if (native) {
    for (const auto& d : *native) entries.push_back(manager::to_record(d));
    list.insert(list.end(), native->begin(), native->end());
  } else {
    KIVO_WARN(kTarget, "scan_cpp_native failed during aggregate scan: {}", native.error());
  }
  replace_cache(std::move(entries));

  if (list.empty()) {
    // Finding nothing is a success with an empty list, not an error.
    KIVO_INFO(kTarget, "scan complete: no devices found");
  } else {
    KIVO_INFO(kTarget, "scan complete: {} device(s) total ({})", list.size(),
              manager::scan_summary(list));
  }
  return list;
}

std::vector<ScanRecord> SdkManager::scan_cache() const {
  std::shared_lock lock(cache_mutex_);
  return cache_;
}

}  // namespace kivo::sdk
