#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <variant>

#include "sdk/error/sdk_error.hpp"

namespace kivo::sdk::families::hand2 {

/// Error of the second hand's operations, joint handles and device-level
/// resources: a wrapped SDK error or one of the hand's own failures. Only
/// `InvalidParameter` is a caller's mistake (Python raises it as ValueError).
class HandError {
 public:
  using IsDisplayError = void;

  struct JointTimeout {
    std::string joint;
  };
  struct JointOffline {
    std::string joint;
  };
  struct CalibrationFailed {
    std::string detail;
    std::string result;
  };
  struct JointFault {
    std::string joint;
    std::uint8_t code = 0;
  };
  struct InvalidJointIndex {
    std::size_t index = 0;
  };
  struct InvalidControlMode {
    std::uint8_t mode = 0;
  };
  /// The device's handedness byte is neither left (1) nor right (2).
  struct NoHandedness {
    std::uint8_t handedness = 0;
  };
  struct InvalidParameter {
    std::string message;
  };
  /// The tactile state stayed "pending" through every poll.
  struct TactileStatusTimeout {};
  /// A tactile state or model byte outside its values.
  struct TactileStatusInvalid {};
  struct PartialFailure {
    std::uint64_t failed = 0;
    std::uint64_t total = 0;
  };

  using Value = std::variant<SdkError, JointTimeout, JointOffline, CalibrationFailed, JointFault,
                             InvalidJointIndex, InvalidControlMode, NoHandedness, InvalidParameter,
                             TactileStatusTimeout, TactileStatusInvalid, PartialFailure>;

  /// From an SDK error or one of the variant structs above.
  template <class V, class = std::enable_if_t<std::is_constructible_v<Value, V&&>>>
  HandError(V&& v) : value_(std::forward<V>(v)) {}  // NOLINT: implicit from a variant

  const Value& value() const { return value_; }
  const SdkError* sdk() const { return std::get_if<SdkError>(&value_); }
  /// The one variant Python raises as ValueError.
  bool is_invalid_parameter() const { return std::holds_alternative<InvalidParameter>(value_); }
  std::string message() const;

 private:
  Value value_;
};

/// One entry of the firmware's error catalogue. A code reads 0xSCNN: S the
/// severity, C the clear policy.
struct FirmwareErrorRow {
  std::uint16_t code;
  const char* name;
  const char* severity;
  const char* clear_policy;
  bool is_test;
  const char* desc;
  const char* cause;
  const char* resolution;
};

/// The firmware error catalogue, by code.
std::span<const FirmwareErrorRow> firmware_error_catalogue();
/// The catalogue's entry of `code`; null for a code it does not hold.
const FirmwareErrorRow* describe_firmware_error(std::uint16_t code);

}  // namespace kivo::sdk::families::hand2
