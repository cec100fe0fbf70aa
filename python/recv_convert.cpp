#include "python/typed_values.hpp"

namespace kivo::python {

py::object recv_result_to_py(RecvResult value) {
  return std::visit([](auto& v) { return value_to_py(std::move(v)); }, value);
}

py::object recv_frame_to_py(RecvFrame frame) {
  return std::visit(
      []<class V>(V& v) -> py::object {
        if constexpr (std::is_same_v<V, std::monostate>) {
          PyErr_SetString(kivo_exception().ptr(), "_Empty variant should never be constructed");
          throw py::error_already_set();
        } else if constexpr (std::is_same_v<V, std::unique_ptr<RecvResult>>) {
          // The box is freed when `frame` goes, also when the conversion fails.
          return recv_result_to_py(std::move(*v));
        } else {
          return value_to_py(std::move(v));
        }
      },
      frame);
}

}  // namespace kivo::python
