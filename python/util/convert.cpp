#include "python/util/convert.hpp"

#include <fmt/core.h>

#include "base/text.hpp"

namespace kivo::python {

std::string cast_error_text(py::handle obj, std::string_view expected) {
  auto qualname = py::type::handle_of(obj).attr("__qualname__");
  return fmt::format("'{}' object cannot be cast as '{}'", py::str(qualname).cast<std::string>(),
                     expected);
}

void throw_argument_error(std::string_view name, const std::string& text) {
  auto message = fmt::format("argument '{}': {}", name, text);
  // The failed conversion becomes the cause.
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, text.c_str());
  py::raise_from(PyExc_TypeError, message.c_str());
  throw py::error_already_set();
}

void rethrow_argument_error(std::string_view name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
  py::error_already_set failed;
  std::string text = py::str(failed.value());
  failed.restore();
  throw_argument_error(name, text);
}

py::str lossy_text(std::string_view bytes) { return py::str(base::lossy_utf8(bytes)); }

std::string text_arg(py::handle obj, std::string_view name) {
  if (!PyUnicode_Check(obj.ptr())) throw_argument_error(name, cast_error_text(obj, "str"));
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  return std::string(data, static_cast<std::size_t>(size));
}

namespace {

// The index value of `obj` as a Python int; TypeError (wrapped) otherwise.
py::object index_of(py::handle obj, std::string_view name) {
  if (PyFloat_Check(obj.ptr()) || !PyIndex_Check(obj.ptr())) {
    throw_argument_error(name, cast_error_text(obj, "int"));
  }
  PyObject* index = PyNumber_Index(obj.ptr());
  if (index == nullptr) rethrow_argument_error(name);
  return py::reinterpret_steal<py::object>(index);
}

[[noreturn]] void throw_overflow(std::string_view name) {
  auto message =
      fmt::format("argument '{}': out of range integral type conversion attempted", name);
  PyErr_SetString(PyExc_OverflowError, message.c_str());
  throw py::error_already_set();
}

}  // namespace

std::int64_t int_arg(py::handle obj, std::string_view name, std::int64_t lo, std::int64_t hi) {
  auto index = index_of(obj, name);
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0 || v < lo || v > hi) {
    throw_overflow(name);
  }
  return v;
}

std::uint64_t uint_arg(py::handle obj, std::string_view name, std::uint64_t hi) {
  auto index = index_of(obj, name);
  unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
  if (PyErr_Occurred() || v > hi) {
    PyErr_Clear();
    throw_overflow(name);
  }
  return v;
}

bool bool_arg(py::handle obj, std::string_view name) {
  if (!PyBool_Check(obj.ptr())) throw_argument_error(name, cast_error_text(obj, "bool"));
  return obj.ptr() == Py_True;
}

double float_arg(py::handle obj, std::string_view name) {
  double v = PyFloat_AsDouble(obj.ptr());
  if (v == -1.0 && PyErr_Occurred()) rethrow_argument_error(name);
  return v;
}

std::vector<double> float_seq_arg(py::handle obj, std::string_view name) {
  if (PyUnicode_Check(obj.ptr())) throw_argument_error(name, "Can't extract `str` to `Vec`");
  if (!PySequence_Check(obj.ptr())) throw_argument_error(name, cast_error_text(obj, "Sequence"));
  std::vector<double> out;
  for (auto item : py::iter(obj)) out.push_back(float_arg(item, name));
  return out;
}

}  // namespace kivo::python
