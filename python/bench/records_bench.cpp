// Attribute reads of a large record class in an embedded interpreter.
#include <cstdlib>

#include <benchmark/benchmark.h>
#include <pybind11/embed.h>

#include "python/bench/embedded_python.hpp"
#include "python/module/module_init.hpp"
#include "python/values/py_records.hpp"

namespace py = pybind11;

namespace {

// One read of `TactileGloveFrame.pressure`: a new list of 768 floats.
void BM_TactileGloveFramePressure(benchmark::State& state) {
  kivo::core::schema::TactileGloveFrame frame{};
  frame.pressure.assign(768, 0.25f);
  py::object obj = py::cast(kivo::python::records::from_schema(frame));
  for (auto _ : state) {
    py::object list = obj.attr("pressure");
    benchmark::DoNotOptimize(list.ptr());
  }
}
BENCHMARK(BM_TactileGloveFramePressure);

}  // namespace

int main(int argc, char** argv) { return kivo::bench::run_with_embedded_python(argc, argv); }
