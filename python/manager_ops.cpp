#include "python/manager_ops.hpp"

namespace kivo::python {
namespace {

// TODO(#20): stands in for the process-wide SdkManager until it lands: no
// device is ever connected.
class NoDevices final : public ManagerOps {
 public:
  std::vector<std::pair<std::string, sdk::Device>> connected_devices() override { return {}; }
  sdk::SdkResult<sdk::Device> connect(const ConnectRequest&) override {
    return std::unexpected(sdk::SdkError::internal("SdkManager is not available"));
  }
  sdk::SdkResult<void> disconnect(const std::string&) override {
    return std::unexpected(sdk::SdkError::internal("SdkManager is not available"));
  }
  sdk::SdkResult<void> disconnect_all() override { return {}; }
};

}  // namespace

ManagerOps& manager_ops() {
  // Leaked: SDK threads may outlive interpreter finalisation.
  static ManagerOps* ops = new NoDevices();
  return *ops;
}

}  // namespace kivo::python
