#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <pybind11/pybind11.h>

#include "base/channel/async_mutex.hpp"
#include "client/stream/device_stream.hpp"
#include "core/payload/types.hpp"
#include "python/streams/payload_ops.hpp"
#include "python/util/async_bridge.hpp"
#include "python/util/class_entry.hpp"
#include "python/values/py_types.hpp"
#include "sdk/hub/typed_subscription.hpp"

/// The record behind a Python `Subscription`: what the receive side needs
/// later (data type, topic and device for the recorder, ids) and the
/// receiving end itself behind a FIFO async mutex.
namespace kivo::python {

namespace py = pybind11;

/// A typed subscription: the hub's untyped receiver and the functions of
/// its payload type.
struct TypedReceiver {
  sdk::hub::RawSubscription raw;
  const PayloadOps* ops;
};

/// Nothing (never built, or a JSON subscription after `close`), a typed
/// subscription, or the raw stream of a JSON topic.
using SubscriptionState = std::variant<std::monostate, TypedReceiver, client::stream::DeviceStream>;

/// The state and the one permit that receiving and closing take.
struct SubscriptionInner {
  explicit SubscriptionInner(SubscriptionState s);
  base::AsyncMutex mutex;
  SubscriptionState state;
  /// Guarded by `mutex`: values taken for an asynchronous receive whose
  /// future could not take them (cancelled, a time-out), oldest first; every
  /// receive takes these before the stream's next.
  std::deque<Deliver> returned;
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

/// The state of a Python `Subscription`: what it reads and the shared
/// receiver (`SubscriptionInner`, whose permit serialises receive and
/// close). Copies share the receiver; used from Python's threads.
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
    return typed(std::move(sub.raw()), core::schema::PayloadTraits<T>::id, std::move(topic),
                 std::move(device_sn));
  }

  /// A typed subscription of the payload type of `schema_id`, which
  /// `payload_ops` knows.
  static Subscription typed(sdk::hub::RawSubscription raw, std::uint16_t schema_id,
                            std::string topic, std::string device_sn);

  /// A JSON topic's raw device stream: dtype "json", ids 0.
  static Subscription json(client::stream::DeviceStream stream, std::string topic,
                           std::string device_sn);
};

/// Gives a typed subscription's hub registration back; a second call on the
/// same subscription does nothing.
inline void close_hub_subscription(sdk::hub::RawSubscription& sub) {
  if (!sub.closed()) sub.close();
}

/// "Subscription(stream_id={}, dtype='{}')".
std::string repr_text(const Subscription& s);

py::object register_subscription(py::module_& scope, const ClassEntry& entry);

}  // namespace kivo::python
