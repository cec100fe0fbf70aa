/*
 * Builds the configurations of the network sessions as a sequence of key writes. The builders that
 * take a ConfigWriter hold the rules and stack on each other: client and router start from the
 * base, and the probe's keys are added to a client configuration by the caller. The overloads
 * without a writer run the same builders over a fresh kz::Config. The first refused key ends a
 * builder, and the keys accepted before it stay written.
 */
#include "client/zenoh/network_config.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "client/presence/zenoh_lease.hpp"
#include "zenoh/config.hpp"

namespace kivo::client::session {
namespace {

/// Writes one key; a refusal becomes `InvalidConfig` worded as a protocol
/// error, with `message` filled by the refusal's text.
template <class Message>
Result<void> put(ConfigWriter& out, std::string_view key, std::string_view value,
                 Message message) {
  auto done = out.insert_json5(key, value);
  if (!done) {
    // `message` is called only on a refusal, so no text is formatted for an accepted key.
    return std::unexpected(ClientError::worded_as_protocol(ClientError::Kind::InvalidConfig,
                                                           message(done.error().text)));
  }
  return {};
}

Result<void> put_fixed(ConfigWriter& out, std::string_view key, std::string_view value,
                       std::string_view what) {
  return put(out, key, value, [&](const std::string& e) { return fmt::format("{}: {}", what, e); });
}

Result<void> put_timeout(ConfigWriter& out, std::string_view key) {
  // The 2000 ms lie below the 3 s after which open_with_timeout gives up on the whole open.
  return put(out, key, "2000",
             [&](const std::string& e) { return fmt::format("Failed to set {}: {}", key, e); });
}

template <class Build>
Result<kz::Config> into_config(Build build) {
  // The writer keeps a reference to `config`, so it must not outlive it. A failed build returns
  // early and the half-filled configuration is dropped.
  kz::Config config;
  KzConfigWriter writer(config);
  KIVO_TRY(build(writer));
  return config;
}

}  // namespace

std::expected<void, ZenohError> KzConfigWriter::insert_json5(std::string_view key,
                                                             std::string_view value) {
  auto done = config_.insert_json5(key, value);
  if (!done) {
    return std::unexpected(ZenohError::of(ZenohError::Kind::ConfigRefused, done.error().message()));
  }
  return {};
}

std::string endpoint_list(std::span<const std::string> endpoints) {
  // Each endpoint as a JSON string, so that a quote or comma inside one
  // stays inside it and the stack's endpoint check sees it whole.
  std::string out = "[";
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    if (i != 0) out += ',';
    // dump() adds the quotes and escapes what is inside, so a"b becomes "a\"b". An empty span
    // skips the loop and gives "[]".
    out += nlohmann::json(endpoints[i]).dump();
  }
  out += ']';
  return out;
}

Result<void> base_config(ConfigWriter& out) {
  KIVO_TRY(put_fixed(out, "transport/unicast/lowlatency", "true",
                     "Failed to set lowlatency config"));
  // Zenoh's low-latency transport cannot be combined with QoS, so this key has to go off along
  // with the one above.
  KIVO_TRY(put_fixed(out, "transport/unicast/qos/enabled", "false", "Failed to set qos config"));
  KIVO_TRY(put_fixed(out, "transport/link/tx/lease", fmt::format("{}", zenoh_lease_ms()),
                     "Failed to set lease config"));
  KIVO_TRY(put_timeout(out, "transport/unicast/open_timeout"));
  KIVO_TRY(put_timeout(out, "transport/unicast/accept_timeout"));
  return {};
}

Result<void> client_config(ConfigWriter& out, std::optional<std::string_view> endpoint) {
  KIVO_TRY(base_config(out));
  KIVO_TRY(put_fixed(out, "scouting/multicast/enabled", "true", "Failed to enable scouting"));
  if (endpoint) {
    const std::string one[] = {std::string(*endpoint)};
    KIVO_TRY(put_fixed(out, "connect/endpoints", endpoint_list(one),
                       "Failed to set router endpoint"));
  }
  return {};
}

Result<void> router_config(ConfigWriter& out, std::optional<std::string_view> listen,
                           std::span<const std::string> connect) {
  KIVO_TRY(base_config(out));
  // The value is JSON5, so the inner quotes belong to it and make it a string.
  KIVO_TRY(put_fixed(out, "mode", "\"router\"", "Failed to set router mode"));
  std::vector<std::string> listens;
  if (listen) listens.emplace_back(*listen);
  // Written even when empty: "[]" replaces the stack's default listen endpoints, which the retry
  // without listen in open_router depends on.
  KIVO_TRY(put_fixed(out, "listen/endpoints", endpoint_list(listens),
                     "Failed to set listen endpoints"));
  // An empty list leaves the stack's own connect setting in place.
  if (!connect.empty()) {
    KIVO_TRY(put_fixed(out, "connect/endpoints", endpoint_list(connect),
                       "Failed to set connect endpoints"));
  }
  KIVO_TRY(put_fixed(out, "scouting/multicast/enabled", "true", "Failed to enable scouting"));
  return {};
}

Result<void> probe_autoconnect(ConfigWriter& out) {
  // Multicast and gossip are separate ways to learn of peers, so both are narrowed. With one left
  // out, the session could still connect to non-routers through it.
  KIVO_TRY(put_fixed(out, "scouting/multicast/autoconnect", "[\"router\"]",
                     "Failed to set scouting autoconnect"));
  KIVO_TRY(put_fixed(out, "scouting/gossip/autoconnect", "[\"router\"]",
                     "Failed to set gossip autoconnect"));
  return {};
}

Result<kz::Config> base_config() {
  return into_config([](ConfigWriter& w) { return base_config(w); });
}

Result<kz::Config> client_config(std::optional<std::string_view> endpoint) {
  return into_config([&](ConfigWriter& w) { return client_config(w, endpoint); });
}

Result<kz::Config> router_config(std::optional<std::string_view> listen,
                                 std::span<const std::string> connect) {
  return into_config([&](ConfigWriter& w) { return router_config(w, listen, connect); });
}

}  // namespace kivo::client::session
