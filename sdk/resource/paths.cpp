#include "sdk/resource/paths.hpp"

#include <algorithm>
#include <utility>

#include "base/log.hpp"
#include "client/manager/device_entry.hpp"
#include "client/resource_path.hpp"
#include "core/frame/device_kind.hpp"
#include "sdk/params/rules.hpp"

namespace kivo::sdk::resource {

namespace {

constexpr std::string_view kTarget = "kivo_sdk::device";

std::expected<void, SdkError> check(std::string_view path, std::string_view slash_reason) {
  if (path.starts_with('/')) {
    return std::unexpected(
        SdkError::InvalidPathFormat{std::string(path), std::string(slash_reason)});
  }
  if (path.empty()) {
    return std::unexpected(SdkError::InvalidPathFormat{"", "path cannot be empty"});
  }
  return {};
}

}  // namespace

std::expected<void, SdkError> validate_param_path(std::string_view path) {
  return check(path,
               "param path must not start with '/'. Use '.' to separate node levels, e.g., "
               "'sensor.gain' instead of '/sensor/gain'.");
}

std::expected<void, SdkError> validate_topic_path(std::string_view path) {
  return check(path,
               "topic path must not start with '/'. Use 'sensor/tactile_matrix' instead of "
               "'/sensor/tactile_matrix'.");
}

void warn_deprecated_param(std::string_view sn, std::string_view path) {
  // The families' parameter rules name what is retired, and what replaces it.
  if (const params::KnownParam* retired = params::retired_param(path)) {
    KIVO_WARN(kTarget,
              "[{}] Param '{}' is deprecated and no longer consumed by SDK; use '{}' instead", sn,
              path, retired->replaced_by);
  }
}

std::string param_path_to_key(std::string_view path) {
  std::string key(path);
  std::ranges::replace(key, '.', '/');
  return key;
}

std::optional<ResolvedResource> resolve_resource(const client::DeviceEntry& device,
                                                 std::string_view key) {
  const auto resource = device.lookup(key);
  if (!resource) return std::nullopt;
  return resolved(*resource.record());
}

ResolvedResource resolved(const CapabilityEntry& entry) {
  namespace access = client::access;
  const auto has = [a = entry.access](std::uint8_t bit) { return (a & bit) != 0; };
  return ResolvedResource{entry.path,
                          entry.schema_type_id,
                          has(access::kGet),
                          has(access::kSet),
                          has(access::kSubscribe),
                          has(access::kPublish),
                          has(access::kExecute),
                          entry.payload_format};
}

std::vector<ParamInfo> params(std::span<const CapabilityEntry> table) {
  std::vector<ParamInfo> out;
  for (const auto& e : table) {
    const bool get = (e.access & client::access::kGet) != 0;
    const bool set = (e.access & client::access::kSet) != 0;
    if ((!get && !set) || e.internal) continue;
    std::string dotted(client::strip_leading_slash(e.path));
    std::ranges::replace(dotted, '/', '.');
    out.push_back(ParamInfo{std::move(dotted), e.schema_type_id, get, set});
  }
  return out;
}

std::uint8_t device_kind_code(std::optional<std::uint16_t> device_type, bool native_backend) {
  if (device_type) return core::frame::kind_code_of_type(*device_type);
  return kind_code(native_backend ? core::frame::DeviceKind::Hand
                                  : core::frame::DeviceKind::Unknown);
}

}  // namespace kivo::sdk::resource
