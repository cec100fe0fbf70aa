#include "python/device/typed_dispatch.hpp"

#include <optional>
#include <string>

#include <fmt/core.h>

#include "base/num_text.hpp"
#include "python/device/front_ends.hpp"
#include "python/streams/payload_ops.hpp"
#include "python/util/errors.hpp"
#include "python/util/released_wait.hpp"

namespace kivo::python {

namespace {

[[noreturn]] void unsupported(std::uint16_t id, std::string_view op, std::string_view path) {
  std::string text = fmt::format("Unsupported schema_id: {} for {} on path: {}",
                                 base::num::hex_upper(id, 4), op, path);
  raise_text(kivo_exception().ptr(), text);
}

/// The functions of the stream-codable type of `id`; "Unsupported
/// schema_id" for `op` otherwise. One set of functions per type, made in
/// payload_ops.cpp: nothing here is per type.
const PayloadOps& arm_of(std::uint16_t id, std::string_view op, std::string_view path) {
  const PayloadOps* ops = payload_ops(id);
  if (ops == nullptr || ops->take == nullptr) {
    unsupported(id, op, path);
  }
  return *ops;
}

const sdk::device::TypeOps& device_ops(const PayloadOps& ops) {
  return *sdk::device::type_ops_for(ops.schema_id);
}

/// An SDK device handle with the path the front end resolved.
struct Found {
  sdk::Device device;
  sdk::device::ParamResource resolved;
};

// The wait on an owning device handle runs off the interpreter lock; the
// work owns the value it fills, as it may outlive the call.
py::object get_arm(Found found, const PayloadOps& ops) {
  const bool refused = !found.resolved.valid;
  auto value = run_resolved(refused,
                            [found = std::move(found), &type = device_ops(ops),
                             out = ops.make()]() mutable -> sdk::SdkResult<PayloadValue> {
                              auto done = sdk::device::get_core(found.device.target(),
                                                                found.resolved, type, out.get());
                              if (!done) return std::unexpected(std::move(done.error()));
                              return std::move(out);
                            });
  if (!value) throw_kivo_exception(value.error());
  return std::move(*value).to_py();
}

void set_arm(Found found, const PayloadOps& ops, py::handle value) {
  PayloadValue v = ops.take(value);
  const bool refused = !found.resolved.valid;
  auto done =
      run_resolved(refused, [found = std::move(found), &type = device_ops(ops), v = std::move(v)] {
        return sdk::device::set_core(found.device.target(), found.resolved, type, v.get());
      });
  if (!done) throw_kivo_exception(done.error());
}

// Opens the publisher (a device-link stream is open on return) and puts it
// behind a new state lock; nothing is sent.
Publisher publish_arm(const sdk::Device& device, std::string_view path, const PayloadOps& ops) {
  auto opened = run_released([device, p = std::string(path), &type = device_ops(ops)] {
    return device.open_payload_publisher(p, type.id, type.le_bytes);
  });
  if (!opened) throw_kivo_exception(opened.error());
  return Publisher::typed(std::move(*opened), ops.schema_id);
}

}  // namespace

py::object typed_get_dispatch(const sdk::Device& device, sdk::device::ParamResource resolved,
                              std::uint16_t schema_id) {
  const PayloadOps& ops = arm_of(schema_id, "GET", resolved.path);
  return get_arm(Found{device, std::move(resolved)}, ops);
}

Publisher typed_publish_dispatch(const sdk::Device& device, std::string_view path,
                                 std::uint16_t schema_id) {
  return publish_arm(device, path, arm_of(schema_id, "PUBLISH", path));
}

void typed_set_dispatch(const sdk::Device& device, sdk::device::ParamResource resolved,
                        std::uint16_t schema_id, py::handle value) {
  const PayloadOps& ops = arm_of(schema_id, "SET", resolved.path);
  set_arm(Found{device, std::move(resolved)}, ops, value);
}

}  // namespace kivo::python
