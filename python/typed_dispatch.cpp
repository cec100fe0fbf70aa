#include "python/typed_dispatch.hpp"

#include <optional>
#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "base/num_text.hpp"
#include "core/schema/visit_type_id.hpp"
#include "python/errors.hpp"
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
  PyErr_SetString(kivo_exception().ptr(), text.c_str());
  throw py::error_already_set();
}

template <class T>
py::object get_arm(const TypedTarget& device, std::string_view path) {
  auto value = sdk::device::get_typed<T>(device, path);
  if (!value) throw_kivo_exception(value.error());
  return value_to_py(std::move(*value));
}

template <class T>
void set_arm(const TypedTarget& device, std::string_view path, py::handle value) {
  T v = value_from_py<T>(value);
  auto done = sdk::device::set_typed<T>(device, path, v);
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

}  // namespace

py::object typed_get_dispatch(const TypedTarget& device, std::string_view path,
                              std::uint16_t schema_id) {
  py::object out;
  if (with_arm<IsRecordArm>(schema_id,
                            [&]<class T>(std::type_identity<T>) { out = get_arm<T>(device, path); })) {
    return out;
  }
  return typed_get_scalar_dispatch(device, path, schema_id);
}

py::object typed_get_scalar_dispatch(const TypedTarget& device, std::string_view path,
                                     std::uint16_t schema_id) {
  py::object out;
  if (with_arm<IsScalarArm>(schema_id,
                            [&]<class T>(std::type_identity<T>) { out = get_arm<T>(device, path); })) {
    return out;
  }
  unsupported(schema_id, "GET", path);
}

void typed_set_dispatch(const TypedTarget& device, std::string_view path, std::uint16_t schema_id,
                        py::handle value) {
  if (with_arm<IsRecordArm>(schema_id, [&]<class T>(std::type_identity<T>) {
        set_arm<T>(device, path, value);
      })) {
    return;
  }
  typed_set_scalar_dispatch(device, path, schema_id, value);
}

void typed_set_scalar_dispatch(const TypedTarget& device, std::string_view path,
                               std::uint16_t schema_id, py::handle value) {
  if (with_arm<IsScalarArm>(schema_id, [&]<class T>(std::type_identity<T>) {
        set_arm<T>(device, path, value);
      })) {
    return;
  }
  unsupported(schema_id, "SET", path);
}

}  // namespace kivo::python
