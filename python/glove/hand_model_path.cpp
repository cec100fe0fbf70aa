#include "python/glove/hand_model_path.hpp"

#include <string>
#include <utility>

#include <fmt/core.h>

#include "base/regular_file.hpp"
#include "base/text.hpp"
#include "python/util/convert.hpp"
#include "python/util/errors.hpp"
#include "python/util/released_wait.hpp"
#include "python/values/typed_values.hpp"
#include "sdk/device/device.hpp"

namespace kivo::python {
namespace {

/// What the resource holds: its own copy of the device handle.
struct HandModelPathView {
  sdk::Device device;
};

[[noreturn]] void raise_config(std::string message) {
  throw_kivo_exception(sdk::SdkError(sdk::SdkError::InvalidConfig{std::move(message)}));
}

void set_hand_model_path(const sdk::Device& device, py::handle value) {
  const std::string text = text_arg(value, "value");
  auto allowed = device.param_store()->check_user_may_set("calibration.hand_model_path");
  if (!allowed) throw_kivo_exception(allowed.error());
  const std::string path(base::trim_unicode_whitespace(text));
  if (path.empty()) raise_config("hand_model_path cannot be empty");
  // A regular file only: a FIFO would block the interpreter for good and a
  // device such as /dev/zero would never end.
  auto readable = base::check_regular_file_readable(path);
  if (!readable) {
    raise_config(fmt::format("hand_model_path is not readable ({}): {}", path, readable.error()));
  }
  auto done = run_released(
      [device, path] { return device.set<std::string>("calibration.hand_model_path", path); });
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
        return value_to_py(value_or_raise(run_released([device = v.device] {
          return device.get<std::string>("calibration.hand_model_path");
        })));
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
