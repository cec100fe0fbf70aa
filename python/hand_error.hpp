#pragma once

#include <cstdint>
#include <string>
#include <variant>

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
  struct InvalidJointIndex {
    std::uint64_t index = 0;
  };
  struct InvalidControlMode {
    std::uint8_t mode = 0;
  };
  struct NoHandedness {
    std::uint8_t handedness = 0;
  };
  struct InvalidParameter {
    std::string message;
  };
  struct TactileStatusTimeout {};
  struct TactileStatusInvalid {};
  struct PartialFailure {
    std::uint64_t failed = 0;
    std::uint64_t total = 0;
  };
  struct Sdk {
    sdk::SdkError error;
  };

  using Value = std::variant<JointTimeout, JointOffline, CalibrationFailed, JointFault,
                             InvalidJointIndex, InvalidControlMode, NoHandedness, InvalidParameter,
                             TactileStatusTimeout, TactileStatusInvalid, PartialFailure, Sdk>;

  template <class V>
  HandError(V&& v) : value_(std::forward<V>(v)) {}  // NOLINT: implicit from a variant struct

  const Value& value() const { return value_; }
  bool is_invalid_parameter() const { return std::holds_alternative<InvalidParameter>(value_); }
  std::string message() const;

 private:
  Value value_;
};

/// Raises the error as ValueError (invalid parameter) or RuntimeError.
[[noreturn]] void throw_hand_error(const HandError& error);

}  // namespace kivo::python
