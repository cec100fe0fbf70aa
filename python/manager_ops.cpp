#include "python/manager_ops.hpp"

#include "sdk/manager/manager.hpp"

namespace kivo::python {
namespace {

/// The process-wide SdkManager behind the Python methods.
class ProcessManager final : public ManagerOps {
 public:
  std::vector<std::pair<std::string, sdk::Device>> connected_devices() override {
    return sdk::SdkManager::instance().connected_devices();
  }

  sdk::SdkResult<sdk::Device> connect(const ConnectRequest& request) override {
    sdk::ConnectTarget target = std::visit(
        [](const auto& t) -> sdk::ConnectTarget {
          using T = std::decay_t<decltype(t)>;
          if constexpr (std::is_same_v<T, SnTarget>) {
            return sdk::SnTarget{t.sn};
          } else if constexpr (std::is_same_v<T, AddressTarget>) {
            return sdk::AddressTarget{t.address};
          } else {
            return sdk::HandednessTarget{t.side == 0 ? sdk::Handedness::Left
                                                     : sdk::Handedness::Right};
          }
        },
        request.target);
    // Fields Python does not expose keep the no-options values, so that
    // options=None and options=ConnectOptions() connect alike.
    std::optional<sdk::ConnectOptions> options;
    if (request.options) {
      options.emplace();
      options->auto_time_sync_interval_ms = request.options->auto_time_sync_interval_ms;
      options->timeout_ms = request.options->timeout_ms;
      options->retry_count = request.options->retry_count;
      options->enable_bridge = request.options->enable_bridge;
    }
    return sdk::SdkManager::instance().connect(std::move(target), request.device_name,
                                               std::move(options));
  }

  sdk::SdkResult<void> disconnect(const std::string& name) override {
    return sdk::SdkManager::instance().disconnect(name);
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
