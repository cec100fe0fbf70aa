#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <pybind11/pybind11.h>

#include "core/payload/types.hpp"
#include "python/util/convert.hpp"
#include "python/util/errors.hpp"
#include "python/values/py_types.hpp"
#include "sdk/error/sdk_error.hpp"

/// Typed payload values between C++ and Python: one conversion per payload
/// type of the record table, in each direction.
namespace kivo::python {

namespace py = pybind11;

namespace typed_detail {

inline py::object steal(PyObject* obj) {
  if (obj == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(obj);
}

template <class T>
struct IsVector : std::false_type {};
template <class E>
struct IsVector<std::vector<E>> : std::true_type {};

template <class T>
py::object number_to_py(T v) {
  if constexpr (std::is_same_v<T, bool>) {
    return py::bool_(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return steal(PyFloat_FromDouble(static_cast<double>(v)));
  } else if constexpr (std::is_unsigned_v<T>) {
    return steal(PyLong_FromUnsignedLongLong(v));
  } else {
    return steal(PyLong_FromLongLong(v));
  }
}

[[noreturn]] inline void raise(PyObject* type, const std::string& text) { raise_text(type, text); }

/// The nearest f32 of a double, infinity past the largest f32 (a plain
/// cast of such a double is undefined).
inline float round_to_f32(double d) {
  // Half an ulp above the largest f32: from here on the rounding gives infinity.
  constexpr double kLimit = 0x1.ffffffp127;
  if (std::isfinite(d) && std::fabs(d) >= kLimit) {
    return d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(d);
}

template <class T>
T int_from_py(py::handle obj) {
  // The interpreter's integer protocol: bool and NumPy integers pass, float and str do not.
  auto index = steal(PyNumber_Index(obj.ptr()));
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if constexpr (std::is_unsigned_v<T>) {
    if (overflow > 0) {
      unsigned long long u = PyLong_AsUnsignedLongLong(index.ptr());
      if (PyErr_Occurred()) {
        PyErr_Clear();  // replaced by the range error below
      } else if (u <= std::numeric_limits<T>::max()) {
        return static_cast<T>(u);
      }
    } else if (overflow == 0 && v >= 0 &&
               static_cast<unsigned long long>(v) <= std::numeric_limits<T>::max()) {
      return static_cast<T>(v);
    }
  } else {
    if (overflow == 0 && v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max()) {
      return static_cast<T>(v);
    }
  }
  raise(PyExc_OverflowError,
        fmt::format("integer out of range for {}", core::payload::scalar_name<T>()));
}

template <class T>
T float_from_py(py::handle obj) {
  double d = PyFloat_AsDouble(obj.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  if constexpr (std::is_same_v<T, float>) {
    return round_to_f32(d);
  } else {
    return d;
  }
}

inline bool is_numpy_bool(py::handle obj) {
  // Recognised by its type name, so NumPy need not be imported.
  const char* name = Py_TYPE(obj.ptr())->tp_name;
  return std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0;
}

inline bool bool_from_py(py::handle obj) {
  if (PyBool_Check(obj.ptr())) return obj.ptr() == Py_True;
  if (is_numpy_bool(obj)) {
    int truth = PyObject_IsTrue(obj.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth != 0;
  }
  raise(PyExc_TypeError, cast_error_text(obj, "bool"));
}

inline std::string str_from_py(py::handle obj) {
  if (!PyUnicode_Check(obj.ptr())) raise(PyExc_TypeError, cast_error_text(obj, "str"));
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  return std::string(data, static_cast<std::size_t>(size));
}

template <class T>
T scalar_from_py(py::handle obj) {
  if constexpr (std::is_same_v<T, bool>) {
    return bool_from_py(obj);
  } else if constexpr (std::is_floating_point_v<T>) {
    return float_from_py<T>(obj);
  } else {
    return int_from_py<T>(obj);
  }
}

template <class E>
std::vector<E> vector_from_py(py::handle obj) {
  PyObject* o = obj.ptr();
  if constexpr (std::is_same_v<E, std::uint8_t>) {
    if (PyBytes_Check(o)) {
      auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o));
      return std::vector<E>(p, p + PyBytes_GET_SIZE(o));
    }
    if (PyByteArray_Check(o)) {
      auto* p = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(o));
      return std::vector<E>(p, p + PyByteArray_GET_SIZE(o));
    }
  }
  if (PyUnicode_Check(o)) raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
  if (!PySequence_Check(o)) raise(PyExc_TypeError, cast_error_text(obj, "Sequence"));
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0) throw py::error_already_set();
  std::vector<E> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto item = steal(PySequence_GetItem(o, i));
    out.push_back(scalar_from_py<E>(item));
  }
  return out;
}

}  // namespace typed_detail

/// A new Python object for a payload value: int, float, bool, str, bytes for
/// a byte vector, a list for other vectors, the record class for a record.
template <class T>
py::object value_to_py(T&& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_arithmetic_v<V>) {
    return typed_detail::number_to_py(value);
  } else if constexpr (std::is_same_v<V, std::string>) {
    return typed_detail::steal(
        PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), nullptr));
  } else if constexpr (std::is_same_v<V, std::vector<std::uint8_t>>) {
    return typed_detail::steal(PyBytes_FromStringAndSize(
        reinterpret_cast<const char*>(value.data()), static_cast<Py_ssize_t>(value.size())));
  } else if constexpr (typed_detail::IsVector<V>::value) {
    auto list = typed_detail::steal(PyList_New(static_cast<Py_ssize_t>(value.size())));
    for (std::size_t i = 0; i < value.size(); ++i) {
      // PyList_SET_ITEM steals the new reference.
      PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i),
                      typed_detail::number_to_py(value[i]).release().ptr());
    }
    return list;
  } else {
    return py::cast(records::from_schema(value));
  }
}

/// A payload value taken out of a Python object (never changed): integers by
/// the integer protocol with a range check (OverflowError), floats by the
/// float protocol, bool or NumPy bool, str, bytes/bytearray or a sequence for
/// byte vectors, sequences (not str) for other vectors, and for a record an
/// instance of its class (TypeError "'{}' object cannot be cast as '{}'").
/// A record whose fixed-length lists do not fit raises KivoException.
template <class T>
T value_from_py(py::handle obj) {
  if constexpr (std::is_arithmetic_v<T>) {
    return typed_detail::scalar_from_py<T>(obj);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return typed_detail::str_from_py(obj);
  } else if constexpr (typed_detail::IsVector<T>::value) {
    return typed_detail::vector_from_py<typename T::value_type>(obj);
  } else {
    using P = typename PyRecord<T>::type;
    if (!py::isinstance<P>(obj)) {
      typed_detail::raise(PyExc_TypeError, cast_error_text(obj, PyRecord<T>::name));
    }
    auto record = records::to_schema(obj.cast<const P&>());
    if (!record) throw_kivo_exception(sdk::SdkError::internal(std::move(record.error())));
    return std::move(*record);
  }
}

}  // namespace kivo::python
