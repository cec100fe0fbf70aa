#pragma once

// The shim over the maker's device library: the functions behind the bridge
// (native/bridge.hpp). They raise standard exceptions whose texts begin with an
// error word; the bridge's trampoline turns each into its error text. Only the
// shim and its tests include this header.

#include <kivohandcpp/kivohandcpp.hpp>
#include <kivohandcpp/usb_bus.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "native/bridge.hpp"

namespace kivo_hand_native {

using kivohandcpp::device::Hand;
using kivohandcpp::device::Latch;
using Buffer8 = kivohandcpp::protocol::Handler::Buffer8;

struct HandHandle {
  std::unique_ptr<Hand> hand;
};
struct UsbDeviceInfo {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::string serial;
  std::uint8_t bus_number = 0;
  std::uint8_t device_address = 0;
};
struct UsbDeviceInfoVec {
  std::vector<UsbDeviceInfo> items;
};
struct GloveHandle {
  std::unique_ptr<kivohandcpp::tactile::Glove> glove;
};
struct TactileInfo {
  std::string serial;
};
struct TactileInfoVec {
  std::vector<TactileInfo> items;
};
struct ControllerHandle {
  std::unique_ptr<kivohandcpp::device::IController> op;
};

inline constexpr std::uint16_t kVendorId = 0x0483;
inline constexpr std::uint16_t kHandProductId = 0x2000;
inline constexpr std::uint16_t kGloveProductId = 0x4B00;
/// Timeout of every register request.
inline constexpr std::uint64_t kRequestTimeoutNs = 500'000'000;
/// Replaces text that is not UTF-8 where it would cross the bridge.
inline constexpr std::string_view kInvalidUtf8Text = "text is not valid UTF-8";

/// A register value in its low bytes, little-endian.
template <class T>
Buffer8 to_buffer(T value) {
  static_assert(sizeof(T) <= 8);
  Buffer8 out{};
  std::memcpy(out.data(), &value, sizeof(T));
  return out;
}
template <class T>
T from_buffer(const Buffer8& buffer) {
  static_assert(sizeof(T) <= 8);
  T value;
  std::memcpy(&value, buffer.data(), sizeof(T));
  return value;
}

// USB listing seam.

/// One device of the scanned product: serial empty when unreadable.
struct UsbCandidate {
  std::string serial;
  std::uint8_t bus_number = 0;
  std::uint8_t device_address = 0;
};
/// The device library's simulated bus when it offers one, else libusb.
const kivohandcpp_usb_ops& usb_ops();
const kivohandcpp_usb_ops& libusb_ops();
/// Devices 0483:`product_id` in enumeration order; USB failures only shorten
/// the list or leave a serial empty.
std::vector<UsbCandidate> scan_usb(const kivohandcpp_usb_ops& usb, std::uint16_t product_id);

// Shared routines.

/// Raises a `std::runtime_error` with the text `word`, ": " and `e.what()`.
[[noreturn]] void rethrow_with_word(const std::exception& e, std::string_view word);
/// Waits for the latch's batch; raises `TimeoutError` when requests failed.
void latch_wait(Latch& latch);

/// The requests of one batch on one latch in the issuing frame. Requests
/// still outstanding when it goes are waited out, so no completion outlives
/// the latch.
class Batch {
 public:
  explicit Batch(Hand& hand) : handler_(hand.handler()) {}
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  void read(std::int32_t index, std::uint64_t timeout_ns = kRequestTimeoutNs);
  void write(std::int32_t index, Buffer8 value);
  /// `latch_wait` on the batch's latch.
  void wait();

 private:
  /// Counts the latch up and runs `request(context)`; a request that throws
  /// was never issued and counts it down again.
  template <class Request>
  void issue(Request request);

  kivohandcpp::protocol::Handler& handler_;
  Latch latch_;
  bool issued_ = false;
};

/// Register index of joint `k` (grid order) at `offset`.
std::int32_t joint_register(const Hand& hand, std::size_t k, std::int32_t offset);
/// Reads joint +12 of all 20 joints and waits.
void request_joint_positions(Hand& hand, std::uint64_t timeout_ns);
/// Reads joint `offset` of all 20 joints and waits.
void request_joint_item(Hand& hand, std::int32_t offset);

/// Joint enable flags (joint +11) as taken from the handler's store.
using EnableFlags = std::array<std::uint8_t, 20>;
void enable_disabled_joints(Hand& hand, EnableFlags& saved);
void restore_disabled_joints(Hand& hand, const EnableFlags& saved);
void disable_enabled_joints(Hand& hand, EnableFlags& saved);
void restore_enabled_joints(Hand& hand, const EnableFlags& saved);
/// Writes for the attach and detach sequences; the caller waits.
void write_hand_register_17(Batch& batch, std::uint16_t value);
void write_hand_register_15(Batch& batch, std::uint8_t value);
void write_joint_mode(Hand& hand, Batch& batch, std::uint16_t value);

std::string firmware_version_text(const kivohandcpp::data::FirmwareVersionData& version);

// Hand functions.
std::unique_ptr<HandHandle> hand_open(std::string_view serial);
std::unique_ptr<UsbDeviceInfoVec> hand_list();
void hand_read_joint_state(HandHandle& hand, JointArray& out);
float hand_read_input_voltage(HandHandle& hand);
float hand_read_temperature(HandHandle& hand);
std::uint8_t hand_read_handedness(HandHandle& hand);
std::uint32_t hand_read_firmware_version(HandHandle& hand);
std::string hand_read_product_sn(HandHandle& hand);
void hand_set_enabled(HandHandle& hand, bool enabled);
void hand_clear_faults(HandHandle& hand);
void hand_set_effort_limits(HandHandle& hand, double limit);
void hand_read_effort_limits(HandHandle& hand, std::array<double, 20>& out);
void hand_read_diagnostics(HandHandle& hand, std::array<float, 20>& bus_voltage,
                           std::array<float, 20>& temperature,
                           std::array<std::uint32_t, 20>& error_code);
void hand_read_soft_limits(HandHandle& hand, std::array<double, 20>& upper,
                           std::array<double, 20>& lower);

// Realtime controller functions.
void hand_set_joint_target_position(HandHandle& hand, const JointArray& targets);
std::unique_ptr<ControllerHandle> hand_create_controller(HandHandle& hand, bool upstream,
                                                         double cutoff_hz);
void controller_set_target(ControllerHandle& controller, const JointArray& targets);
void controller_get_position(ControllerHandle& controller, JointArray& out);
void controller_get_effort(ControllerHandle& controller, JointArray& out);

// Glove functions.
std::unique_ptr<GloveHandle> glove_open(std::string_view serial);
std::unique_ptr<TactileInfoVec> glove_list();
void glove_start_streaming(GloveHandle& glove, std::uint64_t context);
void glove_stop_streaming(GloveHandle& glove);
void glove_get_device_info(GloveHandle& glove, std::string& serial,
                           std::span<std::uint8_t> hw_revision, std::span<std::uint8_t> fw_version);
std::uint8_t glove_get_handedness(GloveHandle& glove);
void glove_get_diagnostics(GloveHandle& glove, std::uint32_t& uptime_ms,
                           std::uint64_t& frame_count, std::uint32_t& crc_err_count,
                           std::uint32_t& dropout_count, std::uint32_t& usb_reset_count);

}  // namespace kivo_hand_native
