#include "sdk/recording/start.hpp"

#include <fmt/core.h>

#include "sdk/recording/dispatch.hpp"

namespace kivo::sdk::recording {

namespace {

// The dispatchers over the devices of one start.
class DeviceSources final : public kivo::recording::SourceOpener {
 public:
  explicit DeviceSources(const DeviceMap& devices) : devices_(devices) {}

  std::vector<std::string> device_serials() const override {
    std::vector<std::string> out;
    out.reserve(devices_.size());
    for (const auto& [sn, device] : devices_) out.push_back(sn);
    return out;
  }
  bool has_device(std::string_view sn) const override { return devices_.contains(sn); }
  RecordingResult<std::unique_ptr<RecordingSource>> open_device(std::string_view sn,
                                                                std::uint16_t schema_id,
                                                                std::string_view path) override {
    auto it = devices_.find(sn);
    if (it == devices_.end()) {
      return std::unexpected(kivo::recording::RecordingError::invalid_config(
          fmt::format("device '{}' not found", sn)));
    }
    return recording_subscription_dispatch(it->second, schema_id, path);
  }
  RecordingResult<std::unique_ptr<RecordingSource>> open_global(
      std::uint16_t schema_id, std::string_view resource) override {
    return global_recording_subscription_dispatch(schema_id, resource);
  }

 private:
  const DeviceMap& devices_;
};

}  // namespace

base::SharedRuntime& recorder_runtime() {
  // Leaked, as the SDK's other process-wide runtimes: a handle dropped late
  // still finishes its file on it.
  static constinit base::SharedRuntime runtime(
      [] { return base::Runtime::single_thread("kivo-recorder"); });
  return runtime;
}

kivo::recording::RecordingResult<RecordingHandle> start_recording(
    const kivo::recording::TopicRecorder& recorder, const std::string& output_path,
    const DeviceMap& devices, base::Runtime& runtime,
    const kivo::recording::StartOptions& options) {
  DeviceSources sources(devices);
  return recorder.start(output_path, sources, runtime, options);
}

}  // namespace kivo::sdk::recording
