#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "native/bridge.hpp"

namespace kivo::native {

/// Wire status of the tactile glove.
enum class TactileWireStatus : std::uint8_t {
  Ok = 0,
  BadLength = 1,
  BadCrc = 2,
  UnknownCmd = 3,
  BadPayload = 4,
};
/// The status's name ("BadCrc").
std::string_view status_name(TactileWireStatus status);

/// Error of the native bridge and its sessions.
class NativeError {
 public:
  using IsDisplayError = void;

  /// In declaration order.
  enum class Kind : std::uint8_t {
    UsbNotFound,
    UsbBusy,
    SessionClosed,
    ControllerAlive,
    UsbIo,
    Timeout,
    InitFailed,
    FirmwareTooOld,
    FeatureUnsupported,
    InvalidArg,
    TactileConnectionLost,
    TactileFrameTimeout,
    TactileBadStatus,
    TactileMultipleDevices,
    TactileBootloaderInvalidMagic,
    Internal,
  };

  static NativeError usb_not_found(std::uint16_t vid, std::uint16_t pid,
                                   std::optional<std::string> sn);
  static NativeError usb_busy() { return NativeError(Kind::UsbBusy); }
  /// `UsbBusy` for a hand that this process itself holds open.
  static NativeError usb_busy_here() {
    NativeError e(Kind::UsbBusy);
    e.held_here_ = true;
    return e;
  }
  static NativeError session_closed() { return NativeError(Kind::SessionClosed); }
  static NativeError controller_alive() { return NativeError(Kind::ControllerAlive); }
  static NativeError usb_io(std::string message) {
    return with_text(Kind::UsbIo, std::move(message));
  }
  static NativeError timeout(std::uint32_t millis);
  static NativeError init_failed(std::string message) {
    return with_text(Kind::InitFailed, std::move(message));
  }
  static NativeError firmware_too_old(std::string current, std::string required);
  static NativeError feature_unsupported(std::string message) {
    return with_text(Kind::FeatureUnsupported, std::move(message));
  }
  static NativeError invalid_arg(std::string message) {
    return with_text(Kind::InvalidArg, std::move(message));
  }
  static NativeError tactile_connection_lost() { return NativeError(Kind::TactileConnectionLost); }
  static NativeError tactile_frame_timeout() { return NativeError(Kind::TactileFrameTimeout); }
  static NativeError tactile_bad_status(TactileWireStatus status);
  static NativeError tactile_multiple_devices(std::vector<std::string> serials);
  static NativeError tactile_bootloader_invalid_magic() {
    return NativeError(Kind::TactileBootloaderInvalidMagic);
  }
  static NativeError internal(std::string message) {
    return with_text(Kind::Internal, std::move(message));
  }

  Kind kind() const { return kind_; }
  /// `UsbNotFound`.
  std::uint16_t vid() const { return vid_; }
  std::uint16_t pid() const { return pid_; }
  const std::optional<std::string>& sn() const { return sn_; }
  /// The message of `UsbIo`, `InitFailed`, `FeatureUnsupported`, `InvalidArg`,
  /// `Internal`; `current` of `FirmwareTooOld`.
  const std::string& text() const { return text_; }
  /// `required` of `FirmwareTooOld`.
  const std::string& required() const { return required_; }
  /// `Timeout`.
  std::uint32_t millis() const { return millis_; }
  /// `TactileBadStatus`.
  TactileWireStatus status() const { return status_; }
  /// `TactileMultipleDevices`.
  const std::vector<std::string>& serials() const { return serials_; }

  /// The display text.
  std::string message() const;

  friend bool operator==(const NativeError&, const NativeError&) = default;

 private:
  explicit NativeError(Kind kind) : kind_(kind) {}
  static NativeError with_text(Kind kind, std::string text) {
    NativeError e(kind);
    e.text_ = std::move(text);
    return e;
  }

  Kind kind_;
  std::uint16_t vid_ = 0;
  std::uint16_t pid_ = 0;
  std::optional<std::string> sn_;
  std::string text_;
  std::string required_;
  std::uint32_t millis_ = 0;
  TactileWireStatus status_ = TactileWireStatus::Ok;
  std::vector<std::string> serials_;
  bool held_here_ = false;
};

template <class T>
using Result = std::expected<T, NativeError>;

/// The error that the error text of a failed bridged call denotes. Never fails:
/// an unknown word becomes `Internal` with the whole text.
[[nodiscard]] NativeError parse_native_error(std::string text);

/// Success, or the parsed error of a bridged call that returns no value.
[[nodiscard]] Result<void> check_bridge_result(kivo_hand_native::BridgeOutcome outcome);

}  // namespace kivo::native
