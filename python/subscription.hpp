#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <pybind11/pybind11.h>

#include "base/channel/async_mutex.hpp"
#include "client/stream/device_stream.hpp"
#include "core/payload/types.hpp"
#include "python/class_table.hpp"
#include "python/py_types.hpp"
#include "sdk/hub/typed_subscription.hpp"

/// The record behind a Python `Subscription`: what the receive side needs
/// later (data type, topic and device for the recorder, ids) and the
/// receiving end itself behind a FIFO async mutex.
namespace kivo::python {

namespace py = pybind11;

template <class A, class B>
struct ConcatList;
template <class... A, class... B>
struct ConcatList<TypeList<A...>, TypeList<B...>> {
  using type = TypeList<A..., B...>;
};

template <class L>
struct StateOf;
template <class... T>
struct StateOf<TypeList<T...>> {
  /// Nothing (never built), one typed subscription per payload type, or the
  /// raw stream of a JSON topic.
  using type =
      std::variant<std::monostate, sdk::hub::TypedSubscription<T>..., client::stream::DeviceStream>;
};

using SubscriptionState = StateOf<ConcatList<StreamTypes, HostTypes>::type>::type;

/// The state and the one permit that receiving and closing take.
struct SubscriptionInner {
  // Defined out of line: an inline body would build the variant's moves over
  // every payload type in each file that includes this one.
  explicit SubscriptionInner(SubscriptionState s);
  base::AsyncMutex mutex;
  SubscriptionState state;
};

/// The Python-visible name of a payload type: "u8" ... "f64", "bool", "str",
/// "list[u8]", "list[u16]", "list[i16]", "list[f32]", or the record's name.
template <class T>
constexpr std::string_view dtype_name() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "str";
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    return "list[u8]";
  } else if constexpr (std::is_same_v<T, std::vector<std::uint16_t>>) {
    return "list[u16]";
  } else if constexpr (std::is_same_v<T, std::vector<std::int16_t>>) {
    return "list[i16]";
  } else if constexpr (std::is_same_v<T, std::vector<float>>) {
    return "list[f32]";
  } else if constexpr (core::payload::Scalar<T>) {
    return core::payload::scalar_name<T>();
  } else {
    return PyRecord<T>::name;
  }
}

struct Subscription {
  std::string dtype;
  /// Path relative to the device, or the global resource's name.
  std::string topic;
  /// Serial number; empty for a global subscription.
  std::string device_sn;
  std::shared_ptr<SubscriptionInner> inner;
  std::uint16_t stream_id = 0;  ///< 0 for virtual resources and JSON topics
  std::uint16_t schema_id = 0;  ///< 0 for JSON topics

  template <class T>
  static Subscription new_typed(sdk::hub::TypedSubscription<T> sub, std::string topic,
                                std::string device_sn) {
    const std::uint16_t stream_id = sub.stream_id();
    return Subscription{
        std::string(dtype_name<T>()),
        std::move(topic),
        std::move(device_sn),
        std::make_shared<SubscriptionInner>(
            SubscriptionState(std::in_place_type<sdk::hub::TypedSubscription<T>>, std::move(sub))),
        stream_id,
        core::schema::PayloadTraits<T>::id};
  }

  /// A JSON topic's raw device stream: dtype "json", ids 0.
  static Subscription json(client::stream::DeviceStream stream, std::string topic,
                           std::string device_sn);
};

/// Gives a typed subscription's hub registration back; a second call on the
/// same subscription does nothing.
template <class T>
void close_hub_subscription(sdk::hub::TypedSubscription<T>& sub) {
  if (!sub.closed()) sub.close();
}

/// "Subscription(stream_id={}, dtype='{}')".
std::string repr_text(const Subscription& s);

py::object register_subscription(py::module_& scope, const ClassEntry& entry);

}  // namespace kivo::python
