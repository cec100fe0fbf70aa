#include "python/glove/hand_model_path.hpp"

#include <string>
#include <utility>

#include "python/util/convert.hpp"
#include "python/util/errors.hpp"
#include "python/util/released_wait.hpp"
#include "python/values/typed_values.hpp"
#include "sdk/device/device.hpp"
#include "sdk/families/glove/params.hpp"

namespace kivo::python {
namespace {

using sdk::families::glove::kHandModelPathKey;

/// What the resource holds: its own copy of the device handle.
struct HandModelPathView {
  sdk::Device device;
};

// The glove's parameter rules judge the path (a named user, a readable
// file), as for every other way of setting it.
void set_hand_model_path(const sdk::Device& device, py::handle value) {
  std::string path = text_arg(value, "value");
  auto done = run_released([device, path = std::move(path)] {
    return device.set<std::string>(kHandModelPathKey, path);
  });
  if (!done) throw_kivo_exception(done.error());
}

constexpr const char* kGetDoc = "get($self)\n--\n\n";
constexpr const char* kSetDoc = "set($self, value)\n--\n\n";

}  // namespace

py::object register_hand_model_path_resource(py::module_& scope, const ClassEntry& entry) {
  using V = HandModelPathView;
  py::class_<V> cls(scope, entry.name, entry.doc, py::is_final());
  cls.def(
      "get",
      [](const V& v) {
        return value_to_py(value_or_raise(run_released(
            [device = v.device] { return device.get<std::string>(kHandModelPathKey); })));
      },
      kGetDoc);
  cls.def(
      "set", [](const V& v, py::handle value) { set_hand_model_path(v.device, value); },
      py::arg("value"), kSetDoc);
  return cls;
}

py::object make_hand_model_path_resource(const sdk::Device& device) {
  return py::cast(HandModelPathView{device});
}

}  // namespace kivo::python
