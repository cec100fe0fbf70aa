#include "sdk/executor_registry/runner.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/core.h>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "client/manager/device_manager.hpp"
#include "client/resource_path.hpp"
#include "sdk/error/client_errors.hpp"
#include "sdk/executor_registry/registry.hpp"

namespace kivo::sdk::executor_registry {

namespace {

constexpr std::string_view kTarget = "kivo_sdk::execute::builder";

std::string decimal_list(std::span<const std::uint8_t> kinds) {
  std::string out = "[";
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(kinds[i]);
  }
  out += ']';
  return out;
}

/// The parameter and device-kind rules of a registered operation.
SdkResult<void> check_request(const ExecuteBuilder& request,
                              const ExecutorDescriptor* descriptor) {
  const auto& op = request.operation;
  if (!descriptor) {
    if (request.params.empty()) return {};
    std::vector<std::string_view> names;
    for (const auto& [name, value] : request.params) names.push_back(name);
    return std::unexpected(SdkError::internal(fmt::format(
        "Operation '{}' does not accept parameters, got: {}", op, executor::quoted_list(names))));
  }
  for (const auto name : descriptor->required_params) {
    if (!request.params.contains(std::string(name))) {
      return std::unexpected(SdkError::internal(
          fmt::format("Missing required parameter '{}' for operation '{}'", name, op)));
    }
  }
  for (const auto& [name, value] : request.params) {
    if (std::ranges::find(descriptor->allowed_params, name) == descriptor->allowed_params.end()) {
      return std::unexpected(
          SdkError::internal(fmt::format("Unknown parameter '{}' for operation '{}', allowed: {}",
                                         name, op, executor::quoted_list(descriptor->allowed_params))));
    }
  }
  if (descriptor->device_types.empty()) return {};
  const auto type = request.device.client()->device_type();
  if (!type) {
    return std::unexpected(SdkError::Unsupported{fmt::format(
        "Cannot determine device type for operation '{}'. Device info unavailable.", op)});
  }
  const auto kind = static_cast<std::uint8_t>(*type & 0xFFU);
  if (std::ranges::find(descriptor->device_types, kind) == descriptor->device_types.end()) {
    return std::unexpected(SdkError::Unsupported{
        fmt::format("Operation '{}' is not supported by device 0x{:02X}. Supported devices: {}", op,
                    kind, decimal_list(descriptor->device_types))});
  }
  return {};
}

/// The device's own action resource `operation`: one SET of the value 1.
executor::ExecuteTask run_action(std::string operation, Device device) {
  const auto resources = device.resources_with_internal();
  auto found = std::ranges::find_if(resources, [&](const resource::ResolvedResource& r) {
    return client::strip_leading_slash(r.path) == operation;
  });
  if (found == resources.end()) co_return std::unexpected(SdkError::PathNotFound{operation});
  if (!found->can_exec) co_return std::unexpected(SdkError::AccessDenied{operation, "ACTION"});
  KIVO_DEBUG(kTarget, "[{}] EXECUTE {} as a device action", device.sn(), operation);
  auto client = device.client();
  // Built in its own statement: see `Runtime::spawn_blocking`.
  auto pending = base::spawn_blocking([client, operation]() -> client::Result<void> {
    static constexpr std::array<std::uint8_t, 1> kOne{0x01};  // postcard `true`
    return client::DeviceManager::set_raw(*client, operation, kOne);
  });
  auto sent = co_await std::move(pending);
  if (!sent) co_return std::unexpected(SdkError::internal(sent.error().message()));
  if (!*sent) co_return std::unexpected(from_client_error(std::move(sent->error())));
  co_return executor::ExecuteOutcome{std::move(operation), std::nullopt};
}

executor::ExecuteTask run_request(ExecuteBuilder request) {
  const auto descriptor = lookup(request.operation);
  KIVO_CO_TRY_VOID(check_request(request, descriptor ? &*descriptor : nullptr));
  if (!descriptor) {
    co_return co_await run_action(std::move(request.operation), std::move(request.device));
  }
  auto task = descriptor->factory(executor::ExecuteContext{std::move(request.device), std::move(request.params),
                                                 std::move(request.cancel),
                                                 std::move(request.on_feedback)});
  co_return co_await std::move(task);
}

}  // namespace

executor::ExecuteTask ExecuteBuilder::run() && { return run_request(std::move(*this)); }

}  // namespace kivo::sdk::executor_registry
