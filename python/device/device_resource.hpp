#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

#include "python/device/bind_device.hpp"
#include "python/streams/callback_payload.hpp"
#include "python/util/class_entry.hpp"
#include "sdk/hub/payload_type.hpp"

/// The streaming resource classes of the device classes: a device family's
/// binding file names each of its streams with a tag and registers its class
/// from there. Included where resource classes are registered, not widely:
/// each tag instantiates a class of its own.
namespace kivo::python {

namespace py = pybind11;

inline constexpr const char* kSubscribeDoc = "subscribe($self)\n--\n\n";
inline constexpr const char* kSubscribeWithCallbackDoc =
    "subscribe_with_callback($self, callback, on_error=None)\n--\n\n";

/// A resource path as a template argument.
template <std::size_t N>
struct PathText {
  char text[N];
  constexpr PathText(const char (&s)[N]) { std::copy_n(s, N, text); }  // NOLINT: implicit
};

/// A streaming resource of the device classes: its payload record and path.
template <class P, PathText Path>
struct StreamTag {
  using Payload = P;
  static constexpr const char* kPath = Path.text;
};

/// A resource object: its own copy of the device's handle.
template <class Tag>
struct DeviceResource {
  sdk::Device device;
};

/// `subscribe` of a resource at `path`.
py::object subscribe_resource(const sdk::Device& device, const char* path);
/// `subscribe_with_callback` of a resource at `path` whose records are of
/// `type`: its subscription, waited for off the interpreter lock, and the
/// thread that calls `callback`.
py::object subscribe_resource_with_callback(const sdk::Device& device, const char* path,
                                            sdk::hub::PayloadType type, py::object callback,
                                            py::object on_error);

template <class Tag>
py::object register_device_resource(py::module_& scope, const ClassEntry& entry) {
  using R = DeviceResource<Tag>;
  using P = typename Tag::Payload;
  py::class_<R> cls(scope, entry.name, entry.doc, py::is_final());
  static_assert(CallbackPayload<P>);
  cls.def(
      "subscribe", [](const R& r) { return subscribe_resource(r.device, Tag::kPath); },
      kSubscribeDoc);
  cls.def(
      "subscribe_with_callback",
      [](const R& r, py::object callback, py::object on_error) {
        return subscribe_resource_with_callback(r.device, Tag::kPath, sdk::hub::payload_type<P>(),
                                                std::move(callback), std::move(on_error));
      },
      py::arg("callback"), py::arg("on_error") = py::none(), kSubscribeWithCallbackDoc);
  return cls;
}

template <class Tag>
py::object make_device_resource(const KivoDeviceHandle& d) {
  return py::cast(DeviceResource<Tag>{d.device});
}

}  // namespace kivo::python
