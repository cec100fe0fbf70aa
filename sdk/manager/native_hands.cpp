/*
 * Lists first hands on USB and connects one of them through the hand family's library. Scanning
 * moves what the library found into the manager's device type. Connecting opens a hand, registers
 * its backend with the manager and then sends a telemetry event, in that order, so a hand that
 * fails to open or register is not reported as connected. The adapter class holds no state and
 * forwards to the two free functions.
 */
#include "sdk/manager/native_hands.hpp"

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/sha256.hpp"
#include "core/frame/device_kind.hpp"
#include "sdk/families/hand/connect.hpp"
#include "sdk/families/hand/family.hpp"
#include "sdk/handedness.hpp"
#include "sdk/manager/manager.hpp"
#include "sdk/manager/ports.hpp"
#include "sdk/manager/telemetry_seam.hpp"

namespace kivo::sdk::manager {
namespace {

namespace hand = families::hand;

class CppNativeHands final : public NativeHands {
 public:
  SdkResult<std::vector<DiscoveredDevice>> scan() override { return scan_cpp_native(); }
  SdkResult<Device> connect(SdkManager& manager, const NativeTarget& target, std::string_view name,
                            const ConnectOptions& options) override {
    return connect_cpp_native(manager, target, name, options);
  }
};

}  // namespace

SdkResult<std::vector<DiscoveredDevice>> scan_cpp_native() {
  auto hands = KIVO_TRY(hand::scan());
  std::vector<DiscoveredDevice> out;
  out.reserve(hands.size());
  for (auto& found : hands) {
    DiscoveredDevice d;
    d.sn = std::move(found.serial);
    d.address = std::move(found.address);
    d.port = std::move(found.port);
    // The code comes from the hand family's constant, so each hand in the list carries the same
    // device type.
    d.device_type = core::frame::kind_code(hand::kFamily.kind);
    d.transport_type = TransportType::Usb;
    out.push_back(std::move(d));
  }
  return out;
}

SdkResult<Device> connect_cpp_native(SdkManager& manager, const NativeTarget& target,
                                     std::string_view name, const ConnectOptions& options) {
  auto opened = KIVO_TRY(hand::open(target.sn, name, target.with_tactile));
  // Address and serial are copied here, and below just the backend is moved out of `opened`, so
  // its serial, side and tactile flag can still be read for the telemetry.
  ScanRecord record{opened.address, opened.serial, std::nullopt, TransportType::Usb,
                    core::frame::DeviceKind::Unknown};
  auto device = KIVO_TRY(manager.register_backend(std::string(name), opened.serial, record,
                                                  std::move(opened.backend), hand::capability(),
                                                  options.enable_bridge));

  nlohmann::ordered_json properties;
  properties["device_type"] = Device::device_kind_code(*device.client());
  properties["handedness"] = handedness_word(opened.side);
  properties["tactile_attached"] = opened.tactile_attached;
  // The event carries a SHA-256 digest in place of the serial number itself.
  properties["device_hash"] = base::sha256_hex(opened.serial);
  capture_telemetry("sdk.device.connected", properties);
  return device;
}

std::shared_ptr<NativeHands> cpp_native_hands() { return std::make_shared<CppNativeHands>(); }

}  // namespace kivo::sdk::manager
