#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "recording/error.hpp"
#include "recording/source.hpp"
#include "sdk/device/device.hpp"

/// The recording subscription dispatch: a schema type id known at run time
/// selects the payload type whose typed subscription a recorded channel
/// reads. Both dispatchers accept exactly the recordable types of the record
/// table. Target `kivo_recording::schema_dispatch`.
namespace kivo::sdk::recording {

using kivo::recording::RecordingResult;
using kivo::recording::RecordingSource;

/// The source of `topic` on `device` (used unchanged as the device path):
/// the typed subscribe of the id's type. A refused subscribe is the encode
/// error carrying the SDK error's text; an unsupported id is logged and
/// refused without touching the device.
[[nodiscard]] RecordingResult<std::unique_ptr<RecordingSource>> recording_subscription_dispatch(
    const Device& device, std::uint16_t schema_id, std::string_view topic);

/// The source of the global resource `resource`, merged over every
/// registered device that offers it, in the process-wide hub.
[[nodiscard]] RecordingResult<std::unique_ptr<RecordingSource>>
global_recording_subscription_dispatch(std::uint16_t schema_id, std::string_view resource);

}  // namespace kivo::sdk::recording
