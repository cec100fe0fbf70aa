// The second hand's device-level values: effort limit and MIT parameters
// for every joint at once, online joints, handedness, tactile status and
// fingertip info, the firmware error table.
#include "python/hand2/bind_hand2_shared.hpp"
#include "python/util/released_wait.hpp"

namespace kivo::python::hand2_binding {
namespace {

/// A number through the float protocol, narrowed to f32; none when it is no number.
std::optional<float> f32_of(py::handle obj) {
  const double d = PyFloat_AsDouble(obj.ptr());
  // -1.0 is also a legitimate result, so only a pending Python exception marks a failed
  // conversion. Whatever exception it was is dropped here, and callers see just none.
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  // The range check in `set_device_effort` therefore sees the narrowed value, not the original
  // double.
  return typed_detail::round_to_f32(d);
}

constexpr const char* kEffortType =
    "effort_limit.set expects a float (all joints) or a list[float] of 20 (per-joint)";

// Tries the value as a sequence of numbers first, then as one number for every joint. The length
// is left to the caller, so an empty list comes back as an empty vector and `set_device_effort`
// rejects it with a count of 0.
std::vector<float> effort_values(py::handle value) {
  // A `str` is a sequence to Python too; kept out here, it fails as a number below and gets the
  // `TypeError`.
  if (PySequence_Check(value.ptr()) && !PyUnicode_Check(value.ptr())) {
    const Py_ssize_t n = PySequence_Size(value.ptr());
    if (n >= 0) {
      std::vector<float> out;
      out.reserve(static_cast<std::size_t>(n));
      bool all = true;
      for (Py_ssize_t i = 0; i < n && all; ++i) {
        PyObject* item = PySequence_GetItem(value.ptr(), i);
        if (item == nullptr) {
          PyErr_Clear();
          all = false;
          break;
        }
        // `PySequence_GetItem` returns a new reference, which `owned` releases on every path out
        // of the loop body.
        auto owned = py::reinterpret_steal<py::object>(item);
        auto v = f32_of(owned);
        if (!v) {
          all = false;
        } else {
          out.push_back(*v);
        }
      }
      if (all) return out;
    } else {
      // A failing `__len__` leaves its exception pending. Uncleared, it would make `f32_of` below
      // mistake a valid -1.0 for a failure.
      PyErr_Clear();
    }
  }
  auto one = f32_of(value);
  if (!one) {
    PyErr_SetString(PyExc_TypeError, kEffortType);
    throw py::error_already_set();
  }
  // One number is spread over the hand: 0.5 becomes `kJoints` entries of 0.5.
  return std::vector<float>(kJoints, *one);
}/// `parse_mit_param` that reports a non-bundle as none instead of raising.
std::optional<schema::MitParam> try_mit_param(py::handle item) {
  try {
    return parse_mit_param(item);
  } catch (py::error_already_set& e) {
    // Only a `TypeError` means "not a bundle"; any other exception goes on to the Python caller.
    if (!e.matches(PyExc_TypeError)) throw;
    return std::nullopt;
  }
}

// Reads an iterable of bundles, or else one bundle repeated for every joint. As in
// `effort_values`, the length is checked by the caller.
std::vector<schema::MitParam> mit_values(py::handle value) {
  PyObject* it = PyObject_GetIter(value.ptr());
  if (it != nullptr) {
    auto iter = py::reinterpret_steal<py::object>(it);
    std::vector<schema::MitParam> out;
    bool all = true;
    while (PyObject* raw = PyIter_Next(iter.ptr())) {
      auto item = py::reinterpret_steal<py::object>(raw);
      auto p = try_mit_param(item);
      if (!p) {
        all = false;
        // The value may be iterable and still be a single bundle, so a rejected item leads to the
        // attempt on the whole value below.
        break;
      }
      out.push_back(*p);
    }
    // An exception of the iteration itself is the caller's.
    if (PyErr_Occurred()) throw py::error_already_set();
    if (all) return out;
  } else {
    PyErr_Clear();
  }
  // This parse raises by itself, so a value that fits neither form ends in its exception.
  return std::vector<schema::MitParam>(kJoints, parse_mit_param(value));
}

}  // namespace


void set_device_effort(const Hand2Wrapper& w, py::handle value) {
  const auto values = effort_values(value);
  if (values.size() != kJoints) {
    raise_invalid(
        fmt::format("effort_limit expects {} joints (flat-20), got {}", kJoints, values.size()));
  }
  // All entries are checked before the single write, so one bad joint keeps the whole vector from
  // being sent.
  for (std::size_t i = 0; i < kJoints; ++i) {
    if (!effort_ok(values[i])) {
      raise_invalid(fmt::format("effort_limit[{}] must be a non-negative finite value, got {}", i,
                                base::num::plain(values[i])));
    }
  }
  check(w.device.set<schema::EffortLimitVec>("effort_limit", schema::EffortLimitVec{values}));
}

py::object get_device_effort(const Hand2Wrapper& w) {
  const auto vec = value_of(w.device.get<schema::EffortLimitVec>("effort_limit"));
  if (vec.joints.size() != kJoints) raise_entry_count("effort_limit", vec.joints.size());
  py::list out;
  for (float v : vec.joints) {
    // NaN marks a joint without a usable value and becomes `None`, which keeps list index i on
    // joint i.
    out.append(std::isnan(v) ? py::none() : value_to_py(v));
  }
  return out;
}
void set_device_mit(const Hand2Wrapper& w, py::handle value) {
  auto bundles = mit_values(value);
  if (bundles.size() != kJoints) {
    raise_invalid(
        fmt::format("mit_params expects {} joints (flat-20), got {}", kJoints, bundles.size()));
  }
  // Validation must finish before the bundles are moved into the write below.
  for (const auto& b : bundles) {
    auto ok = hand2::validate_mit_param(b.kp, b.kd);
    if (!ok) throw_hand_error(HandError(std::move(ok.error())));
  }
  check(w.device.set<schema::MitParams>("mit_params", schema::MitParams{std::move(bundles)}));
}

py::object get_device_mit(const Hand2Wrapper& w) {
  const auto params = value_of(w.device.get<schema::MitParams>("mit_params"));
  if (params.joints.size() != kJoints) raise_entry_count("mit_params", params.joints.size());
  py::list out;
  for (const auto& p : params.joints) {
    // One NaN gain is enough to turn the whole joint's entry into `None`.
    out.append(std::isnan(p.kp) || std::isnan(p.kd) ? py::none() : value_to_py(p));
  }
  return out;
}

std::uint64_t online_joints(const Hand2Wrapper& w) {
  auto count = hand2::online_joint_count(w.device);
  if (!count) throw_hand_error(count.error());
  return *count;
}

std::string hand2_handedness(const Hand2Wrapper& w) {
  auto side = hand2::handedness(w.device);
  if (!side) throw_hand_error(side.error());
  return std::string(sdk::handedness_word(*side));
}

// --- Tactile status and fingertip info -----------------------------------------------

py::object tactile_status(const sdk::Device& device, py::handle finger_arg) {
  const std::string text = text_arg(finger_arg, "finger");
  std::string finger = text;
  // Matching ignores ASCII case, while `text` keeps the caller's spelling for the error message.
  // The `unsigned char` parameter matters because `std::tolower` is undefined for negative values,
  // which UTF-8 bytes can give as plain `char`.
  std::ranges::transform(finger, finger.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::optional<hand2::Finger> known;
  for (std::size_t f = 0; f < kFingers; ++f) {
    // The loop index is cast straight to the enum, so the order of `finger_name` must match the
    // values of `hand2::Finger`.
    if (finger == finger_name(f)) known = static_cast<hand2::Finger>(f);
  }
  if (!known) {
    raise_value_error(fmt::format("invalid finger '{}' (thumb|index|middle|ring|pinky)", text));
  }
  auto status =
      run_released([device, finger = *known] { return hand2::tactile_status(device, finger); });
  if (!status) throw_hand_error(status.error());
  return py::cast(*tactile_status_from_bytes(status->model, status->state));
}

py::object fingertip_info(const sdk::Device& device, py::handle finger_arg) {
  // The bound of 255 goes with the narrowing cast: an unbounded 256 would wrap to 0 and select the
  // first finger.
  const auto finger = static_cast<std::uint8_t>(uint_arg(finger_arg, "finger", 255));
  if (finger > 4) raise_value_error(fmt::format("invalid finger {} (0..=4)", finger));
  auto info = hand2::fingertip_info(device, static_cast<hand2::Finger>(finger));
  if (!info) throw_hand_error(info.error());
  return value_to_py(std::move(*info));
}

py::object describe_error(py::handle code_arg) {
  const auto code = static_cast<std::uint16_t>(uint_arg(code_arg, "code", 0xFFFF));
  const auto* row = hand2::describe_firmware_error(code);
  // A code absent from the table is an ordinary answer, `None`, not an exception.
  if (row == nullptr) return py::none();
  py::dict out;
  out["code"] = row->code;
  out["name"] = row->name;
  out["severity"] = row->severity;
  out["clear_policy"] = row->clear_policy;
  out["is_test"] = row->is_test;
  out["desc"] = row->desc;
  out["cause"] = row->cause;
  out["resolution"] = row->resolution;
  return out;
}
}  // namespace kivo::python::hand2_binding
