/*
 * Turns a resource path into a Python subscription object, either one the caller reads or one that
 * feeds a callback. Both calls end in `py::cast`, which hands the C++ result to Python.
 */
#include "python/device/device_resource.hpp"

#include <utility>

#include "python/device/front_ends.hpp"
#include "python/streams/callback_subscription.hpp"
#include "python/util/errors.hpp"
#include "python/util/released_wait.hpp"
#include "sdk/device/device.hpp"

namespace kivo::python {

py::object subscribe_resource(const sdk::Device& device, const char* path) {
  return py::cast(subscribe_path(device, path));
}

py::object subscribe_resource_with_callback(const sdk::Device& device, const char* path,
                                            sdk::hub::PayloadType type, py::object callback,
                                            py::object on_error) {
  refuse_if_disconnected(device);
  // Only the handle, path pointer and type enter the released call; the Python objects stay
  // outside it.
  auto sub = value_or_raise(
      run_released([device, path, type] { return device.subscribe_raw(path, type); }));
  return py::cast(spawn_callback_subscription(std::move(sub), type.id, std::move(callback),
                                              std::move(on_error)));
}

}  // namespace kivo::python
