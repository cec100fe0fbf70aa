#include "python/manager/manager_methods.hpp"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <pybind11/stl.h>

#include "python/device/bind_device.hpp"
#include "python/device/bind_device_classes.hpp"
#include "python/device/front_ends.hpp"
#include "python/device/resources.hpp"
#include "python/seams/running_recordings.hpp"
#include "python/streams/payload_ops.hpp"
#include "python/util/convert.hpp"
#include "python/util/errors.hpp"
#include "python/util/path_split.hpp"
#include "python/util/released_wait.hpp"
#include "python/values/typed_values.hpp"
#include "python/values/values.hpp"
#include "sdk/device/typed.hpp"
#include "sdk/families/registry/registry.hpp"
#include "sdk/hub/hub.hpp"
#include "sdk/hub/typed_subscription.hpp"

namespace kivo::python {
namespace {

using typed_detail::raise;

// A stream its family offers by its bare name: the first such row of that
// name, in registry order.
const sdk::hub::VirtualResourceDescriptor* bare_name_row(std::string_view name) {
  for (const auto* family : sdk::families::families()) {
    for (const auto& row : family->virtual_resources) {
      if (row.bare_name != sdk::hub::BareName::No && row.name == name) return &row;
    }
  }
  return nullptr;
}

// The names suggested for a bare name no family offers, in registry order.
const std::string& suggested_names() {
  static const std::string names = [] {
    std::vector<std::string_view> out;
    for (const auto* family : sdk::families::families()) {
      for (const auto& row : family->virtual_resources) {
        if (row.bare_name == sdk::hub::BareName::Suggested) out.push_back(row.name);
      }
    }
    return fmt::format("{}", fmt::join(out, ", "));
  }();
  return names;
}

[[noreturn]] void raise_kivo(const std::string& text) { raise(kivo_exception().ptr(), text); }

std::vector<std::string> names_of(const std::vector<std::pair<std::string, sdk::Device>>& devices) {
  std::vector<std::string> names;
  for (const auto& [name, device] : devices) names.push_back(name);
  return names;
}

template <class SplitFn>
std::pair<sdk::Device, std::string> route(std::string_view path, SplitFn split) {
  auto devices = manager_ops().connected_devices();
  const auto names = names_of(devices);
  auto found = split(path, names);
  if (!found) raise_kivo(found.error().message());
  return {devices[found->index].second, std::move(found->rest)};
}

using Devices = std::vector<std::pair<std::string, sdk::Device>>;

// "<name>.<topic>" of a connected device's topic: the path meant,
// "<name>/<topic>", which its bare topic would not be.
std::optional<std::string> dotted_device_path(std::string_view path, const Devices& devices) {
  for (const auto& [name, device] : devices) {
    if (path.size() <= name.size() + 1 || !path.starts_with(name) || path[name.size()] != '.') {
      continue;
    }
    const std::string_view topic = path.substr(name.size() + 1);
    if (device.is_virtual_subscription(topic) || find_path(device, device.resolve(topic))) {
      return fmt::format("{}/{}", name, topic);
    }
  }
  return std::nullopt;
}

// The global fallback of `subscribe`: the wrapped hub subscription, or the
// second error's description.
std::pair<std::optional<Subscription>, std::string> subscribe_global(std::string_view name,
                                                                     const Devices& devices) {
  std::optional<Subscription> out;
  std::string error;
  const auto* row = bare_name_row(name);
  if (!row) {
    const auto meant = dotted_device_path(name, devices);
    error = fmt::format("KivoException: Unknown resource: '{}'. Did you mean one of: [{}]?", name,
                        meant ? *meant : suggested_names());
    return {std::move(out), std::move(error)};
  }
  if (!row->global) {
    // A device's own stream: only its device path subscribes it.
    const sdk::SdkError refused = sdk::SdkError::PathNotFound{std::string(name)};
    error = "KivoException: " + refused.message();
    return {std::move(out), std::move(error)};
  }
  const PayloadOps* ops = payload_ops(row->schema_id);
  auto sub = run_released([n = std::string(name), ops] {
    return sdk::hub::subscribe_global(n, {ops->schema_id, ops->type_path});
  });
  if (!sub) {
    try {
      throw_kivo_exception(sub.error());
    } catch (const py::error_already_set& e) {
      error = describe_error(e);
    }
  } else {
    out = Subscription::typed(std::move(*sub), ops->schema_id, std::string(name), std::string());
  }
  return {std::move(out), std::move(error)};
}

py::object subscribe_routed(py::handle path_obj) {
  const std::string path = text_arg(path_obj, "path");
  auto devices = manager_ops().connected_devices();
  auto found = split_topic_path(path, names_of(devices));
  if (found) return py::cast(subscribe_path(devices[found->index].second, found->rest));
  const std::string first = "KivoException: " + found.error().message();
  auto [sub, second] = subscribe_global(strip_leading_slash(path), devices);
  if (sub) return py::cast(std::move(*sub));
  raise_kivo(fmt::format(
      "Failed to subscribe '{}': not a valid device path ({}), and not a known resource path ({})",
      path, first, second));
}

// Global topics of every connected device; `global_only` keeps the first
// of each path, otherwise the device topics are kept with their device.
template <class Out, class Keep>
std::vector<Out> topics_of(Keep keep) {
  std::vector<Out> out;
  auto hub = sdk::hub::SubscriptionHub::global();
  for (const auto& [name, device] : manager_ops().connected_devices()) {
    for (auto& t : hub->available_virtual_topics(device.sn(), *device.client())) keep(out, name, t);
  }
  return out;
}

std::string optional_text(py::handle obj, std::string_view name, bool& given) {
  given = !obj.is_none();
  return given ? text_arg(obj, name) : std::string();
}

void or_raise(sdk::SdkResult<void> r) {
  if (!r) throw_kivo_exception(r.error());
}

constexpr const char* kConnectDoc =
    "connect($self, *, sn=None, address=None, handedness=None, device_name, options=None)\n--\n\n"
    "Connect a device and register it under a local name.\n\n"
    "Exactly one of sn, address and handedness selects the device; device_name is only\n"
    "the local handle for later access and path routing. The returned class follows the\n"
    "device actually connected. An address is IP:port, serial port path, or\n"
    "\"usb:0483:2000:<serial>\"; a connection by handedness runs a network scan of about\n"
    "one second.";

constexpr const char* kAutoConnectDoc =
    "auto_connect($self, device_name)\n--\n\n"
    "Connect the one device that a scan finds.\n\n"
    "device_name is a local handle/alias only: it selects nothing, and must be non-empty\n"
    "without '/' or '.'. Several devices found is an error naming them; connect by sn then.";
constexpr const char* kScanDoc =
    "scan($self)\n--\n\nScan serial ports, the UDP broadcast and the network for devices.";

// A network device reached at an IP address is reported as UDP; only a
// "zenoh://" address stays Zenoh.
DiscoveredDeviceValue discovered_value(sdk::DiscoveredDevice d) {
  auto transport = d.transport_type;
  if (transport == sdk::TransportType::Zenoh && !d.address.starts_with("zenoh://")) {
    transport = sdk::TransportType::Udp;
  }
  return {std::move(d.sn),
          std::move(d.port),
          std::move(d.ip),
          std::move(d.firmware_version),
          std::move(d.address),
          {static_cast<std::uint8_t>(transport)},
          {d.device_type}};
}

}  // namespace

ConnectRequest connect_request(py::handle sn, py::handle address, py::handle handedness,
                               py::handle device_name, py::handle options) {
  bool has_sn = false;
  bool has_address = false;
  std::string sn_text = optional_text(sn, "sn", has_sn);
  std::string address_text = optional_text(address, "address", has_address);
  std::optional<HandednessValue> side;
  if (!handedness.is_none()) {
    side = instance_arg<HandednessValue>(handedness, "handedness", "Handedness");
  }
  std::string name = text_arg(device_name, "device_name");
  std::optional<sdk::ConnectOptions> opts;
  if (!options.is_none()) {
    opts = instance_arg<sdk::ConnectOptions>(options, "options", "ConnectOptions");
  }
  if (name.empty()) raise_kivo("device_name is required and cannot be empty");
  constexpr const char* kMany = "Cannot specify more than one of 'sn', 'address', or 'handedness'";
  sdk::ConnectTarget target;
  if (has_sn) {
    if (has_address || side) raise_kivo(kMany);
    target = sdk::SnTarget{std::move(sn_text)};
  } else if (has_address) {
    if (side) raise_kivo(kMany);
    target = sdk::AddressTarget{std::move(address_text)};
  } else if (side) {
    target =
        sdk::HandednessTarget{side->value == 0 ? sdk::Handedness::Left : sdk::Handedness::Right};
  } else {
    raise_kivo("Must specify exactly one of 'sn', 'address', or 'handedness'");
  }
  return {std::move(target), std::move(name), opts};
}

py::object device_to_py(std::string name, sdk::Device device) {
  return device_object(KivoDeviceHandle{std::move(name), std::move(device)});
}

namespace {

/// `connect(**kwargs)`: the keyword arguments checked in their order, by
/// hand, then the connect with the interpreter lock released.
py::object connect_from_kwargs(py::kwargs kwargs) {
  auto take = [&](const char* key) -> py::object {
    if (!kwargs.contains(key)) return py::none();
    py::object v = kwargs[key];
    PyDict_DelItemString(kwargs.ptr(), key);
    return v;
  };
  py::object sn = take("sn");
  py::object address = take("address");
  py::object handedness = take("handedness");
  if (!kwargs.contains("device_name")) {
    raise(PyExc_TypeError, "connect() missing required keyword argument 'device_name'");
  }
  py::object name = take("device_name");
  py::object options = take("options");
  if (py::len(kwargs) > 0) {
    std::string key = py::str(*kwargs.begin()->first);
    raise(PyExc_TypeError, fmt::format("connect() got an unexpected keyword argument '{}'", key));
  }
  ConnectRequest request = connect_request(sn, address, handedness, name, options);
  auto device = run_released([request] { return manager_ops().connect(request); });
  if (!device) throw_kivo_exception(device.error());
  return device_to_py(request.device_name, std::move(*device));
}

/// Connecting, finding and disconnecting devices.
void bind_connection_methods(py::class_<SdkManagerHandle>& cls) {
  cls.def(
      "connect",
      [](const SdkManagerHandle&, py::kwargs kwargs) { return connect_from_kwargs(kwargs); },
      kConnectDoc);
  cls.def(
      "auto_connect",
      [](const SdkManagerHandle&, py::object name_obj) {
        const std::string name = text_arg(name_obj, "device_name");
        auto device = run_released([name] { return manager_ops().auto_connect(name); });
        if (!device) throw_kivo_exception(device.error());
        return device_to_py(name, std::move(*device));
      },
      py::arg("device_name"), kAutoConnectDoc);
  cls.def(
      "scan",
      [](const SdkManagerHandle&) {
        auto found = run_released([] { return manager_ops().scan(); });
        if (!found) throw_kivo_exception(found.error());
        std::vector<DiscoveredDeviceValue> out;
        for (auto& d : *found) out.push_back(discovered_value(std::move(d)));
        return out;
      },
      kScanDoc);
  cls.def(
      "get_connected_devices",
      [](const SdkManagerHandle&) {
        py::list out;
        for (auto& [name, device] : manager_ops().connected_devices()) {
          out.append(py::make_tuple(name, py::cast(KivoDeviceHandle{name, device})));
        }
        return out;
      },
      "get_connected_devices($self)\n--\n\nList (name, KivoDevice) tuples of connected devices.");
  cls.def(
      "get_device",
      [](const SdkManagerHandle&, py::object name_obj) -> py::object {
        const std::string name = text_arg(name_obj, "device_name");
        auto device = run_released([name] { return manager_ops().find_device(name); });
        if (!device) return py::none();
        return py::cast(KivoDeviceHandle{name, std::move(*device)});
      },
      py::arg("device_name"), "get_device($self, device_name)\n--\n\nA connected device, or None.");
  cls.def(
      "disconnect",
      [](const SdkManagerHandle&, py::object name) {
        or_raise(run_released([name = text_arg(name, "device_name")] {
          return manager_ops().disconnect(name);
        }));
      },
      py::arg("device_name"), "disconnect($self, device_name)\n--\n\nDisconnect one device.");
  cls.def(
      "disconnect_all",
      [](const SdkManagerHandle&) {
        enter_sdk();  // before the recordings, which are the parent's there
        // Recordings end by their stop while their channels still deliver.
        finish_recordings();
        or_raise(run_released([] { return manager_ops().disconnect_all(); }));
      },
      "disconnect_all($self)\n--\n\nDisconnect every device.");
}

/// Reading, writing, running, publishing and subscribing by manager path.
void bind_path_methods(py::class_<SdkManagerHandle>& cls) {
  cls.def(
      "get",
      [](const SdkManagerHandle&, py::object path) {
        auto [device, rest] = route(text_arg(path, "path"), split_param_path);
        return get_path(device, rest);
      },
      py::arg("path"),
      "get($self, path)\n--\n\nRead by manager path, e.g. \"left_hand.device_name\" or "
      "\"left_hand/sensor.gain\".");
  cls.def(
      "set",
      [](const SdkManagerHandle&, py::object path, py::object value) {
        auto [device, rest] = route(text_arg(path, "path"), split_param_path);
        set_path(device, rest, value);
      },
      py::arg("path"), py::arg("value"),
      "set($self, path, value)\n--\n\nWrite by manager path, e.g. \"left_hand/sensor.gain\".");
  cls.def(
      "execute",
      [](const SdkManagerHandle&, py::object path) {
        auto [device, rest] = route(text_arg(path, "path"), split_topic_path);
        execute_path(device, rest);
      },
      py::arg("path"), "execute($self, path)\n--\n\nRun an action, e.g. \"left_hand/reboot\".");
  cls.def(
      "publish",
      [](const SdkManagerHandle&, py::object path) {
        auto [device, rest] = route(text_arg(path, "path"), split_topic_path);
        return publish_path(device, rest);
      },
      py::arg("path"),
      "publish($self, path)\n--\n\nA publisher of a device topic, e.g. \"left_hand/test_pub\".");
  cls.def(
      "subscribe", [](const SdkManagerHandle&, py::object path) { return subscribe_routed(path); },
      py::arg("path"),
      "subscribe($self, path)\n--\n\nSubscribe a device topic (\"left_hand/imu_data/palm\") or a "
      "global resource (\"tf_static\", \"tf\").");
}

/// The topics of the connected devices and the global transform resources.
void bind_topic_methods(py::class_<SdkManagerHandle>& cls) {
  cls.def(
      "global_topics",
      [](const SdkManagerHandle&) {
        std::set<std::string, std::less<>> seen;
        return topics_of<TopicValue>(
            [&](auto& out, const std::string&, sdk::hub::TopicInfo& t) {
              if (t.is_global && seen.insert(t.path).second) {
                out.push_back({std::move(t.path), t.can_sub, t.can_pub});
              }
            });
      },
      "global_topics($self)\n--\n\nGlobal topics of the connected devices, deduplicated by path.");
  cls.def(
      "get_all_topics",
      [](const SdkManagerHandle&) {
        return topics_of<std::pair<std::string, TopicValue>>(
            [](auto& out, const std::string& name, sdk::hub::TopicInfo& t) {
              if (!t.is_global) out.push_back({name, {std::move(t.path), t.can_sub, t.can_pub}});
            });
      },
      "get_all_topics($self)\n--\n\n(device name, Topic) of every device topic; global topics "
      "are excluded.");
  cls.def(
      "tf_static", [](const SdkManagerHandle&) { return TfStaticResource{}; },
      "tf_static($self)\n--\n\nThe global static transforms resource.");
  cls.def(
      "tf", [](const SdkManagerHandle&) { return TfResourceHandle{}; },
      "tf($self)\n--\n\nThe global dynamic transforms resource.");
  cls.def("__repr__", [](const SdkManagerHandle&) {
    return fmt::format("SdkManager(connected_devices={})",
                       manager_ops().connected_devices().size());
  });
}

}  // namespace

void bind_manager_methods(py::class_<SdkManagerHandle>& cls) {
  bind_connection_methods(cls);
  bind_path_methods(cls);
  bind_topic_methods(cls);
}

}  // namespace kivo::python
