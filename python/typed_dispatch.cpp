#include "python/typed_dispatch.hpp"

#include <optional>
#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "base/num_text.hpp"
#include "core/schema/visit_type_id.hpp"
#include "python/errors.hpp"
#include "python/front_ends.hpp"
#include "python/released_wait.hpp"
#include "python/typed_values.hpp"

namespace kivo::python {

namespace {

using sdk::device::TypedTarget;

template <class T>
concept RecordArm = core::payload::StreamCodable<T> && core::schema::Record<T>;
template <class T>
concept ScalarArm = core::payload::StreamCodable<T> && !core::schema::Record<T>;

[[noreturn]] void unsupported(std::uint16_t id, std::string_view op, std::string_view path) {
  std::string text = fmt::format("Unsupported schema_id: {} for {} on path: {}",
                                 base::num::hex_upper(id, 4), op, path);
  raise_text(kivo_exception().ptr(), text);
}

// Typed device access, by handle kind.
template <class T>
sdk::SdkResult<T> read_typed(const TypedTarget& device, std::string_view path) {
  return sdk::device::get_typed<T>(device, path);
}
template <class T>
sdk::SdkResult<void> write_typed(const TypedTarget& device, std::string_view path, const T& v) {
  return sdk::device::set_typed<T>(device, path, v);
}

/// An SDK device handle, with what its catalogue holds for the path at hand
/// when the front end looked it up already.
struct Found {
  sdk::Device device;
  std::optional<sdk::device::LookedUp> looked_up;
  const sdk::device::LookedUp* lookup() const { return looked_up ? &*looked_up : nullptr; }
};

template <class T>
sdk::SdkResult<T> read_typed(const Found& found, std::string_view path) {
  return found.device.get<T>(path, found.lookup());
}
template <class T>
sdk::SdkResult<void> write_typed(const Found& found, std::string_view path, const T& v) {
  return found.device.set<T>(path, v, found.lookup());
}

// The wait on an owning device handle runs off the interpreter lock; a
// borrowed target cannot outlive the call and is read in place.
template <class T, class D>
auto read_released(const D& device, std::string_view path) {
  if constexpr (std::is_same_v<D, Found>) {
    return run_released([device, p = std::string(path)] { return read_typed<T>(device, p); });
  } else {
    return read_typed<T>(device, path);
  }
}

template <class T, class D>
py::object get_arm(const D& device, std::string_view path) {
  auto value = read_released<T>(device, path);
  if (!value) throw_kivo_exception(value.error());
  return value_to_py(std::move(*value));
}

template <class T, class D>
void set_arm(const D& device, std::string_view path, py::handle value) {
  T v = value_from_py<T>(value);
  sdk::SdkResult<void> done;
  if constexpr (std::is_same_v<D, Found>) {
    done = run_released([device, p = std::string(path), v = std::move(v)] {
      return write_typed<T>(device, p, v);
    });
  } else {
    done = write_typed<T>(device, path, v);
  }
  if (!done) throw_kivo_exception(done.error());
}

// Runs `arm` with the type of `id` when `Pick` admits it; false otherwise.
template <template <class> class Pick, class Arm>
bool with_arm(std::uint16_t id, Arm&& arm) {
  auto r = core::schema::visit_type_id(id, [&]<class T>(std::type_identity<T>) {
    if constexpr (Pick<T>::value) {
      arm(std::type_identity<T>{});
      return true;
    } else {
      return false;
    }
  });
  return r && *r;
}

template <class T>
struct IsRecordArm : std::bool_constant<RecordArm<T>> {};
template <class T>
struct IsScalarArm : std::bool_constant<ScalarArm<T>> {};

// Publishing: the payload types of the publisher's kinds.
template <class T, class L>
struct InList;
template <class T, class... U>
struct InList<T, TypeList<U...>> : std::bool_constant<(std::is_same_v<T, U> || ...)> {};
template <class T>
struct IsPublishRecordArm : std::bool_constant<RecordArm<T> && InList<T, StreamTypes>::value> {};
template <class T>
struct IsPublishScalarArm : std::bool_constant<ScalarArm<T> && InList<T, StreamTypes>::value> {};

// One arm: opens the publisher (a device-link stream is open on return) and
// puts it behind a new state lock; nothing is sent.
template <class T>
Publisher publish_arm(const sdk::Device& device, std::string_view path) {
  auto opened =
      run_released([device, p = std::string(path)] { return device.open_publisher<T>(p); });
  if (!opened) throw_kivo_exception(opened.error());
  return Publisher::typed(std::move(opened->payload()), core::schema::PayloadTraits<T>::id);
}

template <class D>
py::object get_dispatch(const D& device, std::string_view path, std::uint16_t schema_id,
                        bool records) {
  py::object out;
  auto arm = [&]<class T>(std::type_identity<T>) { out = get_arm<T>(device, path); };
  if (records && with_arm<IsRecordArm>(schema_id, arm)) return out;
  if (with_arm<IsScalarArm>(schema_id, arm)) return out;
  unsupported(schema_id, "GET", path);
}

template <class D>
void set_dispatch(const D& device, std::string_view path, std::uint16_t schema_id,
                  py::handle value, bool records) {
  auto arm = [&]<class T>(std::type_identity<T>) { set_arm<T>(device, path, value); };
  if (records && with_arm<IsRecordArm>(schema_id, arm)) return;
  if (with_arm<IsScalarArm>(schema_id, arm)) return;
  unsupported(schema_id, "SET", path);
}

}  // namespace

py::object typed_get_dispatch(const TypedTarget& device, std::string_view path,
                              std::uint16_t schema_id) {
  return get_dispatch(device, path, schema_id, true);
}

py::object typed_get_scalar_dispatch(const TypedTarget& device, std::string_view path,
                                     std::uint16_t schema_id) {
  return get_dispatch(device, path, schema_id, false);
}

void typed_set_dispatch(const TypedTarget& device, std::string_view path, std::uint16_t schema_id,
                        py::handle value) {
  set_dispatch(device, path, schema_id, value, true);
}

void typed_set_scalar_dispatch(const TypedTarget& device, std::string_view path,
                               std::uint16_t schema_id, py::handle value) {
  set_dispatch(device, path, schema_id, value, false);
}

py::object typed_get_dispatch(const sdk::Device& device, std::string_view path,
                              std::uint16_t schema_id, const sdk::device::LookedUp* looked_up) {
  const Found found{device, looked_up ? std::optional(*looked_up) : std::nullopt};
  return get_dispatch(found, path, schema_id, true);
}

Publisher typed_publish_dispatch(const sdk::Device& device, std::string_view path,
                                 std::uint16_t schema_id) {
  std::optional<Publisher> out;
  auto arm = [&]<class T>(std::type_identity<T>) { out = publish_arm<T>(device, path); };
  if (with_arm<IsPublishRecordArm>(schema_id, arm)) return std::move(*out);
  return typed_publish_scalar(device, path, schema_id);
}

Publisher typed_publish_scalar(const sdk::Device& device, std::string_view path,
                               std::uint16_t schema_id) {
  std::optional<Publisher> out;
  auto arm = [&]<class T>(std::type_identity<T>) { out = publish_arm<T>(device, path); };
  if (with_arm<IsPublishScalarArm>(schema_id, arm)) return std::move(*out);
  unsupported(schema_id, "PUBLISH", path);
}

void typed_set_dispatch(const sdk::Device& device, std::string_view path, std::uint16_t schema_id,
                        py::handle value, const sdk::device::LookedUp* looked_up) {
  const Found found{device, looked_up ? std::optional(*looked_up) : std::nullopt};
  set_dispatch(found, path, schema_id, value, true);
}

}  // namespace kivo::python
