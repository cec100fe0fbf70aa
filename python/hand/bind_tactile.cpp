#include "python/hand/bind_tactile.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/regular_file.hpp"
#include "base/text.hpp"
#include "core/payload/codec.hpp"
#include "core/schema/records.hpp"
#include "python/devices/bind_device.hpp"
#include "python/devices/ext_args.hpp"
#include "python/devices/front_ends.hpp"
#include "python/util/convert.hpp"
#include "python/util/errors.hpp"
#include "python/util/released_wait.hpp"
#include "python/values/typed_values.hpp"
#include "sdk/device/client_errors.hpp"
#include "sdk/handle/device.hpp"

namespace kivo::python {
namespace {

namespace schema = core::schema;

/// What each of the small classes holds: its own copy of the device handle.
template <class Tag>
struct DeviceView {
  sdk::Device device;
};
struct TactileGloveTag;
struct TactileDiagnosticsTag;
struct HandModelPathTag;
using TactileGloveView = DeviceView<TactileGloveTag>;
using TactileDiagnosticsView = DeviceView<TactileDiagnosticsTag>;
using HandModelPathView = DeviceView<HandModelPathTag>;
/// The joint command resource keeps the whole `KivoDevice` handle: its
/// `device` getter hands out a `KivoDevice` of the same name.
struct JointCommandView {
  KivoDeviceHandle handle;
};

/// The first hand's joint command publisher: the raw publisher behind one
/// lock (null once closed), and the sequence number, taken before the
/// publish so that every send has its own.
struct HandJointCommandPublisher {
  explicit HandJointCommandPublisher(std::unique_ptr<sdk::device::RawPublisherOps> publisher)
      : raw(std::move(publisher)) {}
  std::mutex mutex;
  std::unique_ptr<sdk::device::RawPublisherOps> raw;  ///< guarded by `mutex`
  std::atomic<std::uint32_t> seq{0};
};


constexpr const char* kJointCommandPath = "joint_command";
constexpr std::size_t kJoints = 20;

// A typed read of the device, waited for off the interpreter lock.
template <class T>
T read_released(const sdk::Device& device, const char* path) {
  return value_or_raise(run_released([device, path] { return device.get<T>(path); }));
}

std::uint8_t read_tactile_handedness(const sdk::Device& device) {
  return read_released<std::uint8_t>(device, "tactile/handedness");
}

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

void send_joint_command(HandJointCommandPublisher& p, py::handle joints) {
  auto commands = joint_command_from_py(joints);
  if (commands.size() != kJoints) {
    throw py::value_error(fmt::format("joints must have 20 elements (got {})", commands.size()));
  }
  schema::HandJointCommand record;
  record.seq = p.seq.fetch_add(1);
  for (const auto& c : commands) {
    record.position.push_back(c.position);
    record.velocity.push_back(c.velocity);
    record.effort.push_back(c.effort);
  }
  const std::vector<std::uint8_t> payload = core::payload::postcard_encode(record);
  client::Result<void> sent;
  {
    std::lock_guard lock(p.mutex);
    // A closed publisher refuses as the client's own does.
    sent = p.raw ? p.raw->publish(payload) : std::unexpected(client::ClientError::disconnected());
  }
  if (!sent) throw_kivo_exception(sdk::from_client_error(std::move(sent.error())));
}

constexpr const char* kHandednessDoc =
    "handedness($self)\n--\n\nRead tactile handedness encoding (`0 = Left`, `1 = Right`).";
constexpr const char* kHandednessNameDoc =
    "handedness_name($self)\n--\n\nSemantic decode of the tactile handedness enum.";
constexpr const char* kDeviceInfoDoc =
    "device_info($self)\n--\n\nRead tactile device identity and firmware metadata.";
constexpr const char* kDiagnosticsDoc =
    "diagnostics($self)\n--\n\nRead tactile transport diagnostics.";
constexpr const char* kSubscribePressureDoc =
    "subscribe_pressure_frame($self)\n--\n\nSubscribe to `tactile/pressure_frame`.";
constexpr const char* kGetDoc = "get($self)\n--\n\n";
constexpr const char* kSetDoc = "set($self, value)\n--\n\n";
constexpr const char* kPublishDoc =
    "publish($self)\n--\n\nCreate a typed publisher for the joint_command topic.";
constexpr const char* kSendDoc =
    "send($self, joints)\n--\n\n"
    "Send a command (position + velocity + effort per joint) for all 20 joints.\n\n"
    "Use `JointCommand(0.0, 0.0, 0.0)` for joints you don't want to command.";
constexpr const char* kCloseDoc =
    "close($self)\n--\n\nClose the publisher and release the PUB stream.";

}  // namespace

py::object register_kivo_tactile_glove(py::module_& scope, const ClassEntry& entry) {
  using V = TactileGloveView;
  py::class_<V> cls(scope, entry.name, entry.doc, py::is_final());
  cls.def(
      "device_info",
      [](const V& v) {
        return value_to_py(read_released<schema::TactileGloveDeviceInfo>(v.device, "tactile/device_info"));
      },
      kDeviceInfoDoc);
  cls.def(
      "handedness", [](const V& v) { return read_tactile_handedness(v.device); }, kHandednessDoc);
  cls.def(
      "handedness_name",
      [](const V& v) {
        switch (read_tactile_handedness(v.device)) {
          case 0:
            return "Left";
          case 1:
            return "Right";
          default:
            return "Unknown";
        }
      },
      kHandednessNameDoc);
  cls.def(
      "diagnostics",
      [](const V& v) {
        return value_to_py(
            read_released<schema::TactileGloveDiagnostics>(v.device, "tactile/diagnostics"));
      },
      kDiagnosticsDoc);
  cls.def(
      "subscribe_pressure_frame",
      [](const V& v) { return py::cast(subscribe_path(v.device, "tactile/pressure_frame")); },
      kSubscribePressureDoc);
  return cls;
}

py::object register_tactile_diagnostics_resource(py::module_& scope, const ClassEntry& entry) {
  using V = TactileDiagnosticsView;
  py::class_<V> cls(scope, entry.name, entry.doc, py::is_final());
  cls.def(
      "get",
      [](const V& v) {
        return value_to_py(
            read_released<schema::TactileGloveDiagnostics>(v.device, "tactile.diagnostics"));
      },
      kGetDoc);
  return cls;
}

py::object register_hand_model_path_resource(py::module_& scope, const ClassEntry& entry) {
  using V = HandModelPathView;
  py::class_<V> cls(scope, entry.name, entry.doc, py::is_final());
  cls.def(
      "get",
      [](const V& v) {
        return value_to_py(read_released<std::string>(v.device, "calibration.hand_model_path"));
      },
      kGetDoc);
  cls.def(
      "set", [](const V& v, py::handle value) { set_hand_model_path(v.device, value); },
      py::arg("value"), kSetDoc);
  return cls;
}

py::object register_hand_joint_command_resource(py::module_& scope, const ClassEntry& entry) {
  using V = JointCommandView;
  py::class_<V> cls(scope, entry.name, entry.doc, py::is_final());
  cls.def(
      "publish",
      [](const V& v) {
        auto raw = value_or_raise(run_released([client = v.handle.device.client()] {
          return sdk::Device::open_raw_publisher(*client, kJointCommandPath);
        }));
        return std::make_unique<HandJointCommandPublisher>(std::move(raw));
      },
      kPublishDoc);
  cls.def_property_readonly(
      "device",
      [](const V& v) { return v.handle; },
      "The device this resource belongs to.");
  return cls;
}

py::object register_hand_joint_command_publisher(py::module_& scope, const ClassEntry& entry) {
  using P = HandJointCommandPublisher;
  py::class_<P> cls(scope, entry.name, entry.doc, py::is_final());
  cls.def(
      "send", [](P& p, py::handle joints) { send_joint_command(p, joints); }, py::arg("joints"),
      kSendDoc);
  cls.def(
      "close",
      [](P& p) {
        std::unique_ptr<sdk::device::RawPublisherOps> raw;
        {
          std::lock_guard lock(p.mutex);
          raw = std::move(p.raw);
        }
      },
      kCloseDoc);
  cls.def("__repr__",
          [](const P& p) { return fmt::format("JointCommandPublisher(seq={})", p.seq.load()); });
  return cls;
}

py::object make_kivo_tactile_glove(const sdk::Device& device) {
  return py::cast(TactileGloveView{device});
}
py::object make_tactile_diagnostics_resource(const sdk::Device& device) {
  return py::cast(TactileDiagnosticsView{device});
}
py::object make_hand_model_path_resource(const sdk::Device& device) {
  return py::cast(HandModelPathView{device});
}
py::object make_hand_joint_command_resource(const KivoDeviceHandle& device) {
  return py::cast(JointCommandView{device});
}

}  // namespace kivo::python
