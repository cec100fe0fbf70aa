#include "python/bind_glove.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include "python/convert.hpp"
#include "python/errors.hpp"
#include "python/glove_calibrate.hpp"
#include "python/glove_offline.hpp"
#include "python/released_wait.hpp"
#include "python/typed_values.hpp"
#include "python/values.hpp"
#include "sdk/device/client_errors.hpp"

namespace kivo::python {
namespace {

/// One value resource: its path, its value type and whether it is settable.
template <class V, bool Settable>
struct ValueTag {
  using Value = V;
  static constexpr bool kSettable = Settable;
};
struct IpTag : ValueTag<std::string, true> {
  static constexpr const char* kPath = "ip_address";
};
struct PortTag : ValueTag<std::uint16_t, true> {
  static constexpr const char* kPath = "data_port";
};
struct SnTag : ValueTag<std::string, false> {
  static constexpr const char* kPath = "serial_number";
};
struct VersionTag : ValueTag<std::string, false> {
  static constexpr const char* kPath = "firmware_version";
};
struct HandSideTag : ValueTag<std::string, false> {
  static constexpr const char* kPath = "hand_side";
};
struct RateDividerTag : ValueTag<std::int64_t, true> {
  static constexpr const char* kPath = "algorithms.emf_poses.rate_divider";
};

/// A resource object: its own copy of the device's handle.
template <class Tag>
struct ValueResource {
  sdk::Device device;
};

// `value` as the resource's type; out of range raises before anything is sent.
template <class V>
V value_arg(py::handle value) {
  if constexpr (std::is_same_v<V, std::string>) {
    return text_arg(value, "value");
  } else if constexpr (std::is_unsigned_v<V>) {
    return static_cast<V>(uint_arg(value, "value", std::numeric_limits<V>::max()));
  } else {
    return static_cast<V>(
        int_arg(value, "value", std::numeric_limits<V>::min(), std::numeric_limits<V>::max()));
  }
}

template <class Tag>
py::object register_value_resource(py::module_& scope, const ClassEntry& entry) {
  using R = ValueResource<Tag>;
  using V = typename Tag::Value;
  py::class_<R> cls(scope, entry.name, entry.doc, py::is_final());
  cls.def(
      "get",
      [](const R& r) {
        return value_to_py(value_or_raise(
            run_released([device = r.device] { return device.template get<V>(Tag::kPath); })));
      },
      "get($self)\n--\n\n");
  if constexpr (Tag::kSettable) {
    cls.def(
        "set",
        [](const R& r, py::object value) {
          const V v = value_arg<V>(value);
          auto done =
              run_released([device = r.device, v] { return device.template set<V>(Tag::kPath, v); });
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

constexpr const char* kSyncTimeDoc =
    "sync_time($self)\n--\n\n"
    "Trigger a full NTP-style time sync and apply the offset to the device.\n\n"
    "Blocking call. Each invocation overwrites the offset stored on the device.\n"
    "The SDK already runs a built-in 30 s auto-sync once connected, so most\n"
    "callers never need this; use it to force an immediate sync before a\n"
    "time-sensitive operation, or to inspect the latest sync quality through\n"
    "the returned `round_trip_us`.\n\n"
    "Raises:\n"
    "    KivoException: the device is disconnected, the network timed out, the\n"
    "        device answered with a non-zero status, or the host wall clock\n"
    "        jumped during the sync window (for example an NTP step). The\n"
    "        auto-sync retries on its own; manual callers may simply retry.";

}  // namespace

py::object register_glove_ip_resource(py::module_& s, const ClassEntry& e) {
  return register_value_resource<IpTag>(s, e);
}
py::object register_port_resource(py::module_& s, const ClassEntry& e) {
  return register_value_resource<PortTag>(s, e);
}
py::object register_sn_resource(py::module_& s, const ClassEntry& e) {
  return register_value_resource<SnTag>(s, e);
}
py::object register_version_resource(py::module_& s, const ClassEntry& e) {
  return register_value_resource<VersionTag>(s, e);
}
py::object register_hand_side_resource(py::module_& s, const ClassEntry& e) {
  return register_value_resource<HandSideTag>(s, e);
}
py::object register_emf_poses_rate_divider_resource(py::module_& s, const ClassEntry& e) {
  return register_value_resource<RateDividerTag>(s, e);
}

void bind_glove_members(py::class_<KivoGloveHandle>& cls) {
  cls.def(
      "sync_time",
      [](const KivoGloveHandle& g) {
        auto synced =
            run_released([client = g.handle.device.client()] { return client->sync_time(); });
        if (!synced) throw_kivo_exception(sdk::from_client_error(std::move(synced.error())));
        return TimeSyncResultValue{synced->offset_us, synced->round_trip_us, synced->synced_at_us};
      },
      kSyncTimeDoc);
  bind_calibrate(cls);
  bind_offline_pipeline_factory(cls);
}

py::object make_glove_ip_resource(const KivoDeviceHandle& d) {
  return make_value_resource<IpTag>(d);
}
py::object make_port_resource(const KivoDeviceHandle& d) { return make_value_resource<PortTag>(d); }
py::object make_sn_resource(const KivoDeviceHandle& d) { return make_value_resource<SnTag>(d); }
py::object make_version_resource(const KivoDeviceHandle& d) {
  return make_value_resource<VersionTag>(d);
}
py::object make_hand_side_resource(const KivoDeviceHandle& d) {
  return make_value_resource<HandSideTag>(d);
}
py::object make_emf_poses_rate_divider_resource(const KivoDeviceHandle& d) {
  return make_value_resource<RateDividerTag>(d);
}

}  // namespace kivo::python
