#include "python/hand/joint_command.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "core/payload/codec.hpp"
#include "core/schema/records.hpp"
#include "python/device/ext_args.hpp"
#include "python/util/errors.hpp"
#include "python/util/released_wait.hpp"
#include "sdk/device/device.hpp"
#include "sdk/error/client_errors.hpp"

namespace kivo::python {
namespace {

namespace schema = core::schema;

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

constexpr const char* kPublishDoc =
    "publish($self)\n--\n\nCreate a typed publisher for the joint_command topic.";
constexpr const char* kSendDoc =
    "send($self, joints)\n--\n\n"
    "Send a command (position + velocity + effort per joint) for all 20 joints.\n\n"
    "Use `JointCommand(0.0, 0.0, 0.0)` for joints you don't want to command.";
constexpr const char* kCloseDoc =
    "close($self)\n--\n\nClose the publisher and release the PUB stream.";

}  // namespace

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
      "device", [](const V& v) { return v.handle; }, "The device this resource belongs to.");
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

py::object make_hand_joint_command_resource(const KivoDeviceHandle& device) {
  return py::cast(JointCommandView{device});
}

}  // namespace kivo::python
