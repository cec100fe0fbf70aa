// The network scans: devices holding an alive token on the network.
#include <exception>

#include <nlohmann/json.hpp>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/timeout.hpp"
#include "client/discovery/discovery.hpp"
#include "client/manager/device_manager.hpp"
#include "client/presence/keys.hpp"
#include "client/zenoh/network_session.hpp"
#include "client/zenoh/proxy.hpp"
#include "client/zenoh/scan.hpp"
#include "zenoh/session.hpp"

namespace kivo::client {

namespace scan {

std::optional<std::string> alive_device_id(std::string_view key, std::string_view log_target) {
  auto id = watcher::parse_alive_key(key);
  if (!id) return std::nullopt;
  if (auto ok = manager::check_device_key(*id); !ok) {
    KIVO_DEBUG(log_target, "skipping alive token {}: {}", key, ok.error().message());
    return std::nullopt;
  }
  return id;
}

std::optional<std::string> summary_serial_number(std::span<const std::uint8_t> reply) {
  auto doc = nlohmann::json::parse(reply.begin(), reply.end(), nullptr, false);
  if (doc.is_object()) {
    if (auto sn = doc.find("serial_number"); sn != doc.end() && sn->is_string()) {
      return sn->get<std::string>();
    }
  }
  return std::nullopt;
}

}  // namespace scan

namespace {

constexpr std::string_view kAllAlive = "kivo/*/@alive";
constexpr std::chrono::seconds kCapabilityLimit{1};

/// The device ids of the alive tokens the query finds, in reply order. An
/// id that cannot be a key segment is skipped.
asio::awaitable<std::vector<std::string>> alive_ids(kz::Replies replies,
                                                    std::string_view target) {
  std::vector<std::string> ids;
  for (;;) {
    auto reply = co_await replies.receiver().recv();
    if (!reply) break;
    if (!reply->is_ok()) continue;
    if (auto id = scan::alive_device_id(reply->sample().key, target)) ids.push_back(std::move(*id));
  }
  co_return ids;
}

asio::awaitable<std::vector<DiscoveredDevice>> scan_zenoh_task() {
  constexpr std::string_view kTarget = "kivo_client::discovery";
  auto session = co_await ZenohSession::get_or_open();
  if (!session) {
    KIVO_DEBUG(kTarget, "scan_zenoh: zenoh session unavailable: {}", session.error().message());
    co_return std::vector<DiscoveredDevice>{};
  }
  auto replies = (*session)->liveliness().get(kAllAlive);
  if (!replies) {
    KIVO_WARN(kTarget, "scan_zenoh: liveliness get failed: {}", replies.error().message());
    co_return std::vector<DiscoveredDevice>{};
  }
  std::vector<DiscoveredDevice> out;
  for (auto& id : co_await alive_ids(std::move(*replies), kTarget)) {
    out.push_back(DiscoveredDevice{"zenoh://" + id, id, std::nullopt, TransportType::Zenoh,
                                   core::frame::DeviceKind::Unknown});
  }
  co_return out;
}

/// The "serial_number" text of the device's first capability reply, when
/// it comes within the limit and holds one.
asio::awaitable<std::optional<std::string>> summary_serial(SessionHandle session, std::string id) {
  auto first = co_await base::with_timeout(
      proxy::first_reply(session, proxy::capability_key(id), std::nullopt, "{}"),
      kCapabilityLimit);
  if (!first || !*first) co_return std::nullopt;
  co_return scan::summary_serial_number(**first);
}

asio::awaitable<std::vector<DiscoveredDevice>> scan_network_task() {
  constexpr std::string_view kTarget = "kivo_client::manager";
  auto session = co_await ZenohSession::get_or_open();
  if (!session) {
    KIVO_DEBUG(kTarget, "Zenoh scan session unavailable: {}", session.error().message());
    co_return std::vector<DiscoveredDevice>{};
  }
  auto replies = (*session)->liveliness().get(kAllAlive);
  if (!replies) {
    KIVO_WARN(kTarget, "Zenoh liveliness query failed: {}", replies.error().message());
    co_return std::vector<DiscoveredDevice>{};
  }
  std::vector<DiscoveredDevice> out;
  for (auto& id : co_await alive_ids(std::move(*replies), kTarget)) {
    auto sn = co_await summary_serial(*session, id);
    std::string serial = sn.value_or(id);
    KIVO_DEBUG(kTarget, "Zenoh scan: found device {} (key: {})", serial, id);
    out.push_back(DiscoveredDevice{"zenoh://" + id, std::move(serial), std::nullopt,
                                   TransportType::Zenoh, core::frame::DeviceKind::Unknown});
  }
  KIVO_INFO(kTarget, "Zenoh scan: found {} device(s)", out.size());
  co_return out;
}

/// Runs `task` on a single-thread runtime of this call, driven by the
/// calling thread; `failed` logs a runtime that cannot be built.
template <class Failed>
std::vector<DiscoveredDevice> run_scan(asio::awaitable<std::vector<DiscoveredDevice>> task,
                                       Failed failed) {
  std::unique_ptr<base::Runtime> runtime;
  try {
    runtime = base::Runtime::current_thread();
  } catch (const std::exception& e) {
    failed(e.what());
    return {};
  }
  auto found = runtime->block_on(std::move(task));
  if (!found) return {};
  return std::move(*found);
}

}  // namespace

namespace discovery {

std::vector<DiscoveredDevice> scan_zenoh() {
  return run_scan(scan_zenoh_task(), [](const char* why) {
    KIVO_WARN("kivo_client::discovery", "scan_zenoh: failed to build runtime: {}", why);
  });
}

}  // namespace discovery

std::vector<DiscoveredDevice> DeviceManager::scan_network() {
  return run_scan(scan_network_task(), [](const char* why) {
    KIVO_WARN("kivo_client::manager", "Failed to create runtime for Zenoh scan: {}", why);
  });
}

}  // namespace kivo::client
