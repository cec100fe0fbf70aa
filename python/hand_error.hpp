#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

#include "sdk/devices/hand2/joints.hpp"
#include "sdk/error/sdk_error.hpp"

/// Errors of the second hand's methods, joint handles and device-level
/// resources. Invalid parameters reach Python as ValueError, everything else
/// (a wrapped SDK error included) as RuntimeError.
namespace kivo::python {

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
  struct InvalidControlMode {
    std::uint8_t mode = 0;
  };
  struct NoHandedness {
    std::uint8_t handedness = 0;
  };
  struct TactileStatusTimeout {};
  struct TactileStatusInvalid {};
  struct PartialFailure {
    std::uint64_t failed = 0;
    std::uint64_t total = 0;
  };
  // The variants the SDK's own hand error carries (a wrapped SDK error, a
  // joint index, an invalid parameter) are taken over with their texts.
  using SdkHandError = sdk::hand2::HandError;
  using InvalidJointIndex = SdkHandError::InvalidJointIndex;
  using InvalidParameter = SdkHandError::InvalidParameter;

  using Value = std::variant<JointTimeout, JointOffline, CalibrationFailed, JointFault,
                             InvalidControlMode, NoHandedness, TactileStatusTimeout,
                             TactileStatusInvalid, PartialFailure, SdkHandError>;

  /// From one of the variant structs above.
  template <class V, class = std::enable_if_t<std::is_constructible_v<Value, V&&>>>
  HandError(V&& v) : value_(std::forward<V>(v)) {}  // NOLINT: implicit from a variant struct
  HandError(sdk::SdkError e) : value_(SdkHandError(std::move(e))) {}     // NOLINT: implicit wrap
  HandError(InvalidJointIndex e) : value_(SdkHandError(e)) {}            // NOLINT: implicit wrap
  HandError(InvalidParameter e) : value_(SdkHandError(std::move(e))) {}  // NOLINT: implicit wrap

  const Value& value() const { return value_; }
  bool is_invalid_parameter() const;
  std::string message() const;

 private:
  Value value_;
};

/// Raises the error as ValueError (invalid parameter) or RuntimeError.
[[noreturn]] void throw_hand_error(const HandError& error);

}  // namespace kivo::python
