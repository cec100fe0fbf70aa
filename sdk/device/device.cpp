#include "sdk/device/device.hpp"

#include "base/log.hpp"
#include "client/device/capability.hpp"
#include "client/manager/device_manager.hpp"
#include "sdk/error/client_errors.hpp"
#include "sdk/hub/hub.hpp"

namespace kivo::sdk {
struct Device::PublishTarget {
  client::stream::PublishRoute route;
  std::uint8_t format = 0;
};

std::string Device::label() const {
  std::string name = client_->name();
  if (name.empty()) name = sn_;
  return name;
}

device::TypedTarget Device::target() const { return {sn_, *client_, *param_store_}; }

SdkResult<hub::RawSubscription> Device::subscribe_raw(std::string_view path,
                                                      hub::PayloadType type) const {
  return hub::subscribe_device(sn_, *client_, path, type);
}

device::ParamResource Device::resolve(std::string_view path) const {
  return device::resolve_param(*client_, path);
}

SdkResult<void> Device::set_raw(std::string_view path,
                                std::span<const std::uint8_t> payload) const {
  return device::set_raw(target(), path, payload);
}

SdkResult<void> Device::set_raw(const device::ParamResource& resource,
                                std::span<const std::uint8_t> payload) const {
  return device::set_raw(target(), resource, payload);
}

SdkResult<void> Device::execute_action(std::string_view path) const {
  return device::execute_action(target(), path);
}

SdkResult<std::vector<std::uint8_t>> Device::get_param_raw(std::string_view path) const {
  return device::get_param_raw(target(), path);
}

SdkResult<std::vector<std::uint8_t>> Device::get_param_raw(
    const device::ParamResource& resource) const {
  return device::get_param_raw(target(), resource);
}

SdkResult<void> Device::save_params() const {
  KIVO_TRY(device::check_connected(*client_));
  return device::save_params(*param_store_);
}

SdkResult<std::unique_ptr<device::RawPublisherOps>> Device::open_raw_publisher(
    client::DeviceEntry& client, std::string_view path) {
  KIVO_TRY(resource::validate_topic_path(path));
  const auto res = resource::resolve_resource(client, path);
  if (!res) return std::unexpected(SdkError::PathNotFound{std::string(path)});
  if (!res->can_pub) return std::unexpected(SdkError::AccessDenied{std::string(path), "PUB"});
  auto publisher = client.backend().open_raw_publisher(path);
  if (!publisher) return std::unexpected(from_client_error_at(std::move(publisher.error()), path));
  return std::make_unique<device::ClientRawPublisher>(std::move(*publisher));
}

SdkResult<Device::PublishTarget> Device::prepare_publish(std::string_view path,
                                                         std::uint16_t type_id,
                                                         bool le_bytes) const {
  KIVO_INFO("kivo_sdk::device", "[{}] PUBLISH {}", sn_, path);
  KIVO_TRY(resource::validate_topic_path(path));
  const auto resource = client_->lookup(path);
  if (!resource) return std::unexpected(SdkError::PathNotFound{std::string(path)});
  const client::CapabilityEntry& entry = *resource.record();
  if (!resource::resolved(entry).can_pub) {
    return std::unexpected(SdkError::AccessDenied{std::string(path), "PUB"});
  }
  if (!client::schema_accepts(entry, type_id, le_bytes)) {
    return std::unexpected(
        SdkError::SchemaMismatch{std::string(path), type_id, entry.schema_type_id});
  }
  auto route = client::DeviceManager::open_publish(*client_, resource);
  if (!route) return std::unexpected(from_client_error_at(std::move(route.error()), path));
  return PublishTarget{std::move(*route), entry.payload_format};
}

SdkResult<PayloadPublisher> Device::open_payload_publisher(std::string_view path,
                                                           std::uint16_t type_id,
                                                           bool le_bytes) const {
  auto target = prepare_publish(path, type_id, le_bytes);
  if (!target) return std::unexpected(std::move(target.error()));
  if (auto* link = std::get_if<client::stream::LinkRoute>(&target->route)) {
    return PayloadPublisher(client::stream::PayloadPublisher(std::move(*link), target->format));
  }
  auto& raw = std::get<client::stream::RawPublisher>(target->route);
  return PayloadPublisher(std::make_unique<device::ClientRawPublisher>(std::move(raw)),
                          target->format);
}

void Device::start_device_log(const log::DeviceLogFacts& facts) const {
  if (log_context_)
    (void)log::start_device_log(log::log_subject(sn_, client_, facts), log_context_);
}

SdkResult<void> Device::set_device_log_elf(const std::filesystem::path& elf_path) const {
  return log::set_device_log_elf(*log_context_, elf_path);
}

bool Device::is_virtual_subscription(std::string_view path) const {
  return hub::is_virtual_subscription(sn_, *client_, path);
}

SdkResult<client::stream::DeviceStream> Device::open_stream(client::DeviceEntry& client,
                                                            std::string_view path) {
  auto stream = client::DeviceManager::subscribe_raw(client, path);
  if (!stream) return std::unexpected(from_client_error_at(std::move(stream.error()), path));
  return std::move(*stream);
}

std::vector<resource::ResolvedResource> Device::resources() const {
  return hub::SubscriptionHub::global()->available_virtual_resources(sn_, *client_, false, false);
}

std::vector<resource::ResolvedResource> Device::resources_with_internal() const {
  return hub::SubscriptionHub::global()->available_virtual_resources(sn_, *client_, false, true);
}

std::vector<resource::ResolvedResource> Device::virtual_resources_with_internal() const {
  return hub::SubscriptionHub::global()->available_virtual_rows(sn_, true);
}

std::uint8_t Device::device_kind_code(const client::DeviceEntry& client) {
  return resource::device_kind_code(client.device_type(), client.backend_traits().device_library);
}

std::vector<std::string> Device::nodes(const client::DeviceEntry& client) {
  return client.node_names();
}

std::vector<resource::ParamInfo> Device::params(const client::DeviceEntry& client) {
  return resource::params(client.resource_list());
}

}  // namespace kivo::sdk
