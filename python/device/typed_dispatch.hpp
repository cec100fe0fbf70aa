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
/// Both wait on the device off the interpreter lock, unless the path's check
/// refused it.
namespace kivo::python {

namespace py = pybind11;

/// Runs `work`, an operation on a resolved path, off the interpreter lock;
/// here when the path's check refused it (`refused`): the operation then
/// only reports the refusal, so a bad path never waits on another thread.
template <class F>
std::invoke_result_t<F&> run_resolved(bool refused, F work) {
  if (refused) return work();
  return run_released(std::move(work));
}

/// Reads the path the front end resolved (`sdk::Device::resolve`) as the
/// type of `schema_id` and returns the new Python object; KivoException with
/// the SDK error's text on failure, naming the path as given.
py::object typed_get_dispatch(const sdk::Device& device, sdk::device::ParamResource resolved,
                              std::uint16_t schema_id);
/// Writes `value` (borrowed, never changed) to the resolved path as the type
/// of `schema_id`. The value is taken out of Python before any path check,
/// so a wrong value sends nothing.
void typed_set_dispatch(const sdk::Device& device, sdk::device::ParamResource resolved,
                        std::uint16_t schema_id, py::handle value);

}  // namespace kivo::python
