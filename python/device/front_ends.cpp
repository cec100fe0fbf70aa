#include "python/device/front_ends.hpp"

#include <algorithm>
#include <string>

#include <fmt/core.h>

#include "base/num_text.hpp"
#include "core/schema/visit_type_id.hpp"
#include "python/device/typed_dispatch.hpp"
#include "python/streams/payload_ops.hpp"
#include "python/util/errors.hpp"
#include "python/util/path_split.hpp"
#include "python/util/released_wait.hpp"
#include "python/util/value_convert.hpp"
#include "sdk/families/registry/registry.hpp"
#include "sdk/params/rules.hpp"

namespace kivo::python {

namespace {

[[noreturn]] void raise(PyObject* type, const std::string& text) { raise_text(type, text); }

template <class T>
T value_or_raise_sdk(sdk::SdkResult<T> r) {
  if (!r) throw_kivo_exception(r.error());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

constexpr std::uint8_t kJson = 1;

template <class T>
concept Subscribable = core::payload::StreamCodable<T> ||
                       core::payload::codec_group<T>() == core::schema::CodecGroup::B;

/// The id names a type a Python subscription can carry.
bool subscribable(std::uint16_t schema_id) {
  bool yes = false;
  (void)core::schema::visit_type_id(
      schema_id, [&]<class T>(std::type_identity<T>) { yes = Subscribable<T>; });
  return yes;
}

/// `value` converted as a typed SET of the type of `ops` converts it.
core::payload::ParamValue typed_param(const PayloadOps& ops, const sdk::device::TypeOps& type,
                                      py::handle value) {
  PayloadValue typed = ops.take(value);
  auto converted = type.to_param(typed.get());
  if (!converted) raise(PyExc_OverflowError, converted.error().message());
  return std::move(*converted);
}

/// `value` for the SDK parameter `path` of `store`'s device: where its
/// family declares the parameter, converted to the declared type as a typed
/// SET converts it (TypeError, OverflowError); any value for a path no
/// family declares, and for a type no typed SET sends (a sequence of
/// numbers). The store's set judges what it holds.
core::payload::ParamValue sdk_param_value(const sdk::SdkParamStore& store, std::string_view path,
                                          py::handle value) {
  const auto* known = sdk::params::known_param(store.device_kind(), path);
  if (known == nullptr) return py_to_param_value(value);
  const PayloadOps* ops = payload_ops(known->schema_type_id);
  const sdk::device::TypeOps* type = sdk::device::type_ops_for(known->schema_type_id);
  const bool typed_set = ops != nullptr && ops->take != nullptr && type != nullptr;
  return typed_set ? typed_param(*ops, *type, value) : py_to_param_value(value);
}

/// Sets the SDK parameter `path` of the device's store, the interpreter lock
/// released: the family's rules may look at files. What the rules refuse
/// for its type is a TypeError, for its numbers a ValueError; any other
/// refusal is the store's error.
void set_sdk_param(const sdk::Device& device, std::string_view path, py::handle value) {
  auto param = sdk_param_value(*device.param_store(), path, value);
  auto done = run_released(
      [store = device.param_store(), p = std::string(path), param = std::move(param)]() mutable {
        return store->set(p, std::move(param));
      });
  if (done) return;
  using Refusal = sdk::SdkError::InvalidConfig::Refusal;
  if (const auto* refused = done.error().get_if<sdk::SdkError::InvalidConfig>()) {
    if (refused->refusal == Refusal::WrongType) raise(PyExc_TypeError, refused->message);
    if (refused->refusal == Refusal::NotAllowed) raise(PyExc_ValueError, refused->message);
  }
  throw_kivo_exception(done.error());
}

}  // namespace

std::optional<sdk::resource::ResolvedResource> find_path(const sdk::Device& device,
                                                       const sdk::device::ParamResource& resolved) {
  const auto* entry = resolved.resource.record();
  if (entry && !entry->internal) return sdk::resource::resolved(*entry);
  // Asked anew on every call: what the device offers comes and goes with it.
  const std::string_view key = resolved.resource.path();
  for (auto& r : device.virtual_resources_with_internal()) {
    if (r.path == key) return std::move(r);
  }
  return std::nullopt;
}

sdk::resource::ResolvedResource resolve_path(const sdk::Device& device, std::string_view path) {
  auto found = find_path(device, device.resolve(path));
  if (!found) raise(kivo_exception().ptr(), fmt::format("Resource not found: {}", path));
  return *found;
}

namespace {

// What the device lists at `path`; nothing when the path names an SDK
// parameter instead, which a closed connection refuses. A topic it does not
// list is refused.
std::optional<sdk::resource::ResolvedResource> find_on_device(
    const sdk::Device& device, const sdk::device::ParamResource& resolved, std::string_view path) {
  auto found = find_path(device, resolved);
  if (found) return found;
  if (is_topic_path(path)) {
    raise(kivo_exception().ptr(), fmt::format("Resource not found on device: '{}'", path));
  }
  refuse_if_disconnected(device);
  return std::nullopt;
}

}  // namespace

// GET and SET judge and look their path up once, here on the caller's
// thread; the work handed to another thread carries the answer.
py::object get_path(const sdk::Device& device, std::string_view path) {
  auto resolved = device.resolve(path);
  auto found = find_on_device(device, resolved, path);
  if (!found) {
    auto stored = device.param_store()->get(path);
    if (!stored) return py::none();
    return param_value_to_py(*stored);
  }
  if (found->payload_format == kJson) {
    const bool refused = !resolved.valid;
    auto bytes = value_or_raise_sdk(run_resolved(
        refused, [device, r = std::move(resolved)] { return device.get_param_raw(r); }));
    return json_text_to_py(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  return typed_get_dispatch(device, std::move(resolved), found->type_id);
}

void set_path(const sdk::Device& device, std::string_view path, py::handle value) {
  auto resolved = device.resolve(path);
  auto found = find_on_device(device, resolved, path);
  if (!found) {
    set_sdk_param(device, path, value);
    return;
  }
  if (found->payload_format == kJson) {
    std::string text = py_to_json(value);
    const bool refused = !resolved.valid;
    value_or_raise_sdk(
        run_resolved(refused, [device, r = std::move(resolved), text = std::move(text)] {
          return device.set_raw(
              r, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        }));
    return;
  }
  typed_set_dispatch(device, std::move(resolved), found->type_id, value);
}

void execute_path(const sdk::Device& device, std::string_view path) {
  // The family of the kind the device reported; none without device information.
  const std::uint8_t kind = sdk::resource::device_kind_code(device.client()->device_type(), false);
  const auto* row = sdk::families::find_virtual_resource(kind, path);
  if (row && row->internal) {
    raise(PyExc_PermissionError, fmt::format("Operation '{}' is not available", path));
  }
  value_or_raise_sdk(
      run_released([device, p = std::string(path)] { return device.execute_action(p); }));
}

Publisher publish_path(const sdk::Device& device, std::string_view path) {
  const auto found = resolve_path(device, path);
  if (found.payload_format == kJson) {
    auto raw = value_or_raise_sdk(run_released([client = device.client(), p = std::string(path)] {
      return sdk::Device::open_raw_publisher(*client, p);
    }));
    return Publisher{fmt::format("json({})", path),
                     std::make_shared<PublisherInner>(PublisherStream(std::move(raw))), 0};
  }
  return typed_publish_dispatch(device, path, found.type_id);
}

Subscription typed_subscribe_dispatch(const sdk::Device& device, std::string_view path,
                                      std::uint16_t schema_id) {
  const PayloadOps* ops = subscribable(schema_id) ? payload_ops(schema_id) : nullptr;
  if (ops == nullptr) {
    raise(kivo_exception().ptr(),
          fmt::format("Unsupported schema_id: {} for SUBSCRIBE on path: {}",
                      base::num::hex_upper(schema_id, 4), path));
  }
  const sdk::hub::PayloadType type{ops->schema_id, ops->type_path};
  auto sub = value_or_raise_sdk(run_released(
      [device, p = std::string(path), type] { return device.subscribe_raw(p, type); }));
  return Subscription::typed(std::move(sub), schema_id, std::string(path),
                             device.client()->serial_number());
}

void refuse_if_disconnected(const sdk::Device& device) {
  // A lost device's streams and resources went with it: neither the path
  // nor the session is what the caller needs to hear about.
  value_or_raise_sdk(sdk::device::check_connected(*device.client()));
}

Subscription subscribe_path(const sdk::Device& device, std::string_view path) {
  refuse_if_disconnected(device);
  const std::string_view p = strip_leading_slash(path);
  if (device.is_virtual_subscription(p)) {
    // Subscribed as the type its family's row gives; a row of a type Python
    // cannot carry is none of Python's.
    const auto* row = sdk::families::find_virtual_resource(
        sdk::Device::device_kind_code(*device.client()), p);
    if (!row || !subscribable(row->schema_id)) {
      raise(kivo_exception().ptr(), fmt::format("Unknown virtual resource: {}", p));
    }
    return typed_subscribe_dispatch(device, p, row->schema_id);
  }
  const auto found = resolve_path(device, path);
  if (found.payload_format == kJson) {
    auto stream = value_or_raise_sdk(run_released([client = device.client(), p = std::string(path)] {
      return sdk::Device::open_stream(*client, p);
    }));
    return Subscription::json(std::move(stream), std::string(path),
                              device.client()->serial_number());
  }
  return typed_subscribe_dispatch(device, path, found.type_id);
}

}  // namespace kivo::python
