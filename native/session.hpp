#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/locked.hpp"
#include "native/bridge.hpp"
#include "native/controller.hpp"
#include "native/error.hpp"
#include "native/intake.hpp"

namespace kivo::native {

class HandSession;
class GloveSession;
/// A session shared by its holders, behind one lock that every operation
/// holds across its one bridged call. The session ends with its last holder.
using SharedHandSession = std::shared_ptr<base::Locked<HandSession>>;
using SharedGloveSession = std::shared_ptr<base::Locked<GloveSession>>;

/// One first hand found on USB.
struct UsbDeviceInfo {
  std::string serial;  ///< USB serial-number string, empty when unreadable
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint8_t bus_number = 0;
  std::uint8_t device_address = 0;
  friend bool operator==(const UsbDeviceInfo&, const UsbDeviceInfo&) = default;
};

/// The first hands on USB, in bus order.
[[nodiscard]] Result<std::vector<UsbDeviceInfo>> list_devices();
/// The serial numbers of the tactile gloves on USB, in bus order.
[[nodiscard]] Result<std::vector<std::string>> list_gloves();

struct HandDiagnostics {
  std::array<float, 20> bus_voltage{};
  std::array<float, 20> temperature{};
  std::array<std::uint32_t, 20> error_code{};
};
struct SoftLimits {
  std::array<double, 20> upper{};  ///< radians
  std::array<double, 20> lower{};
};

/// An opened first hand. Operations run under the holder's lock (`lock()` of
/// the shared session); each makes one bridged call, or none on a closed
/// session (`SessionClosed`). Per-joint arrays are in grid order.
class HandSession {
 public:
  /// Opens a first hand: empty `serial` opens any. A hand that this process
  /// holds open already is refused as busy naming this process.
  [[nodiscard]] static Result<SharedHandSession> open(std::string_view serial);

  /// `serial` is what the hand was opened with.
  HandSession(kivo_hand_native::HandHandlePtr handle, std::string serial = {});
  /// Releases the controller slot first, then the hand: a controller whose
  /// last reference was the slot detaches while its hand is still open.
  ~HandSession();
  HandSession(const HandSession&) = delete;
  HandSession& operator=(const HandSession&) = delete;

  bool is_open() const { return handle_ != nullptr; }
  /// The device handle for one bridged call.
  [[nodiscard]] Result<kivo_hand_native::HandHandle*> hand_handle_mut();

  /// 0 right hand, 1 left hand.
  [[nodiscard]] Result<std::uint8_t> read_handedness();
  /// Empty when the hand holds none.
  [[nodiscard]] Result<std::string> read_product_sn();
  [[nodiscard]] Result<float> read_input_voltage();
  [[nodiscard]] Result<float> read_temperature();
  [[nodiscard]] Result<std::uint32_t> read_firmware_version();
  [[nodiscard]] Result<JointGrid> read_joint_state();
  [[nodiscard]] Result<std::array<double, 20>> read_effort_limits();
  [[nodiscard]] Result<HandDiagnostics> read_diagnostics();
  [[nodiscard]] Result<SoftLimits> read_soft_limits();
  [[nodiscard]] Result<void> set_enabled(bool enabled);
  [[nodiscard]] Result<void> clear_faults();
  /// One limit in amperes for all joints.
  [[nodiscard]] Result<void> set_effort_limits(double limit);
  /// Creates and attaches a realtime controller; `cutoff_hz` must pass
  /// `check_cutoff_hz`. Release the handle before this session closes.
  [[nodiscard]] Result<kivo_hand_native::ControllerHandlePtr> create_controller(bool upstream,
                                                                                double cutoff_hz);

  /// Holds `controller` in the slot, releasing what it held.
  void attach_controller(std::shared_ptr<JointTargetSink> controller);
  /// Empties the slot; always succeeds.
  void release_controller();
  /// Through the attached controller (its filter), else a direct bridged
  /// write. Non-finite targets are refused before anything is sent.
  [[nodiscard]] Result<void> set_target_position(const JointGrid& targets);

  /// Closes the hand, releasing its USB claim; a controller in the slot that
  /// is held elsewhere too is detached first (its later calls fail with
  /// `SessionClosed`). Closing twice succeeds.
  [[nodiscard]] Result<void> close();

 private:
  /// Releases the hand and forgets that this process holds it.
  void release_hand();

  kivo_hand_native::HandHandlePtr handle_;
  std::string serial_;  ///< as opened ("" for any hand)
  std::mutex slot_mutex_;
  std::shared_ptr<JointTargetSink> slot_;
};

struct GloveDeviceInfo {
  std::string serial;
  std::array<std::uint8_t, 4> hw_revision{};
  std::array<std::uint8_t, 4> fw_version{};
};
struct GloveDiagnostics {
  std::uint32_t uptime_ms = 0;
  std::uint64_t frame_count = 0;
  std::uint32_t crc_err_count = 0;
  std::uint32_t dropout_count = 0;
  std::uint32_t usb_reset_count = 0;
};

/// An opened tactile glove with its frame intake. Operations run under the
/// holder's lock, as for `HandSession`.
class GloveSession {
 public:
  /// Opens a glove: empty `serial` opens any.
  [[nodiscard]] static Result<SharedGloveSession> open(std::string_view serial);

  explicit GloveSession(kivo_hand_native::GloveHandlePtr handle);
  /// Stops streaming (errors ignored), then releases the glove, then the intake.
  ~GloveSession();
  GloveSession(const GloveSession&) = delete;
  GloveSession& operator=(const GloveSession&) = delete;

  bool is_open() const { return handle_ != nullptr; }
  bool streaming() const { return streaming_; }
  /// The queue the library's streaming thread fills; shared with the drain.
  const std::shared_ptr<TactileIntake>& intake() const { return intake_; }
  /// The device handle for one bridged call; `SessionClosed` when closed.
  [[nodiscard]] Result<kivo_hand_native::GloveHandle*> glove_handle_mut();

  [[nodiscard]] Result<GloveDeviceInfo> read_device_info();
  /// 0 left, 1 right.
  [[nodiscard]] Result<std::uint8_t> read_handedness();
  [[nodiscard]] Result<GloveDiagnostics> read_diagnostics();

  /// Starts frames into the intake; nothing to do while streaming.
  [[nodiscard]] Result<void> start_streaming();
  /// Stops frames; nothing to do unless streaming. A failed stop leaves
  /// streaming set, so a later stop tries again.
  [[nodiscard]] Result<void> stop_streaming();
  /// Stops streaming, then closes the glove. A failed stop fails the close and
  /// leaves the glove open. Closing twice succeeds.
  [[nodiscard]] Result<void> close();

 private:
  kivo_hand_native::GloveHandlePtr handle_;
  std::shared_ptr<TactileIntake> intake_;
  bool streaming_ = false;
};

}  // namespace kivo::native
