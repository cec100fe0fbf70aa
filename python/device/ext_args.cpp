/*
 * Converts Python arguments into plain C++ values, so that later work needs no Python objects,
 * apart from the feedback callable, which stays wrapped in a holder. Sequence arguments pass a
 * type check first and are then iterated with a converter for each element. Failures leave as C++
 * exceptions that carry a Python error.
 */
#include "python/device/ext_args.hpp"

#include <cmath>

#include <fmt/core.h>

#include "base/text.hpp"
#include "python/device/bind_device.hpp"
#include "python/util/convert.hpp"

namespace kivo::python {
namespace {

constexpr const char* kProfileChoices =
    "hand_profile must be KivoHandProfile.KIVO_HAND, KivoHandProfile.KIVO_HAND_2, 'kivohand', "
    "'kivohand2', or None";
constexpr const char* kProfileDeprecated =
    "hand_profile is deprecated and ignored: calibration now always produces one hand model per "
    "side using the canonical baseline. Remove this argument.";
constexpr const char* kBadTimeout = "timeout_s must be a finite positive number";
constexpr const char* kBadMit = "MIT param must be a MitParam or a (kp, kd) tuple";
constexpr const char* kStrToVec = "Can't extract `str` to `Vec`";

// `__extension__` keeps pedantic builds quiet about this non-standard type. The timeout arithmetic
// needs it: a 53-bit integer times 10^9 can reach about 83 bits.
__extension__ typedef unsigned __int128 u128;

[[noreturn]] void raise(PyObject* type, const char* text) {
  PyErr_SetString(type, text);
  throw py::error_already_set();
}

std::string utf8_of(py::handle text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  return std::string(data, static_cast<std::size_t>(size));
}

// A sequence argument as Python's sequence extraction sees it: a `str` and
// objects without the sequence protocol are refused.
void require_sequence(py::handle obj, std::string_view name) {
  // A `str` satisfies the sequence protocol, so it must be refused before the general check.
  if (PyUnicode_Check(obj.ptr())) throw_argument_error(name, kStrToVec);
  if (!PySequence_Check(obj.ptr())) throw_argument_error(name, cast_error_text(obj, "Sequence"));
}

// Calls `each` with every element of `obj` in iteration order; a failing
// iteration is the argument error of `name`.
template <class F>
void for_each_item(py::handle obj, std::string_view name, F&& each) {
  PyObject* it = PyObject_GetIter(obj.ptr());
  if (it == nullptr) rethrow_argument_error(name);
  // Taking ownership here releases the iterator even when `each` throws.
  auto iter = py::reinterpret_steal<py::object>(it);
  while (PyObject* raw = PyIter_Next(iter.ptr())) each(py::reinterpret_steal<py::object>(raw));
  // `PyIter_Next` returns null both at the end and on an error; only the error indicator tells
  // them apart.
  if (PyErr_Occurred()) rethrow_argument_error(name);
}

}  // namespace

sdk::Device extract_device_arg(py::handle obj) {
  return instance_arg<KivoDeviceHandle>(obj, "device", "KivoDevice").device;
}

records::EmfPoseArray extract_input_arg(py::handle obj) {
  return instance_arg<records::EmfPoseArray>(obj, "input", "EmfPoseArray");
}

std::optional<py::object> extract_hand_profile_arg(py::handle obj) {
  if (!obj || obj.is_none()) return std::nullopt;
  return py::reinterpret_borrow<py::object>(obj);
}

std::optional<std::string> parse_hand_profile(const std::optional<py::object>& profile) {
  if (!profile) return std::nullopt;
  std::string text;
  // The attribute is tried before the text itself; a plain `str` has no `value` and takes the else
  // branch.
  PyObject* value = PyObject_GetAttrString(profile->ptr(), "value");
  if (value != nullptr) {
    auto attr = py::reinterpret_steal<py::object>(value);
    if (!PyUnicode_Check(attr.ptr())) raise(PyExc_TypeError, cast_error_text(attr, "str").c_str());
    text = utf8_of(attr);
  } else {
    // The failed lookup leaves an error set, which must be gone before more Python calls are made.
    PyErr_Clear();
    if (!PyUnicode_Check(profile->ptr())) raise(PyExc_ValueError, kProfileChoices);
    text = utf8_of(*profile);
  }
  if (text != "kivohand" && text != "kivohand2") {
    auto message = fmt::format("{}; got {}", kProfileChoices, base::debug_quote(text));
    raise(PyExc_ValueError, message.c_str());
  }
  // Reached only by a valid profile, so a bad one raises its ValueError without a warning. A
  // nonzero result means a filter turned the warning into an exception.
  if (PyErr_WarnEx(PyExc_DeprecationWarning, kProfileDeprecated, 1) != 0) {
    throw py::error_already_set();
  }
  return text;
}

std::optional<Timeout> timeout_from_seconds(double seconds) {
  constexpr double kTwoTo64 = 18446744073709551616.0;
  // The upper bound keeps the cast to `uint64_t` defined; NaN and infinities stop here too.
  if (!std::isfinite(seconds) || seconds <= 0.0 || seconds >= kTwoTo64) return std::nullopt;
  const double whole = std::floor(seconds);
  Timeout out{static_cast<std::uint64_t>(whole), 0};
  // The fraction is exact (m / 2^k); its nanoseconds are rounded in integers
  // so that a tie is a tie.
  const double frac = seconds - whole;
  if (frac == 0.0) return out;
  int exp = 0;
  const double mantissa = std::frexp(frac, &exp);
  // `frac` equals m / 2^k with m a 53-bit integer. For 0.5, `frexp` gives mantissa 0.5 and
  // exponent 0, so k is 53 and m is 2^52. As `frac` is below 1, k is at least 53.
  const int k = 53 - exp;
  // This also keeps the shifts below the 128-bit width.
  if (k > 120) return out;  // far below half a nanosecond
  const u128 m = static_cast<u128>(std::ldexp(mantissa, 53));
  const u128 scaled = m * 1'000'000'000u;
  u128 q = scaled >> k;
  const u128 rest = scaled & ((u128{1} << k) - 1);
  const u128 half = u128{1} << (k - 1);
  // A tie goes to the even neighbour: 1/1024 s is 976562.5 ns and stays 976562, while 3/1024 s is
  // 2929687.5 ns and becomes 2929688.
  if (rest > half || (rest == half && (q & 1) != 0)) ++q;
  // Rounding can reach a full second: 0.9999999999 becomes 1 s and 0 ns, keeping `nanos` below
  // 10^9. `secs` cannot overflow, since a double with a fraction is below 2^53.
  if (q == 1'000'000'000u) {
    ++out.secs;
  } else {
    out.nanos = static_cast<std::uint32_t>(q);
  }
  return out;
}

Timeout parse_timeout(py::handle obj) {
  double seconds = kDefaultTimeoutS;
  if (obj && !obj.is_none()) seconds = float_arg(obj, "timeout_s");
  auto out = timeout_from_seconds(seconds);
  if (!out) raise(PyExc_ValueError, kBadTimeout);
  return *out;
}

std::shared_ptr<FeedbackHolder> wrap_on_feedback(py::handle on_feedback) {
  if (!on_feedback || on_feedback.is_none()) return nullptr;
  return std::make_shared<FeedbackHolder>(py::reinterpret_borrow<py::object>(on_feedback));
}

std::optional<std::vector<std::int64_t>> extract_joints_arg(py::handle obj) {
  if (!obj || obj.is_none()) return std::nullopt;
  require_sequence(obj, "joints");
  std::vector<std::int64_t> out;
  // The length only sizes the reservation, so an object that cannot report one is still iterated.
  const Py_ssize_t hint = PySequence_Size(obj.ptr());
  if (hint < 0) {
    PyErr_Clear();
  } else {
    out.reserve(static_cast<std::size_t>(hint));
  }
  for_each_item(obj, "joints", [&](py::object item) {
    // The index conversion refuses floats such as 1.0 but accepts `True` as 1.
    PyObject* index = PyNumber_Index(item.ptr());
    if (index == nullptr) rethrow_argument_error("joints");
    auto owned = py::reinterpret_steal<py::object>(index);
    const long long v = PyLong_AsLongLong(owned.ptr());
    // -1 is also a legitimate value, so the error indicator decides. An integer outside 64 bits
    // fails here.
    if (v == -1 && PyErr_Occurred()) rethrow_argument_error("joints");
    out.push_back(v);
  });
  return out;
}

std::vector<std::uint8_t> joint_mask_bytes(std::span<const std::int64_t> joints) {
  std::vector<std::uint8_t> mask;
  mask.reserve(joints.size());
  // Position is kept and sign ignored: {2, 0, -1} gives {1, 0, 1}.
  for (auto j : joints) mask.push_back(j != 0 ? 1 : 0);
  return mask;
}

core::schema::MitParam parse_mit_param(py::handle value) {
  if (py::isinstance<records::MitParam>(value)) {
    const auto& p = value.cast<const records::MitParam&>();
    return {p.kp, p.kd};
  }
  if (PyTuple_Check(value.ptr()) && PyTuple_GET_SIZE(value.ptr()) == 2) {
    const double kp = PyFloat_AsDouble(PyTuple_GET_ITEM(value.ptr(), 0));
    // -1.0 doubles as the failure result, so a real gain of -1.0 passes only because no error is
    // set.
    if (!(kp == -1.0 && PyErr_Occurred())) {
      const double kd = PyFloat_AsDouble(PyTuple_GET_ITEM(value.ptr(), 1));
      if (!(kd == -1.0 && PyErr_Occurred())) {
        return {static_cast<float>(kp), static_cast<float>(kd)};
      }
    }
    // Drops the conversion's own error so that the general TypeError below replaces it.
    PyErr_Clear();
  }
  raise(PyExc_TypeError, kBadMit);
}

std::vector<core::schema::JointCommand> joint_command_from_py(py::handle obj) {
  require_sequence(obj, "joints");
  std::vector<core::schema::JointCommand> out;
  for_each_item(obj, "joints", [&](py::object item) {
    // One wrong element throws and abandons the whole list; an empty sequence gives an empty
    // vector.
    const auto& c = instance_arg<records::JointCommand>(item, "joints", "JointCommand");
    out.push_back({c.position, c.velocity, c.effort});
  });
  return out;
}

}  // namespace kivo::python
