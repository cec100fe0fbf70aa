#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/task.hpp"
#include "sdk/telemetry/config.hpp"
#include "sdk/telemetry/host.hpp"
#include "sdk/telemetry/uploader.hpp"

namespace kivo::base {
class Runtime;
}

/// Usage telemetry: an anonymous installation identity, events captured from
/// any thread, queued on disk by the "telemetry-worker" thread and uploaded
/// in batches. The module starts it once per process (`init`); `capture`
/// records an event. Nothing here ever fails towards a caller. Log targets
/// `kivo_sdk::telemetry` and below.
namespace kivo::sdk::telemetry {

/// Where telemetry looks and how long it waits; the defaults are the
/// system's and the product's.
struct TelemetryOptions {
  /// The home directory; an empty path means there is none.
  std::function<std::filesystem::path()> home_dir;
  Environment env = process_environment();
  queue::Clock now = [] { return std::chrono::system_clock::now(); };
  HostFiles host_files;
  /// How long start-up waits for the worker to report ready.
  std::chrono::milliseconds ready_timeout{5'000};
  /// The writer's flush period.
  std::chrono::milliseconds flush_interval{2'000};
  queue::UploadTimings upload;
  /// The uploader's pauses; default `base::sleep_for`.
  queue::Wait wait;
  /// Test aid: runs on the worker thread before it reports ready.
  std::function<void()> before_ready;
};

/// One telemetry instance. The process has one (`init`, `capture`, `handle`
/// below), which is never destroyed; tests make their own. Thread-safe.
class Telemetry {
 public:
  explicit Telemetry(TelemetryOptions options = {});
  /// Closes the event channel, lets the writer flush and stops the worker.
  ~Telemetry();
  Telemetry(const Telemetry&) = delete;
  Telemetry& operator=(const Telemetry&) = delete;

  /// Start-up once (later and concurrent calls wait for the first and do
  /// nothing), then records "sdk.init" with the host's properties. Blocks for
  /// at most `ready_timeout` waiting for the worker.
  void init(const TelemetryConfig& config);

  /// The start-up alone, once.
  void start(const TelemetryConfig& config);

  /// Records an event: `properties` (a JSON object; anything else counts as
  /// empty) gains the common properties it lacks, after its own in their
  /// order, and is queued. Nothing
  /// happens before start-up or when opted out. Never touches the disk while
  /// the worker runs.
  void capture(std::string_view event, const nlohmann::ordered_json& properties);

  /// The start-up's result; null until start-up completed.
  const TelemetryHandle* handle() const { return published_.load(std::memory_order_acquire); }

  /// The "sdk.init" properties: `os_version`, `arch`, `locale`, `timezone`.
  nlohmann::json startup_properties() const;

 private:
  void run_start(const TelemetryConfig& config);
  void enqueue(const TelemetryHandle& handle, CaptureEvent event) const;

  TelemetryOptions options_;
  std::once_flag once_;
  std::unique_ptr<TelemetryHandle> handle_;
  std::atomic<const TelemetryHandle*> published_{nullptr};
  std::unique_ptr<base::Runtime> runtime_;
  base::TaskHandle worker_;
};

/// Starts the process's telemetry once and records "sdk.init" (module
/// initialisation calls it).
void init(const TelemetryConfig& config);

/// Records an event with the process's telemetry; callable from any thread.
void capture(std::string_view event, const nlohmann::ordered_json& properties);

/// The process's handle; null before `init` completed.
const TelemetryHandle* handle();

}  // namespace kivo::sdk::telemetry
