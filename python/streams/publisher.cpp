#include "python/streams/publisher.hpp"

#include <stdexcept>

#include <fmt/core.h>

#include "python/streams/streaming_members.hpp"

namespace kivo::python {

PublisherInner::PublisherInner(PublisherStream s) : stream(std::move(s)) {}

Publisher Publisher::typed(sdk::PayloadPublisher publisher, std::uint16_t schema_id) {
  const PayloadOps* ops = payload_ops(schema_id);
  if (ops == nullptr || ops->from_py == nullptr) {
    throw std::logic_error("no payload functions for a published type");
  }
  const std::uint16_t stream_id = publisher.stream_id();
  return Publisher{std::string(ops->dtype),
                   std::make_shared<PublisherInner>(PublisherStream(
                       std::in_place_type<TypedSender>, TypedSender{std::move(publisher), ops})),
                   stream_id};
}

std::string repr_text(const Publisher& p) {
  return fmt::format("Publisher(stream_id={}, dtype='{}')", p.stream_id, p.dtype);
}

py::object register_publisher(py::module_& scope, const ClassEntry& entry) {
  py::class_<Publisher> cls(scope, entry.name, entry.doc, py::is_final());
  cls.def_property_readonly(
      "dtype", [](const Publisher& p) { return p.dtype; },
      "str: what send() takes: a record class's name (\"JointCommandFrame\"), a scalar's "
      "(\"u32\", \"list[f32]\") or \"json\"");
  cls.def_property_readonly(
      "stream_id", [](const Publisher& p) { return p.stream_id; },
      "int: the stream id the device gave the publisher");
  cls.def("__repr__", [](const Publisher& p) { return repr_text(p); });
  bind_publisher_members(cls);
  return cls;
}

}  // namespace kivo::python
