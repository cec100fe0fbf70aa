#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <pybind11/pybind11.h>

#include "python/streams/publisher.hpp"
#include "python/streams/subscription.hpp"
#include "sdk/device/device_handle.hpp"

/// Device-level path front ends: a device-relative path to exactly one
/// device operation, chosen by the resource's schema type id and payload
/// format. Each converts its Python arguments with the interpreter lock
/// held, then waits on the device, or on a set of an SDK parameter, with it
/// released (`run_released`).
namespace kivo::python {

namespace py = pybind11;

/// The device's resource for a path resolved once (`sdk::Device::resolve`:
/// one leading '/' removed, '.' read as '/', one catalogue lookup): its
/// catalogue entry (admin-only ones are not offered), else the first of its
/// kind's virtual resources (internal ones included) of that name.
std::optional<sdk::resource::ResolvedResource> find_path(const sdk::Device& device,
                                                       const sdk::device::ParamResource& resolved);

/// `find_path`, raising KivoException "Resource not found: {}" on a miss.
sdk::resource::ResolvedResource resolve_path(const sdk::Device& device, std::string_view path);

/// Reads a resource (JSON text for JSON resources, else the typed GET) or,
/// for an unresolved path without '/', the SDK parameter (None when unset).
py::object get_path(const sdk::Device& device, std::string_view path);

/// Writes a resource or, for an unresolved path without '/', the SDK
/// parameter (its family's rules refuse a value of another type with
/// TypeError, a number that is not finite with ValueError). `value` is
/// borrowed and never changed.
void set_path(const sdk::Device& device, std::string_view path, py::handle value);

/// Runs an action; the internal virtual resources of the device's kind are
/// refused with PermissionError "Operation '{}' is not available".
void execute_path(const sdk::Device& device, std::string_view path);

/// A typed publisher of `path` as the type of `schema_id`: "Unsupported
/// schema_id: 0x{:04X} for PUBLISH on path: {}" for ids without a type.
Publisher typed_publish_dispatch(const sdk::Device& device, std::string_view path,
                                 std::uint16_t schema_id);

/// A publisher of `path`: the raw publisher of a JSON topic (dtype
/// "json({path})", stream id 0), else the typed publisher of its type.
Publisher publish_path(const sdk::Device& device, std::string_view path);

/// The typed subscribe of `path` as the type of `schema_id`: "Unsupported
/// schema_id: 0x{:04X} for SUBSCRIBE on path: {}" for ids without a
/// subscribable type, before anything is subscribed.
Subscription typed_subscribe_dispatch(const sdk::Device& device, std::string_view path,
                                      std::uint16_t schema_id);

/// Raises KivoException "Device disconnected" when the device's link is gone.
void refuse_if_disconnected(const sdk::Device& device);

/// A subscription of `path`: a virtual resource of the device's kind by its
/// fixed type, a JSON topic as its raw stream, any other resource typed;
/// "Device disconnected" once the device is gone.
Subscription subscribe_path(const sdk::Device& device, std::string_view path);

}  // namespace kivo::python
