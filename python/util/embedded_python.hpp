#pragma once

#include <string_view>

#include <pybind11/pybind11.h>

/// The pieces of the module written in Python: each a file beside the code
/// that runs it, embedded by the build (cmake/embed_text.cmake), so that
/// linters and the Python suite read them as Python.
namespace kivo::python {

namespace py = pybind11;

/// python/util/bridge_future.py: the asyncio bridge's future class.
extern const std::string_view kBridgeFutureSource;
/// python/manager/crash_hooks.py: the hooks that log uncaught exceptions.
extern const std::string_view kCrashHooksSource;
/// python/module/hand_profile.py: the `KivoHandProfile` enum.
extern const std::string_view kHandProfileSource;

/// Runs `source` (one of the above) as a file's statements with `globals`
/// for its names; a Python error is thrown as `py::error_already_set`.
/// Interpreter lock held.
void run_python_source(std::string_view source, py::handle globals);

}  // namespace kivo::python
