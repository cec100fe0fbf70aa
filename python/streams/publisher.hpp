#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include <pybind11/pybind11.h>

#include "base/channel/async_mutex.hpp"
#include "python/streams/payload_ops.hpp"
#include "python/util/class_entry.hpp"
#include "python/values/py_types.hpp"
#include "sdk/device/publisher.hpp"
#include "sdk/device/raw_publisher.hpp"

/// The record behind a Python `Publisher`: its data type name, the sender
/// behind a FIFO async mutex, and the stream id the device assigned.
namespace kivo::python {

namespace py = pybind11;

/// A typed publisher: the untyped sender and the functions of its payload
/// type.
struct TypedSender {
  sdk::PayloadPublisher publisher;
  const PayloadOps* ops;
};

/// The sender: the raw publisher of a JSON topic, whose values are sent as
/// JSON text, or the typed publisher of one payload type of the record
/// table; the alternative is the publisher's kind and never changes.
using PublisherStream = std::variant<std::unique_ptr<sdk::device::RawPublisherOps>, TypedSender>;

/// The sender and the one permit that send and close take.
struct PublisherInner {
  explicit PublisherInner(PublisherStream s);
  base::AsyncMutex mutex;
  PublisherStream stream;
};

/// The state of a Python `Publisher`: its dtype and the shared sender
/// (`PublisherInner`, whose permit serialises send and close). Copies share
/// the sender; used from Python's threads.
struct Publisher {
  std::string dtype;
  std::shared_ptr<PublisherInner> inner;
  std::uint16_t stream_id = 0;  ///< 0 for network-reached devices and JSON topics

  /// A typed publisher of the payload type of `schema_id`, one that
  /// `payload_ops` knows to send.
  static Publisher typed(sdk::PayloadPublisher publisher, std::uint16_t schema_id);
};

/// "Publisher(stream_id={}, dtype='{}')", the dtype unescaped.
std::string repr_text(const Publisher& p);

py::object register_publisher(py::module_& scope, const ClassEntry& entry);

}  // namespace kivo::python
