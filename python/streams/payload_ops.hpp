#pragma once

#include <cstdint>
#include <string_view>

#include <pybind11/pybind11.h>

#include "client/stream/typed_payload.hpp"
#include "sdk/error/sdk_error.hpp"

namespace kivo::sdk::hub {
class HubFrame;
}  // namespace kivo::sdk::hub

/// Payload values with their type erased: one table of per-type functions
/// (decode, to and from Python, encode) over the types a subscription or a
/// publisher carries, so that receiving and sending are written once, not
/// once per type. The functions are made in payload_ops.cpp only.
namespace kivo::python {

namespace py = pybind11;

struct PayloadOps;

/// One value of a payload type on the heap, with its type's functions;
/// empty when never made or moved from. Move-only.
class PayloadValue {
 public:
  PayloadValue() = default;
  /// Takes `value`, a T made by `new` where `ops` are T's.
  PayloadValue(void* value, const PayloadOps* ops) noexcept : value_(value), ops_(ops) {}
  PayloadValue(PayloadValue&& other) noexcept;
  PayloadValue& operator=(PayloadValue&& other) noexcept;
  PayloadValue(const PayloadValue&) = delete;
  PayloadValue& operator=(const PayloadValue&) = delete;
  ~PayloadValue();

  explicit operator bool() const { return value_ != nullptr; }
  /// The T held, for the type-erased codecs of the device layer.
  void* get() const { return value_; }

  /// A new Python object for the value (as `value_to_py`); consumes it.
  /// KivoException "_Empty variant should never be constructed" when empty.
  /// Interpreter lock held.
  py::object to_py() &&;

  /// The value for an untyped send; valid while this value lives.
  client::stream::ErasedPayload erased() const;

 private:
  void* value_ = nullptr;
  const PayloadOps* ops_ = nullptr;
};

/// The functions of one payload type.
struct PayloadOps {
  std::uint16_t schema_id = 0;
  /// The Python-visible name (`dtype_name`).
  std::string_view dtype;
  /// The type's name in the SDK's decode errors (its display name).
  std::string_view type_path;
  /// Decodes a hub frame in `format` (a record made in the process is
  /// copied); the hub's "Deserialization error: {}" on failure. Needs no
  /// interpreter lock.
  sdk::SdkResult<PayloadValue> (*decode)(const sdk::hub::HubFrame& frame, std::uint8_t format);
  /// The value taken out of a Python object (`value_from_py`), refused with
  /// KivoException "Expected {dtype} value" for the scalar and list kinds;
  /// null for types that are only received.
  PayloadValue (*from_py)(py::handle obj);
  /// The value taken out of a Python object exactly as `value_from_py`
  /// takes it (its own errors); null for types that are only received.
  PayloadValue (*take)(py::handle obj);
  /// A value-initialised T for a device read to fill; null for types that
  /// are only received.
  PayloadValue (*make)();
  /// Null for types that are only received.
  client::stream::ErasedPayload::Encode encode;
  /// Consumes the value.
  py::object (*to_py)(void* value);
  void (*drop)(void* value) noexcept;
};

/// The functions of the payload type of `schema_id`, a type of the record
/// table that Python sends or receives; null for any other id.
const PayloadOps* payload_ops(std::uint16_t schema_id);

}  // namespace kivo::python
