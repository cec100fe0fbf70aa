#pragma once

#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

#include "core/payload/param_value.hpp"
#include "python/util/json_value.hpp"

/// Untyped values between Python and the SDK: JSON values of JSON-format
/// resources and streams, and the parameter values of the SDK parameter store.
/// All of them run with the interpreter lock held and call no Python-level
/// method of the values they read.
namespace kivo::python {

namespace py = pybind11;

/// JSON text to Python; KivoException "JSON parse error: {}" for a text that
/// is not exactly one JSON value.
py::object json_text_to_py(std::string_view text);

/// None, bool, int within i64 (else the nearest float, else None when even
/// that overflows), float, str, list, dict with keys in ascending order.
py::object json_to_py(const JsonValue& value);

/// Python to JSON: None, bool, int (i64, else OverflowError), float (NaN and
/// infinities as null), str, list, dict with str keys. TypeError "Cannot
/// convert {} to JSON value" for anything else; RecursionError for a value
/// nested too deep (a list holding itself).
JsonValue py_to_json_value(py::handle obj);

/// The compact JSON text of `py_to_json_value`.
std::string py_to_json(py::handle obj);

/// Python to a parameter value: bool, int (i64), float, str, list of those.
/// TypeError "Cannot convert {} to TOML value" for anything else.
core::payload::ParamValue py_to_param_value(py::handle obj);

/// A parameter value to Python; date and time values give None.
py::object param_value_to_py(const core::payload::ParamValue& node);

}  // namespace kivo::python
