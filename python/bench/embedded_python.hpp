#pragma once

#include <cstdlib>

#include <benchmark/benchmark.h>
#include <pybind11/embed.h>

#include "python/module/module_init.hpp"

namespace kivo::bench {

/// Starts an interpreter with the module built in, then runs the benchmarks.
/// The interpreter is left running at exit: SDK threads may outlive main.
inline int run_with_embedded_python(int argc, char** argv) {
  ::setenv("KIVO_TELEMETRY_DISABLE", "1", 1);
  PyImport_AppendInittab("kivo_sdk", &PyInit_kivo_sdk);
  static auto* interpreter = new pybind11::scoped_interpreter();
  (void)interpreter;
  (void)pybind11::module_::import("kivo_sdk");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}

}  // namespace kivo::bench
