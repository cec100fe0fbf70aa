#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/schema/records.hpp"
#include "python/util/async_bridge.hpp"
#include "python/values/py_records.hpp"
#include "sdk/device/device_handle.hpp"

/// Converters of the device classes' arguments whose Python forms go beyond
/// a number or a text. Each runs with the interpreter lock held, touches no
/// device and no file, and keeps no reference to the objects it read.
/// A `TypeError` of a named argument is raised as "argument '<name>': <text>"
/// with the failed conversion as its cause.
namespace kivo::python {

namespace py = pybind11;

/// `device`: a `KivoDevice`; the handle is copied (sharing the device).
sdk::Device extract_device_arg(py::handle obj);

/// `input`: an `EmfPoseArray`; a full copy, so later changes to the Python
/// object do not reach the computation.
records::EmfPoseArray extract_input_arg(py::handle obj);

/// `hand_profile`: null and None are absent; any other object is taken.
std::optional<py::object> extract_hand_profile_arg(py::handle obj);

/// The profile text "kivohand" or "kivohand2", from a `KivoHandProfile`
/// member, the text itself or any object whose `value` is one of them.
/// ValueError for anything else; a valid profile issues a DeprecationWarning
/// (stack level 1) and a filter's exception propagates.
std::optional<std::string> parse_hand_profile(const std::optional<py::object>& profile);

/// A duration of whole seconds and nanoseconds (0 to 999,999,999).
struct Timeout {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  bool operator==(const Timeout&) const = default;
};

/// The default of `timeout_s`, in seconds.
inline constexpr double kDefaultTimeoutS = 900.0;

/// `timeout_s` (null: not given, 900 s) through the float conversion; it must
/// be finite and positive, and below 2^64 s, else ValueError "timeout_s must
/// be a finite positive number". Rounds to the nearest nanosecond, ties to even.
Timeout parse_timeout(py::handle obj);

/// The seconds of `parse_timeout` without the Python conversion.
std::optional<Timeout> timeout_from_seconds(double seconds);

/// The `on_feedback` object behind one lock, shared by everyone who calls it.
/// Lock order: the interpreter lock first, then `mutex`; never the other way
/// round. The last owner may be a runtime thread without the interpreter lock.
struct FeedbackHolder {
  explicit FeedbackHolder(py::object obj) : callable(std::move(obj)) {}
  std::mutex mutex;
  DeferredRef callable;
};

/// A holder around `on_feedback`, or null when it is null or None. The object
/// is not checked to be callable.
std::shared_ptr<FeedbackHolder> wrap_on_feedback(py::handle on_feedback);

/// `joints`: null and None are absent; otherwise a sequence (not a `str`) of
/// integers, each through the interpreter's index conversion.
std::optional<std::vector<std::int64_t>> extract_joints_arg(py::handle obj);

/// One byte per joint: 1 where the integer is nonzero.
std::vector<std::uint8_t> joint_mask_bytes(std::span<const std::int64_t> joints);

/// A `MitParam`, or a tuple of exactly two numbers (kp, kd); TypeError
/// "MIT param must be a MitParam or a (kp, kd) tuple" otherwise.
core::schema::MitParam parse_mit_param(py::handle value);

/// `joints`: a sequence (not a `str`) of `JointCommand`, any length.
std::vector<core::schema::JointCommand> joint_command_from_py(py::handle obj);

}  // namespace kivo::python
