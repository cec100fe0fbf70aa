#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/error.hpp"
#include "client/zenoh/network_error.hpp"

namespace kz {
class Config;
}  // namespace kz

/// The configurations of the network sessions, built in code key by key.
namespace kivo::client::session {

/// Listen endpoint of a device session in router mode.
inline constexpr std::string_view kListenEndpoint = "tcp/[::]:7447";

/// Where the builders write: one key with its JSON5 value at a time. A
/// refusal (`ConfigRefused`)'s text ends up in the builder's error.
class ConfigWriter {
 public:
  virtual ~ConfigWriter() = default;
  [[nodiscard]] virtual std::expected<void, ZenohError> insert_json5(std::string_view key,
                                                                     std::string_view value) = 0;
};

/// Writes into a `kz::Config`, whose checks (endpoints among them) apply.
class KzConfigWriter final : public ConfigWriter {
 public:
  explicit KzConfigWriter(kz::Config& config) : config_(config) {}
  [[nodiscard]] std::expected<void, ZenohError> insert_json5(std::string_view key,
                                                             std::string_view value) override;

 private:
  kz::Config& config_;
};

/// Low latency, no QoS, the link lease (`zenoh_lease_ms` read now), 2000 ms
/// open and accept time-outs. The stack's default mode stays. Each refusal
/// stops with `InvalidConfig` naming the key (worded as a protocol error).
[[nodiscard]] Result<void> base_config(ConfigWriter& out);
/// The base, multicast scouting on, and `endpoint` as the one connect
/// endpoint when given.
[[nodiscard]] Result<void> client_config(ConfigWriter& out, std::optional<std::string_view> endpoint);
/// The base, router mode, `listen` as the one listen endpoint (none: an
/// empty list), `connect` as the connect endpoints when not empty, and
/// multicast scouting on.
[[nodiscard]] Result<void> router_config(ConfigWriter& out, std::optional<std::string_view> listen,
                                         std::span<const std::string> connect);
/// Scouting connects to routers only (the attach probe's client).
[[nodiscard]] Result<void> probe_autoconnect(ConfigWriter& out);

/// The same builders into a fresh `kz::Config`.
[[nodiscard]] Result<kz::Config> base_config();
[[nodiscard]] Result<kz::Config> client_config(std::optional<std::string_view> endpoint);
[[nodiscard]] Result<kz::Config> router_config(std::optional<std::string_view> listen,
                                               std::span<const std::string> connect);

/// A JSON5 list of endpoints, each a JSON string ("[\"a\",\"b\"]", no spaces).
std::string endpoint_list(std::span<const std::string> endpoints);

}  // namespace kivo::client::session
