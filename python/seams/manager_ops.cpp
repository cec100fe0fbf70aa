#include "python/seams/manager_ops.hpp"

#include "sdk/error/client_errors.hpp"
#include "sdk/manager/manager.hpp"
#include "sdk/manager/options.hpp"
#include "sdk/manager/ports.hpp"

namespace kivo::python {
namespace {

/// The process-wide SdkManager behind the Python methods.
class ProcessManager final : public ManagerOps {
 public:
  std::vector<std::pair<std::string, sdk::Device>> connected_devices() override {
    return sdk::SdkManager::instance().connected_devices();
  }

  sdk::SdkResult<sdk::Device> connect(const ConnectRequest& request) override {
    return sdk::SdkManager::instance().connect(request.target, request.device_name,
                                               request.options);
  }

  sdk::SdkResult<std::vector<sdk::DiscoveredDevice>> scan() override {
    return sdk::SdkManager::instance().scan();
  }

  sdk::SdkResult<sdk::Device> auto_connect(const std::string& name) override {
    KIVO_TRY(sdk::manager::validate_device_name(name));
    // The device client's discovery only: no native scan here.
    auto found = sdk::manager::client_discovery()->scan();
    if (found.empty()) return std::unexpected(sdk::SdkError::DeviceNotFound{});
    auto identity = [](const sdk::ScanRecord& r) { return r.sn.value_or(r.address); };
    if (found.size() > 1) {
      std::string ids;
      for (const auto& r : found) ids += (ids.empty() ? "" : ", ") + identity(r);
      return std::unexpected(sdk::from_client_error(
          client::ClientError::multiple_devices_found(found.size(), std::move(ids))));
    }
    return sdk::SdkManager::instance().connect_discovered(name, found.front());
  }

  std::optional<sdk::Device> find_device(const std::string& name) override {
    auto& manager = sdk::SdkManager::instance();
    if (auto d = manager.device(name); d && d->client()->is_connected()) {
      d->start_device_log(sdk::log::log_facts(*d->client()));
      return d;
    }
    // The snapshot adopts what the device client holds and drops the rest.
    for (auto& [n, device] : manager.connected_devices()) {
      if (n == name) return device;
    }
    return std::nullopt;
  }

  sdk::SdkResult<void> disconnect(const std::string& name) override {
    return sdk::SdkManager::instance().disconnect(name);
  }

  sdk::SdkResult<void> disconnect_device(const sdk::Device& device) override {
    return sdk::SdkManager::instance().disconnect_device(device);
  }

  sdk::SdkResult<void> disconnect_all() override {
    return sdk::SdkManager::instance().disconnect_all();
  }
};

}  // namespace

ManagerOps& manager_ops() {
  // Leaked: SDK threads may outlive interpreter finalisation.
  static ManagerOps* ops = new ProcessManager();
  return *ops;
}

}  // namespace kivo::python
