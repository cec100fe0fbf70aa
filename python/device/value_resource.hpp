#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include <pybind11/pybind11.h>

#include "python/device/bind_device.hpp"
#include "python/util/class_entry.hpp"
#include "python/util/convert.hpp"
#include "python/util/errors.hpp"
#include "python/util/released_wait.hpp"
#include "python/values/typed_values.hpp"

/// Resource classes of one typed value at a fixed path: `get` is one typed
/// GET, `set` one typed SET, each waited for off the interpreter lock; SDK
/// errors raise `KivoException`.
namespace kivo::python {

namespace py = pybind11;

/// One value resource: its value type and whether it is settable (and
/// gettable). A tag derives from it and adds `kPath`.
template <class V, bool Settable, bool Gettable = true>
struct ValueTag {
  using Value = V;
  static constexpr bool kSettable = Settable;
  static constexpr bool kGettable = Gettable;
};

/// A resource object: its own copy of the device's handle.
template <class Tag>
struct ValueResource {
  sdk::Device device;
};

/// The typed GET and SET of a value resource (value_resource.cpp, which
/// instantiates them for each value type a resource has: a new type is
/// added to its list).
template <class V>
sdk::SdkResult<V> get_value(const sdk::Device& device, const char* path);
template <class V>
sdk::SdkResult<void> set_value(const sdk::Device& device, const char* path, const V& value);

/// `value` as the resource's type; out of range or of another class raises
/// before anything is sent.
template <class V>
V value_arg(py::handle value) {
  if constexpr (std::is_same_v<V, std::string>) {
    return text_arg(value, "value");
  } else if constexpr (std::is_floating_point_v<V>) {
    return static_cast<V>(float_arg(value, "value"));
  } else if constexpr (std::is_unsigned_v<V>) {
    return static_cast<V>(uint_arg(value, "value", std::numeric_limits<V>::max()));
  } else if constexpr (std::is_integral_v<V>) {
    return static_cast<V>(
        int_arg(value, "value", std::numeric_limits<V>::min(), std::numeric_limits<V>::max()));
  } else {
    if (!py::isinstance<typename PyRecord<V>::type>(value)) {
      throw_argument_error("value", cast_error_text(value, PyRecord<V>::name));
    }
    return value_from_py<V>(value);
  }
}

template <class Tag>
py::object register_value_resource(py::module_& scope, const ClassEntry& entry) {
  using R = ValueResource<Tag>;
  using V = typename Tag::Value;
  py::class_<R> cls(scope, entry.name, entry.doc, py::is_final());
  if constexpr (Tag::kGettable) {
    cls.def(
        "get",
        [](const R& r) {
          return value_to_py(value_or_raise(
              run_released([device = r.device] { return get_value<V>(device, Tag::kPath); })));
        },
        "get($self)\n--\n\n");
  }
  if constexpr (Tag::kSettable) {
    cls.def(
        "set",
        [](const R& r, py::object value) {
          const V v = value_arg<V>(value);
          auto done =
              run_released([device = r.device, v] { return set_value<V>(device, Tag::kPath, v); });
          if (!done) throw_kivo_exception(done.error());
        },
        py::arg("value"), "set($self, value)\n--\n\n");
  }
  return cls;
}

template <class Tag>
py::object make_value_resource(const KivoDeviceHandle& d) {
  return py::cast(ValueResource<Tag>{d.device});
}

}  // namespace kivo::python
