#pragma once

#include <pybind11/pybind11.h>

#include "python/manager/manager_methods.hpp"
#include "sdk/user/registry.hpp"

/// The `SdkManager` methods of SDK users: list, create, update, delete,
/// switch, and the tactile paths of a user and device.
namespace kivo::python {

namespace py = pybind11;

/// A user record as a new dict, keys in the record's order.
py::dict user_info_to_dict(const sdk::UserInfo& user);

void bind_user_methods(py::class_<SdkManagerHandle>& cls);

}  // namespace kivo::python
