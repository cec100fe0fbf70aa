// The one place that instantiates the per-type payload functions, walking
// the record table's stream and host-computed types once.

#include "python/streams/payload_ops.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "python/streams/subscription.hpp"
#include "python/util/errors.hpp"
#include "python/values/py_types.hpp"
#include "python/values/typed_values.hpp"
#include "sdk/hub/typed_subscription.hpp"

namespace kivo::python {

namespace {

template <class T>
constexpr bool kPlainKind =
    std::is_arithmetic_v<T> || std::is_same_v<T, std::string> ||
    std::is_same_v<T, std::vector<std::uint8_t>> || std::is_same_v<T, std::vector<std::uint16_t>> ||
    std::is_same_v<T, std::vector<std::int16_t>> || std::is_same_v<T, std::vector<float>>;

template <class T, class L>
struct InList;
template <class T, class... U>
struct InList<T, TypeList<U...>> : std::bool_constant<(std::is_same_v<T, U> || ...)> {};

/// Sent as well as received: the stream types; host-computed records are
/// only received.
template <class T>
constexpr bool kSent = InList<T, StreamTypes>::value;

template <class T>
const PayloadOps& ops_of();

template <class T>
sdk::SdkResult<PayloadValue> decode(const sdk::hub::HubFrame& frame, std::uint8_t format) {
  auto value = sdk::hub::decode_frame<T>(frame, format);
  if (!value) return std::unexpected(std::move(value.error()));
  return PayloadValue(new T(std::move(*value)), &ops_of<T>());
}

template <class T>
PayloadValue from_py(py::handle obj) {
  if constexpr (kPlainKind<T>) {
    try {
      return PayloadValue(new T(value_from_py<T>(obj)), &ops_of<T>());
    } catch (py::error_already_set&) {
      raise_text(kivo_exception().ptr(), "Expected " + std::string(dtype_name<T>()) + " value");
    }
  } else {
    // Record refusals stay as they are.
    return PayloadValue(new T(value_from_py<T>(obj)), &ops_of<T>());
  }
}

template <class T>
PayloadValue take(py::handle obj) {
  return PayloadValue(new T(value_from_py<T>(obj)), &ops_of<T>());
}

template <class T>
PayloadValue make() {
  return PayloadValue(new T{}, &ops_of<T>());
}

template <class T>
py::object to_py(void* value) {
  return value_to_py(std::move(*static_cast<T*>(value)));
}

template <class T>
void drop(void* value) noexcept {
  delete static_cast<T*>(value);
}

template <class T>
const PayloadOps& ops_of() {
  static const PayloadOps ops = [] {
    PayloadOps o{core::schema::PayloadTraits<T>::id,
                 dtype_name<T>(),
                 core::schema::PayloadTraits<T>::display_name,
                 &decode<T>,
                 nullptr,
                 nullptr,
                 nullptr,
                 nullptr,
                 &to_py<T>,
                 &drop<T>};
    if constexpr (kSent<T>) {
      static_assert(core::payload::StreamCodable<T>);
      o.from_py = &from_py<T>;
      o.take = &take<T>;
      o.make = &make<T>;
      o.encode = &client::stream::encode_erased<T>;
    }
    return o;
  }();
  return ops;
}

template <class... T>
auto table_of(TypeList<T...>) {
  return std::array<const PayloadOps*, sizeof...(T)>{&ops_of<T>()...};
}

}  // namespace

PayloadValue::PayloadValue(PayloadValue&& other) noexcept
    : value_(std::exchange(other.value_, nullptr)), ops_(other.ops_) {}

PayloadValue& PayloadValue::operator=(PayloadValue&& other) noexcept {
  if (this != &other) {
    if (value_ != nullptr) ops_->drop(value_);
    value_ = std::exchange(other.value_, nullptr);
    ops_ = other.ops_;
  }
  return *this;
}

PayloadValue::~PayloadValue() {
  if (value_ != nullptr) ops_->drop(value_);
}

py::object PayloadValue::to_py() && {
  if (value_ == nullptr) {
    raise_text(kivo_exception().ptr(), "_Empty variant should never be constructed");
  }
  // Freed on return, also when the conversion fails.
  PayloadValue owned(std::move(*this));
  return owned.ops_->to_py(owned.value_);
}

client::stream::ErasedPayload PayloadValue::erased() const { return {ops_->encode, value_}; }

const PayloadOps* payload_ops(std::uint16_t schema_id) {
  static const auto stream = table_of(StreamTypes{});
  static const auto host = table_of(HostTypes{});
  auto match = [&](const PayloadOps* o) { return o->schema_id == schema_id; };
  if (auto it = std::ranges::find_if(stream, match); it != stream.end()) return *it;
  if (auto it = std::ranges::find_if(host, match); it != host.end()) return *it;
  return nullptr;
}

}  // namespace kivo::python
