#include "python/hand_error.hpp"

#include <fmt/format.h>
#include <pybind11/pybind11.h>

namespace kivo::python {

std::string HandError::message() const {
  struct Text {
    std::string operator()(const JointTimeout& e) const {
      return fmt::format("joint timeout: {}", e.joint);
    }
    std::string operator()(const JointOffline& e) const {
      return fmt::format("joint offline: {}", e.joint);
    }
    std::string operator()(const CalibrationFailed& e) const {
      return fmt::format("calibration failed: {} (result: {})", e.detail, e.result);
    }
    std::string operator()(const JointFault& e) const {
      return fmt::format("joint fault: {}, code={}", e.joint, e.code);
    }
    std::string operator()(const InvalidControlMode& e) const {
      return fmt::format("invalid control mode: {}", e.mode);
    }
    std::string operator()(const NoHandedness& e) const {
      return fmt::format(
          "device reports no left/right side (handedness={}; 0=generic, 1=left, 2=right)",
          e.handedness);
    }
    std::string operator()(const TactileStatusTimeout&) const {
      return "tactile status query timed out (state stayed Pending)";
    }
    std::string operator()(const TactileStatusInvalid&) const {
      return "tactile status returned invalid data";
    }
    std::string operator()(const PartialFailure& e) const {
      return fmt::format("partial failure: {} of {} operations failed", e.failed, e.total);
    }
    std::string operator()(const SdkHandError& e) const { return e.message(); }
  };
  return std::visit(Text{}, value_);
}

bool HandError::is_invalid_parameter() const {
  const auto* e = std::get_if<SdkHandError>(&value_);
  return e && e->is_invalid_parameter();
}

void throw_hand_error(const HandError& error) {
  auto text = error.message();
  PyErr_SetString(error.is_invalid_parameter() ? PyExc_ValueError : PyExc_RuntimeError,
                  text.c_str());
  throw pybind11::error_already_set();
}

}  // namespace kivo::python
