#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"
#include "client/device/capability.hpp"
#include "client/error.hpp"
#include "client/zenoh/network_error.hpp"
#include "client/zenoh/network_session.hpp"
#include "core/payload/json_reader.hpp"

namespace kivo::base {
class Runtime;
}  // namespace kivo::base

namespace kivo::client {

/// One resource as a network device's summary declares it.
struct ZenohCapabilityEntry {
  std::string path;
  std::uint16_t schema_id = 0;
  bool can_get = false;
  bool can_set = false;
  bool can_sub = false;
  bool can_pub = false;
  bool can_exec = false;
  bool internal = false;
  /// Payload format name; also read from the key "encoding".
  std::string serde_format;
  std::optional<core::payload::RawJson> json_schema;
};

struct ZenohNodeEntry {
  std::string path;
};

/// The summary (and the full capability) of a network device.
struct ZenohCapabilityResponse {
  std::uint16_t device_id = 0;
  std::string firmware_version;
  std::string serial_number;
  std::optional<std::uint64_t> uptime_s;
  /// Page encoding: absent, no pages; 1 JSON pages; 2 postcard pages.
  std::optional<std::uint8_t> flag;
  std::vector<ZenohCapabilityEntry> resources;
  std::vector<ZenohNodeEntry> nodes;
};

struct ZenohNodeTypeEntry {
  std::uint8_t type_id = 0;
  /// A resource without "default_priority" reads as priority 2.
  std::vector<ResourceInfo> resources;
};

struct ZenohNodeTypePage {
  std::uint8_t current_index = 0;
  std::uint8_t total_count = 0;
  std::vector<ZenohNodeTypeEntry> node_types;
};

struct ZenohNodeInfo {
  std::uint16_t node_id = 0;
  std::uint8_t type_id = 0;
  std::string path;
};

struct ZenohNodeListPage {
  std::uint8_t current_index = 0;
  std::uint8_t total_count = 0;
  std::vector<ZenohNodeInfo> nodes;
};

namespace capability {

/// JSON documents of the network capability, in object or array form; an
/// error is the reader's text.
[[nodiscard]] std::expected<ZenohCapabilityResponse, ZenohError> parse_capability_response(
    std::string_view text);
[[nodiscard]] std::expected<ZenohNodeTypePage, ZenohError> parse_node_type_page(
    std::string_view text);
[[nodiscard]] std::expected<ZenohNodeListPage, ZenohError> parse_node_list_page(
    std::string_view text);

/// The catalogue's access bits (`access::kGet`, ...) of a network entry's flags.
std::uint8_t access_bits(const ZenohCapabilityEntry& e);

/// The catalogue of a summary without pages: nodes numbered from 1, each
/// resource under its path without leading "/", in the node named by its
/// first segment (0 without one), numbered from 1.
Capability from_summary(const ZenohCapabilityResponse& summary);

}  // namespace capability

/// What the negotiation keeps: the merged summary and the catalogue.
struct ZenohNegotiated {
  ZenohCapabilityResponse summary;
  Capability capability;
};

namespace manager {

/// Summary attempts of a negotiation and the pause before each retry.
inline constexpr int kCapabilityAttempts = 10;
inline constexpr std::chrono::milliseconds kCapabilityRetryPause{1500};

/// Sleeps the negotiating thread between summary attempts.
using Sleeper = std::function<void(std::chrono::milliseconds)>;

/// Fetches and builds the catalogue of `device_key` through `session`,
/// running each query to completion on `runtime`, one at a time. Blocks the
/// caller (a plain thread). A failed query keeps its kind (no reply is
/// `OperationTimeout`), any other failure is `Protocol`, all worded as
/// protocol errors; a cancelled `stop` ends the pending query or pause at
/// once with `Disconnected`.
[[nodiscard]] Result<ZenohNegotiated> negotiate_zenoh_capability(
    base::Runtime& runtime, SessionHandle session, std::string_view device_key,
    const Sleeper& sleep = {}, const std::optional<base::CancellationToken>& stop = {});

}  // namespace manager
}  // namespace kivo::client
