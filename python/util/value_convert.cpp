#include "python/util/value_convert.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include <fmt/core.h>

#include "python/util/convert.hpp"
#include "python/util/errors.hpp"
#include "sdk/error/sdk_error.hpp"

namespace kivo::python {

namespace {

using core::payload::ParamType;

// Py_EnterRecursiveCall for one level of a walk over Python values, so a
// value that contains itself raises RecursionError instead of running out of
// stack.
class RecursionGuard {
 public:
  explicit RecursionGuard(const char* where) {
    if (Py_EnterRecursiveCall(where) != 0) throw py::error_already_set();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

[[noreturn]] void throw_type_error(const std::string& text) {
  PyErr_SetString(PyExc_TypeError, text.c_str());
  throw py::error_already_set();
}

std::string type_name(py::handle obj) {
  PyObject* name = PyType_GetName(Py_TYPE(obj.ptr()));
  if (name == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(name).cast<std::string>();
}

std::string utf8_of(py::handle obj) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  return std::string(data, static_cast<std::size_t>(size));
}

std::int64_t i64_of(py::handle obj) {
  long long v = PyLong_AsLongLong(obj.ptr());
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

py::object steal(PyObject* obj) {
  if (obj == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(obj);
}

// Whether a decimal text whose double is out of range is too large rather
// than too small: the decimal exponent of its first significant digit decides.
bool decimal_overflows(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  long int_digits = 0;
  long leading_frac_zeros = 0;
  bool seen_nonzero = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (text[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++int_digits;
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (!seen_nonzero && text[i] == '0') ++leading_frac_zeros;
      if (text[i] != '0') seen_nonzero = true;
    }
  }
  long exp10 = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
    for (; i < text.size(); ++i) {
      if (exp10 < 100000) exp10 = exp10 * 10 + (text[i] - '0');
    }
    if (neg) exp10 = -exp10;
  }
  long magnitude = int_digits > 0 ? int_digits - 1 + exp10 : -leading_frac_zeros - 1 + exp10;
  return magnitude >= 0;
}

py::object number_to_py(const std::string& text) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  std::int64_t i = 0;
  auto ri = std::from_chars(first, last, i);
  if (ri.ec == std::errc{} && ri.ptr == last) return steal(PyLong_FromLongLong(i));
  double d = 0;
  auto rd = std::from_chars(first, last, d);
  if (rd.ec == std::errc::result_out_of_range) {
    if (decimal_overflows(text)) return py::none();
    d = text.front() == '-' ? -0.0 : 0.0;
  } else if (rd.ec != std::errc{} || !std::isfinite(d)) {
    return py::none();
  }
  return steal(PyFloat_FromDouble(d));
}

}  // namespace

py::object json_to_py(const JsonValue& value) {
  switch (value.kind) {
    case JsonValue::Kind::Null:
      return py::none();
    case JsonValue::Kind::Bool:
      return py::bool_(value.boolean);
    case JsonValue::Kind::Number:
      return number_to_py(value.text);
    case JsonValue::Kind::String:
      return steal(PyUnicode_DecodeUTF8(value.text.data(),
                                        static_cast<Py_ssize_t>(value.text.size()), nullptr));
    case JsonValue::Kind::Array: {
      auto list = steal(PyList_New(static_cast<Py_ssize_t>(value.items.size())));
      for (std::size_t i = 0; i < value.items.size(); ++i) {
        // PyList_SET_ITEM steals the reference.
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i),
                        json_to_py(value.items[i]).release().ptr());
      }
      return list;
    }
    case JsonValue::Kind::Object: {
      py::dict dict;
      for (const auto& [key, member] : value.members) {
        auto k = steal(
            PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), nullptr));
        if (PyDict_SetItem(dict.ptr(), k.ptr(), json_to_py(member).ptr()) != 0) {
          throw py::error_already_set();
        }
      }
      return dict;
    }
  }
  return py::none();
}

py::object json_text_to_py(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) {
    std::string msg = fmt::format("JSON parse error: {}", parsed.error().message());
    raise_text(kivo_exception().ptr(), msg);
  }
  return json_to_py(*parsed);
}

JsonValue py_to_json_value(py::handle obj) {
  PyObject* o = obj.ptr();
  if (o == Py_None) return JsonValue::null();
  if (Py_IS_TYPE(o, &PyBool_Type)) return JsonValue::from_bool(o == Py_True);
  if (PyLong_Check(o)) return JsonValue::number(std::to_string(i64_of(obj)));
  if (PyFloat_Check(o)) {
    double d = PyFloat_AS_DOUBLE(o);
    if (!std::isfinite(d)) return JsonValue::null();
    return JsonValue::number(json_double_text(d));
  }
  if (PyUnicode_Check(o)) return JsonValue::string(utf8_of(obj));
  if (PyList_Check(o)) {
    RecursionGuard guard(" while converting a list to a JSON value");
    std::vector<JsonValue> items;
    items.reserve(static_cast<std::size_t>(PyList_GET_SIZE(o)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
      items.push_back(py_to_json_value(PyList_GET_ITEM(o, i)));
    }
    return JsonValue::array(std::move(items));
  }
  if (PyDict_Check(o)) {
    RecursionGuard guard(" while converting a dict to a JSON value");
    JsonValue out = JsonValue::object();
    PyObject* key = nullptr;
    PyObject* val = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &key, &val)) {
      if (!PyUnicode_Check(key)) throw_type_error(cast_error_text(key, "str"));
      std::string k = utf8_of(key);
      out.set_member(std::move(k), py_to_json_value(val));
    }
    return out;
  }
  throw_type_error(fmt::format("Cannot convert {} to JSON value", type_name(obj)));
}

std::string py_to_json(py::handle obj) { return write_json(py_to_json_value(obj)); }

core::payload::ParamValue py_to_param_value(py::handle obj) {
  PyObject* o = obj.ptr();
  if (Py_IS_TYPE(o, &PyBool_Type)) return core::payload::ParamValue(o == Py_True);
  if (PyLong_Check(o)) return core::payload::ParamValue(i64_of(obj));
  if (PyFloat_Check(o)) return core::payload::ParamValue(PyFloat_AS_DOUBLE(o));
  if (PyUnicode_Check(o)) return core::payload::ParamValue(utf8_of(obj));
  if (PyList_Check(o)) {
    RecursionGuard guard(" while converting a list to a TOML value");
    core::payload::ParamArray arr;
    arr.reserve(static_cast<std::size_t>(PyList_GET_SIZE(o)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
      arr.push_back(py_to_param_value(PyList_GET_ITEM(o, i)));
    }
    return core::payload::ParamValue(std::move(arr));
  }
  throw_type_error(fmt::format("Cannot convert {} to TOML value", type_name(obj)));
}

py::object param_value_to_py(const core::payload::ParamValue& node) {
  switch (node.type()) {
    case ParamType::String: {
      const std::string& s = *node.as_string();
      return steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr));
    }
    case ParamType::Integer:
      return steal(PyLong_FromLongLong(*node.as_integer()));
    case ParamType::Float:
      return steal(PyFloat_FromDouble(*node.as_floating_point()));
    case ParamType::Boolean:
      return py::bool_(*node.as_boolean());
    case ParamType::Array: {
      const auto& arr = *node.as_array();
      auto list = steal(PyList_New(static_cast<Py_ssize_t>(arr.size())));
      for (std::size_t i = 0; i < arr.size(); ++i) {
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i),
                        param_value_to_py(arr[i]).release().ptr());
      }
      return list;
    }
    case ParamType::Table: {
      // A table iterates in ascending key order, which the dict keeps.
      py::dict dict;
      for (const auto& [k, v] : *node.as_table()) {
        auto key = steal(PyUnicode_DecodeUTF8(k.data(), static_cast<Py_ssize_t>(k.size()), nullptr));
        if (PyDict_SetItem(dict.ptr(), key.ptr(), param_value_to_py(v).ptr()) != 0) {
          throw py::error_already_set();
        }
      }
      return dict;
    }
    case ParamType::Date:
    case ParamType::Time:
    case ParamType::DateTime:
      return py::none();
  }
  return py::none();
}

}  // namespace kivo::python
