#include "sdk/manager/native_hands.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/sha256.hpp"
#include "core/frame/device_kind.hpp"
#include "core/schema/records.hpp"
#include "core/schema/visit_type_id.hpp"
#include "native/session.hpp"
#include "sdk/devices/hand/composite.hpp"
#include "sdk/error/internal_errors.hpp"
#include "sdk/handedness.hpp"
#include "sdk/manager/manager.hpp"
#include "sdk/manager/ports.hpp"
#include "sdk/manager/telemetry_seam.hpp"
#include "sdk/user/paths.hpp"

namespace kivo::sdk::manager {
namespace {

constexpr const char* kTarget = "kivo_sdk::manager";

namespace access = client::access;
namespace schema = core::schema;

template <class T>
constexpr std::uint16_t type_id() {
  return schema::PayloadTraits<T>::id;
}

struct Row {
  const char* path;
  std::uint16_t type_id;
  std::uint8_t access;
};
constexpr std::array<Row, 13> kRows{{
    {"input_voltage", type_id<float>(), access::kGet},
    {"temperature", type_id<float>(), access::kGet},
    {"handedness", type_id<std::uint8_t>(), access::kGet},
    {"firmware_version", type_id<std::uint32_t>(), access::kGet},
    {"product_sn", type_id<std::string>(), access::kGet},
    {"joint/states", type_id<schema::HandJointStates>(), access::kGet | access::kSubscribe},
    {"joint/target_position", type_id<schema::HandJointCommand>(), access::kSet},
    {"joint_command", type_id<schema::HandJointCommand>(), access::kSet | access::kPublish},
    {"tactile/status", type_id<schema::TactileGloveStatus>(), access::kGet | access::kSubscribe},
    {"tactile/pressure_frame", type_id<schema::TactileGloveFrame>(),
     access::kGet | access::kSubscribe},
    {"tactile/device_info", type_id<schema::TactileGloveDeviceInfo>(), access::kGet},
    {"tactile/handedness", type_id<std::uint8_t>(), access::kGet},
    {"tactile/diagnostics", type_id<schema::TactileGloveDiagnostics>(), access::kGet},
}};

/// The glove paired with a hand of `side`, or null; every failure is logged
/// and leaves the hand without one.
native::SharedGloveSession pair_glove(Handedness side) {
  auto gloves = native::list_gloves();
  if (!gloves) {
    KIVO_WARN(kTarget, "tactile scan failed: {} — hand will register without tactile",
              gloves.error());
    return nullptr;
  }
  // Only the first glove of the side is tried.
  const std::string* chosen = nullptr;
  for (const auto& serial : *gloves) {
    if (user::hand_side_from_serial(serial) == side) {
      chosen = &serial;
      break;
    }
  }
  if (chosen == nullptr) {
    KIVO_INFO(kTarget,
              "no tactile glove matching handedness {} on bus — hand will register without tactile",
              handedness_word(side));
    return nullptr;
  }
  auto glove = native::GloveSession::open(*chosen);
  if (!glove) {
    KIVO_WARN(kTarget, "tactile open failed for {}: {} — hand will register without tactile",
              *chosen, glove.error());
    return nullptr;
  }
  KIVO_INFO(kTarget, "tactile glove paired (handedness {}, sn {})", handedness_word(side), *chosen);
  return std::move(*glove);
}

class CppNativeHands final : public NativeHands {
 public:
  SdkResult<std::vector<DiscoveredDevice>> scan() override { return scan_cpp_native(); }
  SdkResult<Device> connect(SdkManager& manager, const NativeTarget& target, std::string_view name,
                            const ConnectOptions& options) override {
    return connect_cpp_native(manager, target, name, options);
  }
};

}  // namespace

client::Capability native_hand_capability() {
  client::Capability capability;
  std::uint16_t next_id = 1;
  for (const auto& row : kRows) {
    client::CapabilityEntry e;
    e.path = row.path;
    e.resource_id = next_id++;
    e.node_id = 0;
    e.schema_type_id = row.type_id;
    e.payload_format = 0;  // postcard
    e.default_priority = 2;
    e.access = row.access;
    capability.add_resource(std::move(e));
  }
  return capability;
}

SdkResult<std::vector<DiscoveredDevice>> scan_cpp_native() {
  auto hands = native::list_devices();
  if (!hands) {
    return std::unexpected(internal_error::hand_list_failed(hands.error().message()));
  }
  std::vector<DiscoveredDevice> out;
  out.reserve(hands->size());
  for (const auto& hand : *hands) {
    DiscoveredDevice d;
    d.sn = hand.serial;
    d.address = fmt::format("{}{}", kUsbSnPrefix, hand.serial);
    d.port = fmt::format("usb:bus={:03} addr={:03}", hand.bus_number, hand.device_address);
    d.device_type = core::frame::kind_code(core::frame::DeviceKind::Hand);
    d.transport_type = TransportType::Usb;
    out.push_back(std::move(d));
  }
  return out;
}

SdkResult<Device> connect_cpp_native(SdkManager& manager, const NativeTarget& target,
                                     std::string_view name, const ConnectOptions& options) {
  auto opened = native::HandSession::open(target.sn.value_or(std::string()));
  if (!opened) {
    return std::unexpected(internal_error::hand_open_failed(opened.error().message()));
  }
  native::SharedHandSession hand = std::move(*opened);

  Handedness side = Handedness::Right;
  std::optional<std::string> product_sn;
  {
    auto session = hand->lock();
    auto code = session->read_handedness();
    if (!code) {
      return std::unexpected(internal_error::handedness_read_failed(code.error().message()));
    }
    if (*code > 1) {
      return std::unexpected(internal_error::handedness_invalid(*code));
    }
    side = *code == 0 ? Handedness::Right : Handedness::Left;
    // Unreadable or empty: the fallbacks below.
    if (auto sn = session->read_product_sn(); sn && !sn->empty()) product_sn = std::move(*sn);
  }
  const std::string serial = product_sn ? *product_sn : target.sn.value_or(std::string(name));
  const std::string address = fmt::format("{}{}", kUsbSnPrefix, target.sn.value_or(serial));

  native::SharedGloveSession glove = target.with_tactile ? pair_glove(side) : nullptr;
  const bool tactile_attached = glove != nullptr;

  // Shared from the start: its publishers and threads take references to it.
  auto composite = std::make_shared<devices::kivo_hand::KivoHandComposite>(
      serial, std::move(hand), std::move(glove));
  ScanRecord record{address, serial, std::nullopt, TransportType::Usb,
                    core::frame::DeviceKind::Unknown};
  auto device = KIVO_TRY(manager.register_backend(std::string(name), serial, record,
                                                  std::move(composite), native_hand_capability(),
                                                  options.enable_bridge));

  nlohmann::ordered_json properties;
  properties["device_type"] = Device::device_kind_code(*device.client());
  properties["handedness"] = handedness_word(side);
  properties["tactile_attached"] = tactile_attached;
  properties["device_hash"] = base::sha256_hex(serial);
  capture_telemetry("sdk.device.connected", properties);
  return device;
}

std::shared_ptr<NativeHands> cpp_native_hands() { return std::make_shared<CppNativeHands>(); }

}  // namespace kivo::sdk::manager
