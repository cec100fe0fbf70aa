/*
 * Connects a network device and registers it under a name. DeviceManager::connect_zenoh_with turns
 * the serial number and optional address into a ConnectRequest, then waits while a separate thread
 * creates a runtime, opens a session and negotiates the capability over it. An address leads to a
 * session for this device alone, no address to the one the process shares. The results come back
 * in Opened; from them the caller builds the backend and the entry, takes the alias and only then
 * announces the device.
 */
#include "client/zenoh/connect.hpp"

#include <charconv>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/num_text.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "client/presence/keys.hpp"
#include "client/zenoh/backend.hpp"
#include "client/zenoh/network_config.hpp"
#include "zenoh/session.hpp"

namespace kivo::client {
namespace manager {
namespace {

constexpr std::string_view kTarget = "kivo_client::manager";

/// A decimal u16 with at most one leading "+".
std::optional<std::uint16_t> parse_port(std::string_view text) {
  // One sign is dropped and the rest must be digits, so "+7447" gives 7447 while "++7447" and "+"
  // give nothing.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint16_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number too large for 16 bits, such as 65536, is an error here rather than a wrapped value.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

/// What the connect thread hands back.
struct Opened {
  // Declared first and so destroyed last: when an Opened is dropped, its session handle goes while
  // the runtime is still there.
  std::unique_ptr<base::Runtime> runtime;
  SessionHandle session;
  bool client_attach = false;
  ZenohNegotiated negotiated;
};

struct ConnectRequest {
  std::string device_key;
  // No value selects the shared session. An empty list is different: it still opens a session for
  // this device, as happens for the address "host:80", which yields no endpoint.
  std::optional<std::vector<std::string>> router_endpoints;
  std::optional<std::string> client_endpoint;
  bool listen = false;
  session::SessionMode mode = session::SessionMode::Auto;
  std::optional<base::CancellationToken> stop;
};

/// A session that did not open: `what` and why, under the kind of its
/// cause (`Internal` for a task its runtime did not run to the end).
template <class T>
ClientError open_failed(std::string_view what, const std::expected<Result<T>, base::BlockOnError>& got) {
  // `got` has two layers: the outer one fails when the runtime did not finish the task, the inner
  // one when the task reported an error. One of them must have failed, since the last line reads
  // the inner error unchecked.
  if (!got) return ClientError::internal(fmt::format("{}: {}", what, base::block_on_error_text(got.error())));
  return ClientError::wrapping(got->error(), fmt::format("{}: {}", what, got->error().message()));
}

/// The connect thread's work: its runtime, the session, the catalogue.
/// Whatever it opened is released again on failure; a device session is
/// closed first (it may hold port 7447), the shared one never.
Result<Opened> open_and_negotiate(const ConnectRequest& request, const Sleeper& sleep) {
  Opened out;
  auto runtime = base::try_make([] { return base::Runtime::multi_thread("kivo-zenoh"); });
  if (!runtime) {
    return std::unexpected(
        ClientError::internal(fmt::format("Failed to create runtime: {}", runtime.error().text)));
  }
  out.runtime = std::move(*runtime);
  bool owned = false;
  if (request.router_endpoints) {
    // Its fields are views into `request`, which must stay unchanged until block_on returns.
    session::DeviceSessionRequest r;
    if (request.client_endpoint) r.client_endpoint = *request.client_endpoint;
    r.listen_endpoint = session::kListenEndpoint;
    r.listen = request.listen;
    r.router_endpoints = *request.router_endpoints;
    r.device_key = request.device_key;
    r.mode = request.mode;
    auto opened = out.runtime->block_on(session::open_device_session(r));
    if (!opened || !*opened) return std::unexpected(open_failed("Zenoh native connect failed", opened));
    out.session = std::move((*opened)->session);
    out.client_attach = (*opened)->client_attach;
    owned = true;
  } else {
    auto shared = out.runtime->block_on(ZenohSession::get_or_open());
    if (!shared || !*shared) return std::unexpected(open_failed("Zenoh session init failed", shared));
    out.session = std::move(**shared);
  }
  auto negotiated = negotiate_zenoh_capability(*out.runtime, out.session, request.device_key,
                                               sleep, request.stop);
  if (!negotiated) {
    // Closing needs the runtime, so it happens before `out` goes away. Its own result is dropped,
    // leaving the negotiation's error as the one reported.
    if (owned) (void)out.runtime->block_on(out.session->close());
    return std::unexpected(std::move(negotiated).error());
  }
  out.negotiated = std::move(*negotiated);
  return out;
}

/// Runs the connect thread and waits for it.
Result<Opened> run_connect_thread(const ConnectRequest& request, const Sleeper& sleep) {
  // The worker writes both variables and the caller reads them only after join, which orders the
  // two without a lock.
  std::optional<Result<Opened>> result;
  bool panicked = false;
  try {
    std::thread worker([&] {
      // An exception that left the thread function would end the process through std::terminate,
      // so it is noted here and becomes an Internal error below.
      try {
        result.emplace(open_and_negotiate(request, sleep));
      } catch (...) {
        panicked = true;
      }
    });
    worker.join();
  } catch (const std::system_error& e) {
    return std::unexpected(
        ClientError::internal(fmt::format("Failed to start Zenoh connect thread: {}", e.what())));
  }
  if (panicked || !result) return std::unexpected(ClientError::internal("Zenoh connect thread panicked"));
  return std::move(*result);
}

}  // namespace

RouterEndpoints router_endpoints(std::string_view address, std::string_view protocol) {
  RouterEndpoints out;
  std::string_view rest = address;
  const bool udp_prefix = rest.starts_with("udp/");
  if (udp_prefix) rest.remove_prefix(4);
  // A slash without the "udp/" prefix means another protocol may come first, so "tcp/host:7447"
  // gives no endpoint.
  if (!udp_prefix && rest.find('/') != std::string_view::npos) return out;
  const auto colon = rest.find(':');
  // A port that does not parse compares unequal to 7447, so "host", "host:" and "host:80" all
  // leave with an empty result and via_router_port false.
  if (colon == std::string_view::npos || parse_port(rest.substr(colon + 1)) != 7447) return out;
  out.via_router_port = true;
  if (protocol == "udp") {
    // Host and port are written anew here, so "udp/host:+7447" becomes "udp/host:7447".
    out.endpoints.push_back(fmt::format("udp/{}:7447", rest.substr(0, colon)));
  } else {
    // Without its "udp/": the address must not carry a second protocol.
    out.endpoints.push_back(fmt::format("{}/{}", protocol, rest));
  }
  return out;
}

std::string endpoint_protocol() {
  const char* value = std::getenv("KIVO_ZENOH_PROTO");
  if (value == nullptr || !base::is_valid_utf8(value)) return "udp";
  return value;
}

Result<std::shared_ptr<DeviceEntry>> connect_zenoh(DeviceManager& devices, std::string_view name,
                                                   std::string_view sn,
                                                   std::optional<std::string_view> address,
                                                   const NetworkConnectSettings& network,
                                                   const NetworkConnectSeams& seams) {
  return devices.connect_zenoh_with(name, sn, address, network, seams);
}

}  // namespace manager

Result<std::shared_ptr<DeviceEntry>> DeviceManager::connect_zenoh(
    std::string_view name, std::string_view sn, std::optional<std::string_view> address,
    const NetworkConnectSettings& network) {
  return connect_zenoh_with(name, sn, address, network, {});
}

Result<std::shared_ptr<DeviceEntry>> DeviceManager::connect_zenoh_by_sn(
    std::string_view name, std::string_view sn, std::optional<base::CancellationToken> stop) {
  NetworkConnectSettings network;
  network.mode = session::SessionMode::Auto;
  network.listen = true;
  network.stop = std::move(stop);
  // Without an address the connect goes over the shared session, and a cancelled `stop` ends the
  // negotiation.
  return connect_zenoh(name, sn, std::nullopt, network);
}

Result<std::shared_ptr<DeviceEntry>> DeviceManager::connect_zenoh_with(
    std::string_view name, std::string_view sn, std::optional<std::string_view> address,
    const NetworkConnectSettings& network, const manager::NetworkConnectSeams& seams) {
  manager::ConnectRequest request;
  request.device_key = manager::sanitize_name(sn);
  // The key is checked before a thread or session exists, so a refused serial number leaves
  // nothing to undo.
  KIVO_TRY(manager::check_device_key(request.device_key));
  bool via_router_port = false;
  if (address) {
    auto routes = manager::router_endpoints(*address, manager::endpoint_protocol());
    via_router_port = routes.via_router_port;
    request.router_endpoints = std::move(routes.endpoints);
  }
  request.client_endpoint = network.client_endpoint;
  request.listen = network.listen;
  request.mode = network.mode;
  request.stop = network.stop;

  auto opened = KIVO_TRY(manager::run_connect_thread(request, seams.sleep));
  // Stays valid to the end of the function, because only the runtime and the capability are moved
  // out of `opened`.
  const auto& summary = opened.negotiated.summary;
  KIVO_INFO(manager::kTarget, "Device connect: {}",
            opened.client_attach ? "client-attach role" : "router role");
  KIVO_INFO(manager::kTarget, "capability negotiation: {} resources, device_id={}",
            opened.negotiated.capability.resources().size(),
            base::num::hex_upper(summary.device_id, 2));
  if (summary.uptime_s) KIVO_INFO(manager::kTarget, "Device uptime: {}s", *summary.uptime_s);

  // One serial number for the device, the one it reports; the sanitized key
  // is the network's and stays on the wire.
  const std::string serial =
      summary.serial_number.empty() ? std::string(sn) : summary.serial_number;
  ClientDeviceInfo info;
  info.serial_number = summary.serial_number.empty() ? request.device_key : summary.serial_number;
  info.firmware_version = summary.firmware_version;
  info.device_type = summary.device_id;
  DiscoveredDevice target{fmt::format("zenoh://{}", request.device_key), info.serial_number,
                          std::nullopt, TransportType::Zenoh, core::frame::DeviceKind::Unknown};
  auto clock = std::make_shared<NetworkClock>(seams.clock ? seams.clock : system_clock());
  // The runtime passes on to the backend here and `opened` no longer owns it, while the session
  // handle is copied.
  auto backend = std::make_shared<ZenohBackend>(ZenohBackend::Parts{
      share_runtime(std::move(opened.runtime)), request.device_key, opened.session,
      std::move(clock), !opened.client_attach});
  auto entry = std::make_shared<DeviceEntry>(std::string(name), serial, std::move(target), backend,
                                             std::move(opened.negotiated.capability),
                                             std::move(info), via_router_port);
  // The alias comes last among the steps that can fail, so the entry is complete by the time it is
  // registered.
  if (auto registered = assign_alias(name, serial, entry); !registered) {
    // The device session goes now, not whenever the last handle does.
    (void)backend->disconnect();
    return std::unexpected(std::move(registered).error());
  }
  {
    // Reached only with the alias in place, so a refused device is never announced. The send
    // result is ignored: the connect has succeeded either way.
    std::shared_lock lock(mutex_);
    (void)events_.send(DeviceEvent{DeviceEventKind::Connected,
                                   static_cast<std::uint8_t>(TransportType::Zenoh),
                                   std::string(name), serial});
  }
  return entry;
}

}  // namespace kivo::client
