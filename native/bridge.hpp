#pragma once

// The bridge between the SDK side of native/ and the shim over the maker's
// device library. Device-side objects are opaque here; every bridged call is
// noexcept and reports either nothing or one error text that begins with an
// error word (see native/error.hpp), never an exception.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kivo_hand_native {

struct HandHandle;
struct GloveHandle;
struct ControllerHandle;
struct UsbDeviceInfo;
struct UsbDeviceInfoVec;
struct TactileInfo;
struct TactileInfoVec;

/// Joint values, 5 fingers by 4 joints, finger-major: [finger][joint].
using JointArray = std::array<std::array<double, 4>, 5>;

/// Destroys a device-side object: a hand closes its device, a glove stops and
/// closes, a controller detaches from its hand.
struct Release {
  void operator()(HandHandle* p) const noexcept;
  void operator()(GloveHandle* p) const noexcept;
  void operator()(ControllerHandle* p) const noexcept;
  void operator()(UsbDeviceInfoVec* p) const noexcept;
  void operator()(TactileInfoVec* p) const noexcept;
};
using HandHandlePtr = std::unique_ptr<HandHandle, Release>;
using GloveHandlePtr = std::unique_ptr<GloveHandle, Release>;
/// Refers to the hand it was made from: release it before that hand.
using ControllerHandlePtr = std::unique_ptr<ControllerHandle, Release>;
using UsbDeviceInfoVecPtr = std::unique_ptr<UsbDeviceInfoVec, Release>;
using TactileInfoVecPtr = std::unique_ptr<TactileInfoVec, Release>;

/// The outcome of one bridged call: no value on success, else the error text.
using BridgeOutcome = std::optional<std::string>;

/// Bridged calls. Results go to the out-parameters only on success. Calls on
/// one device must not overlap (the sessions serialise them).
namespace bridge {

// Hands (first hand, USB 0483:2000).
/// `serial` empty: any first hand.
[[nodiscard]] BridgeOutcome hand_open(std::string_view serial, HandHandlePtr& out) noexcept;
[[nodiscard]] BridgeOutcome hand_list(UsbDeviceInfoVecPtr& out) noexcept;
std::size_t usb_device_count(const UsbDeviceInfoVec& list) noexcept;
/// `index` below `usb_device_count`.
const UsbDeviceInfo& usb_device_at(const UsbDeviceInfoVec& list, std::size_t index) noexcept;
std::uint16_t vendor_id(const UsbDeviceInfo& info) noexcept;
std::uint16_t product_id(const UsbDeviceInfo& info) noexcept;
std::string serial(const UsbDeviceInfo& info);
std::uint8_t bus_number(const UsbDeviceInfo& info) noexcept;
std::uint8_t device_address(const UsbDeviceInfo& info) noexcept;

[[nodiscard]] BridgeOutcome hand_read_joint_state(HandHandle& hand, JointArray& out) noexcept;
[[nodiscard]] BridgeOutcome hand_read_input_voltage(HandHandle& hand, float& out) noexcept;
[[nodiscard]] BridgeOutcome hand_read_temperature(HandHandle& hand, float& out) noexcept;
[[nodiscard]] BridgeOutcome hand_read_handedness(HandHandle& hand, std::uint8_t& out) noexcept;
[[nodiscard]] BridgeOutcome hand_read_firmware_version(HandHandle& hand,
                                                       std::uint32_t& out) noexcept;
[[nodiscard]] BridgeOutcome hand_read_product_sn(HandHandle& hand, std::string& out) noexcept;
[[nodiscard]] BridgeOutcome hand_set_enabled(HandHandle& hand, bool enabled) noexcept;
[[nodiscard]] BridgeOutcome hand_clear_faults(HandHandle& hand) noexcept;
/// One effort limit in amperes for every joint.
[[nodiscard]] BridgeOutcome hand_set_effort_limits(HandHandle& hand, double limit) noexcept;
[[nodiscard]] BridgeOutcome hand_read_effort_limits(HandHandle& hand,
                                                    std::array<double, 20>& out) noexcept;
[[nodiscard]] BridgeOutcome hand_read_diagnostics(HandHandle& hand,
                                                  std::array<float, 20>& bus_voltage,
                                                  std::array<float, 20>& temperature,
                                                  std::array<std::uint32_t, 20>& error_code) noexcept;
[[nodiscard]] BridgeOutcome hand_read_soft_limits(HandHandle& hand, std::array<double, 20>& upper,
                                                  std::array<double, 20>& lower) noexcept;

// Realtime control.
/// Direct target write, with or without a controller attached.
[[nodiscard]] BridgeOutcome hand_set_joint_target_position(HandHandle& hand,
                                                           const JointArray& targets) noexcept;
/// Creates a controller low-pass filtering targets at `cutoff_hz` and attaches
/// it (or, on a hand in compatibility mode, binds it without attaching).
[[nodiscard]] BridgeOutcome hand_create_controller(HandHandle& hand, bool upstream,
                                                   double cutoff_hz,
                                                   ControllerHandlePtr& out) noexcept;
[[nodiscard]] BridgeOutcome controller_set_target(ControllerHandle& controller,
                                                  const JointArray& targets) noexcept;
[[nodiscard]] BridgeOutcome controller_get_position(ControllerHandle& controller,
                                                    JointArray& out) noexcept;
/// Efforts in amperes; needs firmware 1.2.0 or later.
[[nodiscard]] BridgeOutcome controller_get_effort(ControllerHandle& controller,
                                                  JointArray& out) noexcept;

// Tactile gloves (USB 0483:4B00).
/// `serial` empty: any glove.
[[nodiscard]] BridgeOutcome glove_open(std::string_view serial, GloveHandlePtr& out) noexcept;
[[nodiscard]] BridgeOutcome glove_list(TactileInfoVecPtr& out) noexcept;
std::size_t tactile_info_count(const TactileInfoVec& list) noexcept;
/// `index` below `tactile_info_count`.
const TactileInfo& tactile_info_at(const TactileInfoVec& list, std::size_t index) noexcept;
std::string tactile_info_serial(const TactileInfo& info);
/// Streams every frame into `kivo_hand_native_push_tactile_frame` with
/// `context`, which must stay valid until streaming stops or the glove goes.
[[nodiscard]] BridgeOutcome glove_start_streaming(GloveHandle& glove,
                                                  std::uint64_t context) noexcept;
[[nodiscard]] BridgeOutcome glove_stop_streaming(GloveHandle& glove) noexcept;
/// `hw_revision` and `fw_version` must be 4 bytes long.
[[nodiscard]] BridgeOutcome glove_get_device_info(GloveHandle& glove, std::string& serial,
                                                  std::span<std::uint8_t> hw_revision,
                                                  std::span<std::uint8_t> fw_version) noexcept;
/// 0 left, 1 right.
[[nodiscard]] BridgeOutcome glove_get_handedness(GloveHandle& glove, std::uint8_t& out) noexcept;
[[nodiscard]] BridgeOutcome glove_get_diagnostics(GloveHandle& glove, std::uint32_t& uptime_ms,
                                                  std::uint64_t& frame_count,
                                                  std::uint32_t& crc_err_count,
                                                  std::uint32_t& dropout_count,
                                                  std::uint32_t& usb_reset_count) noexcept;

}  // namespace bridge
}  // namespace kivo_hand_native

/// Takes one tactile frame from the device library's streaming thread:
/// `context` is the address of a `TactileIntake`, `pressure` 24 x 32 values,
/// row after row, valid for the call only. Null arguments are ignored.
extern "C" __attribute__((visibility("default"))) void kivo_hand_native_push_tactile_frame(
    std::uintptr_t context, std::uint8_t handedness, std::uint32_t sequence,
    std::uint32_t timestamp_ms, const float* pressure) noexcept;
