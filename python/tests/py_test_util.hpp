#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <unistd.h>

#include "python/module/module_init.hpp"

namespace kivo::python::testing {

namespace py = pybind11;

/// "ok", or "<exception type>: <message>" of the Python error `f` raised.
template <class F>
std::string outcome(F&& f) {
  try {
    f();
    return "ok";
  } catch (py::error_already_set& e) {
    return py::str(e.type().attr("__name__")).cast<std::string>() + ": " +
           py::str(e.value()).cast<std::string>();
  }
}

/// One interpreter for a whole test binary, with a temporary HOME and the
/// module registered as a built-in before start-up. The interpreter is left
/// running: SDK and worker threads may end after the tests.
class [[gnu::visibility("hidden")]] EmbeddedInterpreter : public ::testing::Environment {
 public:
  EmbeddedInterpreter(std::string prefix, std::string telemetry_disable)
      : prefix_(std::move(prefix)), telemetry_disable_(std::move(telemetry_disable)) {}
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() / (prefix_ + std::to_string(::getpid()));
    std::filesystem::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("KIVO_TELEMETRY_DISABLE", telemetry_disable_.c_str(), 1);
    PyImport_AppendInittab("kivo_sdk", &PyInit_kivo_sdk);
    guard_ = new py::scoped_interpreter();
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

 private:
  std::string prefix_;
  std::string telemetry_disable_;
  std::filesystem::path home_;
  py::scoped_interpreter* guard_ = nullptr;
};

/// repr() of a Python object.
inline std::string repr_of(py::handle obj) { return py::repr(obj).cast<std::string>(); }

/// Evaluates a Python expression with builtins, `np`, `collections` and
/// `kivo_sdk` in scope.
inline py::object eval(const std::string& expr) {
  py::dict scope;
  scope["np"] = py::module_::import("numpy");
  scope["collections"] = py::module_::import("collections");
  scope["kivo_sdk"] = py::module_::import("kivo_sdk");
  return py::eval(expr, scope);
}

}  // namespace kivo::python::testing
