#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/device/capability.hpp"
#include "sdk/error/sdk_error.hpp"

namespace kivo::client {
class DeviceEntry;
}  // namespace kivo::client

namespace kivo::sdk::resource {

/// The device client's catalogue entry: the one form of a device's resource.
using client::CapabilityEntry;

/// A capability entry resolved for one access; a snapshot owned by the caller.
struct ResolvedResource {
  std::string path;
  std::uint16_t type_id = 0;
  bool can_get = false;
  bool can_set = false;
  bool can_sub = false;
  bool can_pub = false;
  bool can_exec = false;
  std::uint8_t payload_format = 0;

  friend bool operator==(const ResolvedResource&, const ResolvedResource&) = default;
};

/// One entry of a device's parameter listing.
struct ParamInfo {
  std::string path;  ///< dotted form
  std::uint16_t type_id = 0;
  bool can_get = false;
  bool can_set = false;

  friend bool operator==(const ParamInfo&, const ParamInfo&) = default;
};

/// The resources a user reads or writes as parameters, in table order:
/// GET or SET allowed and not admin-only (`internal`).
[[nodiscard]] std::vector<ParamInfo> params(std::span<const CapabilityEntry> table);

/// Dotted parameter paths: not empty, no leading '/'.
[[nodiscard]] std::expected<void, SdkError> validate_param_path(std::string_view path);

/// Slash topic and action paths: not empty, no leading '/'.
[[nodiscard]] std::expected<void, SdkError> validate_topic_path(std::string_view path);

/// Warns once when `path` is a parameter the SDK no longer reads.
void warn_deprecated_param(std::string_view sn, std::string_view path);

/// The capability key of a dotted parameter path.
[[nodiscard]] std::string param_path_to_key(std::string_view path);

/// One capability entry with its access bits spelled out.
[[nodiscard]] ResolvedResource resolved(const CapabilityEntry& entry);

/// The entry the device's catalogue finds for `key` (one indexed lookup,
/// one leading '/' ignored), resolved; none when it holds none.
[[nodiscard]] std::optional<ResolvedResource> resolve_resource(const client::DeviceEntry& device,
                                                               std::string_view key);

/// The device kind's code: low byte of the reported device type; without
/// one, the first hand's on the native backend (a device library reaches
/// only first hands), else `Unknown`'s.
[[nodiscard]] std::uint8_t device_kind_code(std::optional<std::uint16_t> device_type,
                                            bool native_backend);

}  // namespace kivo::sdk::resource
