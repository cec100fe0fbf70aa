#pragma once

#include <cstdint>
#include <string_view>

#include <pybind11/pybind11.h>

#include "python/streams/publisher.hpp"
#include "python/util/released_wait.hpp"
#include "sdk/device/device_handle.hpp"
#include "sdk/device/typed.hpp"

/// The typed GET and SET switches on a resource's schema type id. The arms
/// are the stream-codable types of the record table: records go through
/// their Python record class, scalars and vectors through the scalar part.
/// Both block on the device with the interpreter lock held.
namespace kivo::python {

namespace py = pybind11;

/// Reads `path` as the type of `schema_id` and returns the new Python object;
/// KivoException with the SDK error's text on failure.
py::object typed_get_dispatch(const sdk::device::TypedTarget& device, std::string_view path,
                              std::uint16_t schema_id);

/// Writes `value` (borrowed, never changed) to `path` as the type of
/// `schema_id`. The value is taken out of Python before any path check, so
/// a wrong value sends nothing.
void typed_set_dispatch(const sdk::device::TypedTarget& device, std::string_view path,
                        std::uint16_t schema_id, py::handle value);

/// Runs `work`, an operation on a resolved path, off the interpreter lock;
/// here when the path's check refused it (`refused`): the operation then
/// only reports the refusal, so a bad path never waits on another thread.
template <class F>
std::invoke_result_t<F&> run_resolved(bool refused, F work) {
  if (refused) return work();
  return run_released(std::move(work));
}

/// The same switches on an SDK device handle, for a path the front end
/// resolved (`sdk::Device::resolve`); errors name the path as given.
py::object typed_get_dispatch(const sdk::Device& device, sdk::device::ParamResource resolved,
                              std::uint16_t schema_id);
void typed_set_dispatch(const sdk::Device& device, sdk::device::ParamResource resolved,
                        std::uint16_t schema_id, py::handle value);

}  // namespace kivo::python
