// The bridge's entry points: each runs its shim function through one
// trampoline, which turns a standard exception into the error text.
#include "native/bridge.hpp"

#include "native/shim/shim.hpp"

namespace kivo_hand_native {
namespace {

/// Runs `call`; its result reaches the caller's place only when it returns.
template <class F>
BridgeOutcome trampoline(F&& call) noexcept {
  try {
    call();
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    // Nothing but a text crosses the bridge.
    return std::string("unknown exception from the device library");
  }
}

}  // namespace

void Release::operator()(HandHandle* p) const noexcept { delete p; }
void Release::operator()(GloveHandle* p) const noexcept { delete p; }
void Release::operator()(ControllerHandle* p) const noexcept { delete p; }
void Release::operator()(UsbDeviceInfoVec* p) const noexcept { delete p; }
void Release::operator()(TactileInfoVec* p) const noexcept { delete p; }

namespace bridge {

BridgeOutcome hand_open(std::string_view serial, HandHandlePtr& out) noexcept {
  return trampoline([&] { out.reset(kivo_hand_native::hand_open(serial).release()); });
}

BridgeOutcome hand_list(UsbDeviceInfoVecPtr& out) noexcept {
  return trampoline([&] { out.reset(kivo_hand_native::hand_list().release()); });
}

std::size_t usb_device_count(const UsbDeviceInfoVec& list) noexcept { return list.items.size(); }

const UsbDeviceInfo& usb_device_at(const UsbDeviceInfoVec& list, std::size_t index) noexcept {
  return list.items[index];
}

std::uint16_t vendor_id(const UsbDeviceInfo& info) noexcept { return info.vendor_id; }
std::uint16_t product_id(const UsbDeviceInfo& info) noexcept { return info.product_id; }
std::string serial(const UsbDeviceInfo& info) { return info.serial; }
std::uint8_t bus_number(const UsbDeviceInfo& info) noexcept { return info.bus_number; }
std::uint8_t device_address(const UsbDeviceInfo& info) noexcept { return info.device_address; }

BridgeOutcome hand_read_joint_state(HandHandle& hand, JointArray& out) noexcept {
  return trampoline([&] {
    JointArray values{};
    kivo_hand_native::hand_read_joint_state(hand, values);
    out = values;
  });
}

BridgeOutcome hand_read_input_voltage(HandHandle& hand, float& out) noexcept {
  return trampoline([&] { out = kivo_hand_native::hand_read_input_voltage(hand); });
}

BridgeOutcome hand_read_temperature(HandHandle& hand, float& out) noexcept {
  return trampoline([&] { out = kivo_hand_native::hand_read_temperature(hand); });
}

BridgeOutcome hand_read_handedness(HandHandle& hand, std::uint8_t& out) noexcept {
  return trampoline([&] { out = kivo_hand_native::hand_read_handedness(hand); });
}

BridgeOutcome hand_read_firmware_version(HandHandle& hand, std::uint32_t& out) noexcept {
  return trampoline([&] { out = kivo_hand_native::hand_read_firmware_version(hand); });
}

BridgeOutcome hand_read_product_sn(HandHandle& hand, std::string& out) noexcept {
  return trampoline([&] { out = kivo_hand_native::hand_read_product_sn(hand); });
}

BridgeOutcome hand_set_enabled(HandHandle& hand, bool enabled) noexcept {
  return trampoline([&] { kivo_hand_native::hand_set_enabled(hand, enabled); });
}

BridgeOutcome hand_clear_faults(HandHandle& hand) noexcept {
  return trampoline([&] { kivo_hand_native::hand_clear_faults(hand); });
}

BridgeOutcome hand_set_effort_limits(HandHandle& hand, double limit) noexcept {
  return trampoline([&] { kivo_hand_native::hand_set_effort_limits(hand, limit); });
}

BridgeOutcome hand_read_effort_limits(HandHandle& hand, std::array<double, 20>& out) noexcept {
  return trampoline([&] {
    std::array<double, 20> values{};
    kivo_hand_native::hand_read_effort_limits(hand, values);
    out = values;
  });
}

BridgeOutcome hand_read_diagnostics(HandHandle& hand, std::array<float, 20>& bus_voltage,
                                    std::array<float, 20>& temperature,
                                    std::array<std::uint32_t, 20>& error_code) noexcept {
  return trampoline([&] {
    std::array<float, 20> voltage{};
    std::array<float, 20> temp{};
    std::array<std::uint32_t, 20> codes{};
    kivo_hand_native::hand_read_diagnostics(hand, voltage, temp, codes);
    bus_voltage = voltage;
    temperature = temp;
    error_code = codes;
  });
}

BridgeOutcome hand_read_soft_limits(HandHandle& hand, std::array<double, 20>& upper,
                                    std::array<double, 20>& lower) noexcept {
  return trampoline([&] {
    std::array<double, 20> up{};
    std::array<double, 20> low{};
    kivo_hand_native::hand_read_soft_limits(hand, up, low);
    upper = up;
    lower = low;
  });
}

BridgeOutcome hand_set_joint_target_position(HandHandle& hand, const JointArray& targets) noexcept {
  return trampoline([&] { kivo_hand_native::hand_set_joint_target_position(hand, targets); });
}

BridgeOutcome hand_create_controller(HandHandle& hand, bool upstream, double cutoff_hz,
                                     ControllerHandlePtr& out) noexcept {
  return trampoline([&] {
    out.reset(kivo_hand_native::hand_create_controller(hand, upstream, cutoff_hz).release());
  });
}

BridgeOutcome controller_set_target(ControllerHandle& controller,
                                    const JointArray& targets) noexcept {
  return trampoline([&] { kivo_hand_native::controller_set_target(controller, targets); });
}

BridgeOutcome controller_get_position(ControllerHandle& controller, JointArray& out) noexcept {
  return trampoline([&] {
    JointArray values{};
    kivo_hand_native::controller_get_position(controller, values);
    out = values;
  });
}

BridgeOutcome controller_get_effort(ControllerHandle& controller, JointArray& out) noexcept {
  return trampoline([&] {
    JointArray values{};
    kivo_hand_native::controller_get_effort(controller, values);
    out = values;
  });
}

BridgeOutcome glove_open(std::string_view serial, GloveHandlePtr& out) noexcept {
  return trampoline([&] { out.reset(kivo_hand_native::glove_open(serial).release()); });
}

BridgeOutcome glove_list(TactileInfoVecPtr& out) noexcept {
  return trampoline([&] { out.reset(kivo_hand_native::glove_list().release()); });
}

std::size_t tactile_info_count(const TactileInfoVec& list) noexcept { return list.items.size(); }

const TactileInfo& tactile_info_at(const TactileInfoVec& list, std::size_t index) noexcept {
  return list.items[index];
}

std::string tactile_info_serial(const TactileInfo& info) { return info.serial; }

BridgeOutcome glove_start_streaming(GloveHandle& glove, std::uint64_t context) noexcept {
  return trampoline([&] { kivo_hand_native::glove_start_streaming(glove, context); });
}

BridgeOutcome glove_stop_streaming(GloveHandle& glove) noexcept {
  return trampoline([&] { kivo_hand_native::glove_stop_streaming(glove); });
}

BridgeOutcome glove_get_device_info(GloveHandle& glove, std::string& serial,
                                    std::span<std::uint8_t> hw_revision,
                                    std::span<std::uint8_t> fw_version) noexcept {
  // The shim writes the outputs only once the library call has succeeded.
  return trampoline([&] {
    kivo_hand_native::glove_get_device_info(glove, serial, hw_revision, fw_version);
  });
}

BridgeOutcome glove_get_handedness(GloveHandle& glove, std::uint8_t& out) noexcept {
  return trampoline([&] { out = kivo_hand_native::glove_get_handedness(glove); });
}

BridgeOutcome glove_get_diagnostics(GloveHandle& glove, std::uint32_t& uptime_ms,
                                    std::uint64_t& frame_count, std::uint32_t& crc_err_count,
                                    std::uint32_t& dropout_count,
                                    std::uint32_t& usb_reset_count) noexcept {
  return trampoline([&] {
    std::uint32_t uptime = 0, crc = 0, dropout = 0, resets = 0;
    std::uint64_t frames = 0;
    kivo_hand_native::glove_get_diagnostics(glove, uptime, frames, crc, dropout, resets);
    uptime_ms = uptime;
    frame_count = frames;
    crc_err_count = crc;
    dropout_count = dropout;
    usb_reset_count = resets;
  });
}

}  // namespace bridge
}  // namespace kivo_hand_native
