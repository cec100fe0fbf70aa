#include "python/retarget/bind_retarget.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <pybind11/numpy.h>

#include "python/util/convert.hpp"
#include "python/util/errors.hpp"
#include "python/util/released_wait.hpp"
#include "python/values/values.hpp"
#include "retargeting/retargeter.hpp"
#include "sdk/error/client_errors.hpp"

namespace kivo::python {
namespace {

namespace rt = retargeting;

// One optimizer behind its lock: solves and resets of one session run one at
// a time. The interpreter lock is never taken while `mutex` is held.
struct RetargetSession {
  explicit RetargetSession(rt::Retargeter opt) : optimizer(std::move(opt)) {}
  std::mutex mutex;
  rt::Retargeter optimizer;
};

[[noreturn]] void raise_retarget(const rt::RetargetError& error) {
  throw_kivo_exception(sdk::from_retargeting(error.message()));
}

constexpr std::size_t kValues = rt::kKeypointValues;

constexpr const char* kForHandDoc =
    "for_hand($cls, hand_model, side)\n--\n\n"
    "Build a session for a hand model using its builtin tuning config.\n\n"
    "Args:\n"
    "    hand_model: `HandModel.KivoHand` or `HandModel.KivoHand2`.\n"
    "    side: `Handedness.Left` or `Handedness.Right`.";
constexpr const char* kStepDoc =
    "step($self, keypoints)\n--\n\n"
    "Retarget one frame.\n\n"
    "Args:\n"
    "    keypoints: array-like of shape `(21, 3)` (or any shape with 63 elements),\n"
    "        row-major x, y, z, in MediaPipe landmark order, in metres (the scale\n"
    "        matters, the frame does not: the session finds the palm's own axes).\n"
    "        A glove's `hand_skeleton` gives them: the `pose.position` of its 21\n"
    "        joints, for a session of the glove's side.\n\n"
    "Returns:\n"
    "    `np.ndarray` of shape `(20,)`, dtype float32: joint angles in firmware order\n"
    "    (radians; thumb first, each finger's joints from the palm outward).";
constexpr const char* kResetDoc =
    "reset($self)\n--\n\nReset warm-start and filter state (e.g. after a tracking gap).";

std::unique_ptr<RetargetSession> for_hand(py::handle hand_model, py::handle side) {
  const auto model = instance_arg<HandModelValue>(hand_model, "hand_model", "HandModel").value;
  const auto hand = instance_arg<HandednessValue>(side, "side", "Handedness").value;
  auto built = run_unlocked([&] {
    return rt::Retargeter::build_builtin(static_cast<rt::HandModel>(model),
                                         static_cast<rt::HandSide>(hand));
  });
  if (!built) raise_retarget(built.error());
  return std::make_unique<RetargetSession>(std::move(*built));
}

// The 63 values of any array-like; the Python objects made on the way are
// gone when it returns.
std::vector<float> keypoint_values(py::handle keypoints) {
  py::module_ np = py::module_::import("numpy");
  py::object flat = np.attr("asarray")(keypoints).attr("reshape")(py::make_tuple(kValues));
  py::object list = flat.attr("tolist")();
  std::vector<float> values;
  values.reserve(kValues);
  for (auto item : py::iter(list)) {
    const double v = PyFloat_AsDouble(item.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    values.push_back(static_cast<float>(v));
  }
  if (values.size() != kValues) {
    throw py::value_error(
        fmt::format("keypoints must have 63 values (21x3), got {}", values.size()));
  }
  return values;
}

py::object step(RetargetSession& session, py::handle keypoints) {
  const std::vector<float> values = keypoint_values(keypoints);
  auto solved = run_unlocked([&] {
    std::lock_guard lock(session.mutex);
    return session.optimizer.step(std::span<const float, kValues>(values.data(), kValues));
  });
  if (!solved) raise_retarget(solved.error());
  // Made through numpy's C interface, no Python code run: a thread switched
  // out in Python code here while the interpreter finalises is ended by a
  // forced unwind, which would drop the objects made so far without the lock.
  py::array_t<float> angles(static_cast<py::ssize_t>(solved->size()));
  std::ranges::copy(*solved, angles.mutable_data());
  return angles;
}

}  // namespace

py::object register_retarget_session(py::module_& scope, const ClassEntry& entry) {
  py::class_<RetargetSession> cls(scope, entry.name, entry.doc, py::is_final());
  // A class method, as Python's own `classmethod` gives it.
  py::cpp_function build(
      [](py::handle, py::handle hand_model, py::handle side) {
        return for_hand(hand_model, side);
      },
      py::name("for_hand"), py::arg("cls"), py::arg("hand_model"), py::arg("side"), kForHandDoc);
  cls.attr("for_hand") = py::reinterpret_steal<py::object>(PyClassMethod_New(build.ptr()));
  cls.def(
      "step", [](RetargetSession& s, py::handle keypoints) { return step(s, keypoints); },
      py::arg("keypoints"), kStepDoc);
  cls.def(
      "reset",
      [](RetargetSession& s) {
        run_unlocked([&] {
          std::lock_guard lock(s.mutex);
          s.optimizer.reset();
        });
      },
      kResetDoc);
  return cls;
}

}  // namespace kivo::python
