#pragma once

#include <pybind11/pybind11.h>

#include "python/streams/publisher.hpp"
#include "python/streams/subscription.hpp"

/// The receiving and sending members of `Subscription` and `Publisher`.
namespace kivo::python {

namespace py = pybind11;

/// `recv` and `close` of a subscription.
void bind_subscription_members(py::class_<Subscription>& cls);

/// `send` and `close` of a publisher.
void bind_publisher_members(py::class_<Publisher>& cls);

}  // namespace kivo::python
