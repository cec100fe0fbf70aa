#pragma once

#include "python/util/class_entry.hpp"

/// `RetargetSession`: MediaPipe hand keypoints to robot joint angles, frame by frame.
namespace kivo::python {

py::object register_retarget_session(py::module_& scope, const ClassEntry& entry);

}  // namespace kivo::python
