#include "python/subscription.hpp"

#include <fmt/format.h>

#include "python/streaming_members.hpp"

namespace kivo::python {

SubscriptionInner::SubscriptionInner(SubscriptionState s) : state(std::move(s)) {}

Subscription Subscription::json(client::stream::DeviceStream stream, std::string topic,
                                std::string device_sn) {
  return Subscription{
      "json",
      std::move(topic),
      std::move(device_sn),
      std::make_shared<SubscriptionInner>(
          SubscriptionState(std::in_place_type<client::stream::DeviceStream>, std::move(stream))),
      0,
      0};
}

std::string repr_text(const Subscription& s) {
  return fmt::format("Subscription(stream_id={}, dtype='{}')", s.stream_id, s.dtype);
}

py::object register_subscription(py::module_& scope, const ClassEntry& entry) {
  py::class_<Subscription> cls(scope, entry.name, entry.doc, py::is_final());
  cls.def_property_readonly("dtype", [](const Subscription& s) { return s.dtype; });
  cls.def_property_readonly("stream_id", [](const Subscription& s) { return s.stream_id; });
  cls.def("__repr__", [](const Subscription& s) { return repr_text(s); });
  bind_subscription_members(cls);
  return cls;
}

}  // namespace kivo::python
