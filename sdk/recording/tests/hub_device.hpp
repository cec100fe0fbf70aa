#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/device/device.hpp"
#include "sdk/hub/hub.hpp"
#include "sdk/hub/tests/fake_client.hpp"
#include "sdk/params/param_store.hpp"

namespace kivo::sdk::recording::testing {

/// A fake device registered with the process-wide hub for its lifetime.
struct HubDevice {
  std::shared_ptr<sdk::testing::FakeClient> client;
  Device device;

  HubDevice(std::string sn, std::uint8_t kind, std::vector<sdk::testing::TableRow> table)
      : client(std::make_shared<sdk::testing::FakeClient>(sn, std::move(table))),
        device(sn, client, std::make_shared<SdkParamStore>(sn, kind, "", ParamTable{}), nullptr,
               true) {
    hub::SubscriptionHub::global()->register_client(device.sn(), kind, device.param_store(),
                                                    client);
  }
  ~HubDevice() { hub::SubscriptionHub::global()->unregister_device(device.sn()); }
  HubDevice(const HubDevice&) = delete;
  HubDevice& operator=(const HubDevice&) = delete;

  /// References on the device's shared stream of `path`; none when absent.
  std::optional<std::size_t> refs(std::string_view path) const {
    return hub::SubscriptionHub::global()->ref_count(hub::EntryKind::Shared, device.sn(), path);
  }
};

}  // namespace kivo::sdk::recording::testing
