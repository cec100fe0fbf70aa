#pragma once

// What the second hand's binding sources share (bind_hand2.cpp: the class,
// its joints and publisher; bind_hand2_device.cpp: its device-level values).

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/num_text.hpp"
#include "core/payload/codec.hpp"
#include "core/schema/records.hpp"
#include "python/device/device_class.hpp"
#include "python/device/device_resource.hpp"
#include "python/device/ext_args.hpp"
#include "python/device/resources.hpp"
#include "python/hand2/hand2_error.hpp"
#include "python/util/convert.hpp"
#include "python/values/bind_values.hpp"
#include "python/values/typed_values.hpp"
#include "python/values/values.hpp"
#include "sdk/families/hand2/joints.hpp"
#include "sdk/families/hand2/queries.hpp"

namespace kivo::python::hand2_binding {

namespace py = pybind11;
namespace schema = core::schema;
namespace hand2 = sdk::families::hand2;

constexpr std::size_t kJoints = hand2::kJointCount;
constexpr std::size_t kFingers = 5;

// --- The hand wrapper and its errors ------------------------------------------

/// A fresh hand wrapper: the device handle and the 20 joint records.
struct Hand2Wrapper {
  explicit Hand2Wrapper(sdk::Device d) : device(std::move(d)) {}
  sdk::Device device;
  hand2::KivoHand2 hand;

  sdk::device::TypedTarget target() const {
    return {device.sn(), *device.client(), *device.param_store()};
  }
};

[[noreturn]] inline void raise_invalid(std::string message) {
  throw_hand_error(HandError(HandError::InvalidParameter{std::move(message)}));
}

inline void check(sdk::SdkResult<void> r) {
  if (!r) throw_hand_error(HandError(std::move(r.error())));
}

template <class T>
T value_of(sdk::SdkResult<T> r) {
  if (!r) throw_hand_error(HandError(std::move(r.error())));
  return std::move(*r);
}

inline const hand2::Hand2Joint& joint_record(const Hand2Wrapper& w, std::size_t index) {
  auto joint = hand2::hand_joint_record(w.hand, index);
  if (!joint) throw_hand_error(HandError(std::move(joint.error())));
  return **joint;
}

/// The deserialization error of a batch GET whose record does not hold 20 entries.
[[noreturn]] inline void raise_entry_count(std::string_view path, std::size_t got) {
  throw_hand_error(HandError(sdk::SdkError(sdk::SdkError::Deserialization{
      fmt::format("GET {}: expected {} entries, got {}", path, kJoints, got)})));
}

[[noreturn]] inline void raise_value_error(const std::string& text) {
  PyErr_SetString(PyExc_ValueError, text.c_str());
  throw py::error_already_set();
}

inline std::string_view finger_name(std::size_t finger) {
  return hand2::finger_name(static_cast<hand2::Finger>(finger));
}

/// Finite and not below zero (-0.0 passes).
inline bool effort_ok(float v) { return std::isfinite(v) && !(v < 0.0F); }

/// The device-level effort limit and MIT parameters: one value for every
/// joint or a list of 20; the list of 20 back (None for a joint without).
void set_device_effort(const Hand2Wrapper& w, py::handle value);
py::object get_device_effort(const Hand2Wrapper& w);
void set_device_mit(const Hand2Wrapper& w, py::handle value);
py::object get_device_mit(const Hand2Wrapper& w);
/// The joints online now, by the communication diagnostics.
std::uint64_t online_joints(const Hand2Wrapper& w);
/// "left" or "right".
std::string hand2_handedness(const Hand2Wrapper& w);
/// A finger's tactile model and state (by name), its fingertip info (by index).
py::object tactile_status(const sdk::Device& device, py::handle finger_arg);
py::object fingertip_info(const sdk::Device& device, py::handle finger_arg);
/// The firmware error table's row for `code`, as a dict; None for an unknown code.
py::object describe_error(py::handle code_arg);

}  // namespace kivo::python::hand2_binding
