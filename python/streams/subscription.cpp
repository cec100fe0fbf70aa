#include "python/streams/subscription.hpp"

#include <stdexcept>

#include <fmt/core.h>

#include "python/streams/streaming_members.hpp"

namespace kivo::python {

SubscriptionInner::SubscriptionInner(SubscriptionState s) : state(std::move(s)) {}

Subscription Subscription::typed(sdk::hub::RawSubscription raw, std::uint16_t schema_id,
                                 std::string topic, std::string device_sn) {
  const PayloadOps* ops = payload_ops(schema_id);
  if (ops == nullptr) throw std::logic_error("no payload functions for a subscribed type");
  const std::uint16_t stream_id = raw.stream_id();
  return Subscription{std::string(ops->dtype),
                      std::move(topic),
                      std::move(device_sn),
                      std::make_shared<SubscriptionInner>(SubscriptionState(
                          std::in_place_type<TypedReceiver>, TypedReceiver{std::move(raw), ops})),
                      stream_id,
                      schema_id};
}

Subscription Subscription::json(client::stream::DeviceStream stream, std::string topic,
                                std::string device_sn) {
  return Subscription{"json",
                      std::move(topic),
                      std::move(device_sn),
                      std::make_shared<SubscriptionInner>(SubscriptionState(
                          std::in_place_type<client::stream::DeviceStream>, std::move(stream))),
                      0,
                      0};
}

std::string repr_text(const Subscription& s) {
  return fmt::format("Subscription(stream_id={}, dtype='{}')", s.stream_id, s.dtype);
}

py::object register_subscription(py::module_& scope, const ClassEntry& entry) {
  py::class_<Subscription> cls(scope, entry.name, entry.doc, py::is_final());
  cls.def_property_readonly(
      "dtype", [](const Subscription& s) { return s.dtype; },
      "str: what recv() returns: a record class's name (\"ImuData\"), a scalar's (\"u32\", "
      "\"str\", \"list[f32]\") or \"json\"");
  cls.def_property_readonly(
      "stream_id", [](const Subscription& s) { return s.stream_id; },
      "int: the stream id the device gave the subscription; 0 for computed streams and JSON "
      "topics");
  cls.def("__repr__", [](const Subscription& s) { return repr_text(s); });
  bind_subscription_members(cls);
  return cls;
}

}  // namespace kivo::python
