#pragma once

#include <map>
#include <string>

#include "base/runtime.hpp"
#include "recording/handle.hpp"
#include "recording/recorder.hpp"
#include "sdk/device/device.hpp"

namespace kivo::sdk::recording {

using kivo::recording::RecordingHandle;

/// The devices handed to a start, by serial number (sorted, so the
/// "devices" metadata entry is too).
using DeviceMap = std::map<std::string, Device, std::less<>>;

/// The process-wide runtime of recordings that have none of their own: one
/// thread ("kivo-recorder"), started by the first use and never destroyed.
/// Its encoders gather frames, so a recording wakes it a bounded number of
/// times a second whatever its channels' rates, and nothing is handed from
/// thread to thread inside it. A start makes it first (`try_get`).
base::SharedRuntime& recorder_runtime();

/// Starts `recorder` into `output_path` with the devices that its Device
/// scope channels name (others may be given; they appear in the metadata):
/// opens each channel's source through the device-scoped or the global
/// recording dispatch and spawns the recording's tasks on `runtime`. Never
/// waits on the tasks; a dispatch may block on a device request (a
/// dependency read), which is allowed on a multi-thread runtime's thread.
[[nodiscard]] kivo::recording::RecordingResult<RecordingHandle> start_recording(
    const kivo::recording::TopicRecorder& recorder, const std::string& output_path,
    const DeviceMap& devices, base::Runtime& runtime,
    const kivo::recording::StartOptions& options = {});

}  // namespace kivo::sdk::recording
