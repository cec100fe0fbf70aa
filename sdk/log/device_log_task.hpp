#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/awaitable.hpp"
#include "base/task.hpp"
#include "client/error.hpp"
#include "client/stream/device_stream.hpp"
#include "sdk/error/sdk_error.hpp"
#include "sdk/log/device_log.hpp"

namespace kivo {
namespace base {
class Runtime;
}
namespace client {
class DeviceEntry;
}
}  // namespace kivo

/// Starting and ending a device's log capture.
namespace kivo::sdk::log {

/// A device stream as the capture's source: a closed stream (the device
/// client lost the device) ends the capture, other errors are reported and
/// skipped. It pushes: frames are handled on the thread that reads them.
class DeviceStreamSource final : public LogStreamSource {
 public:
  explicit DeviceStreamSource(client::stream::DeviceStream stream) : stream_(std::move(stream)) {}
  base::Awaitable<StreamItem> next() override;
  bool push_to(std::shared_ptr<LogItemSink> sink) override;

 private:
  client::stream::DeviceStream stream_;
};

/// What the device client knows of a device beyond its catalogue.
struct DeviceLogFacts {
  /// Serial number and firmware version of the device information reported
  /// at connect; both absent without it.
  std::optional<std::string> info_serial;
  std::optional<std::string> firmware_version;
  /// The runtime serving the device's backend; null: the shared background
  /// runtime.
  base::Runtime* runtime = nullptr;
};

/// A connected device as a capture start sees it.
struct LogSubject {
  /// Shown in brackets at the start of every message.
  std::string name;
  /// Path and access byte of each declared resource.
  std::vector<std::pair<std::string, std::uint8_t>> resources;
  DeviceLogFacts facts;
  /// Opens the device's stream of a path; blocks until the device took it.
  std::function<client::Result<client::stream::DeviceStream>(std::string_view)> subscribe;
};

/// The subject of a device client entry: its name, catalogue, device
/// information and streams. The capture runs on the background runtime, so
/// a holder of its task handle need not keep the entry's runtime alive.
LogSubject log_subject(std::shared_ptr<client::DeviceEntry> entry);

/// The subject of the device client's `device` as the SDK names it and with
/// the facts the SDK gives.
LogSubject log_subject(std::string name, std::shared_ptr<client::DeviceEntry> device,
                       DeviceLogFacts facts);

/// What `device` reported at connect, and the runtime serving its backend.
DeviceLogFacts log_facts(const client::DeviceEntry& device);

/// Starts the capture of `subject` unless it declares no subscribable "log"
/// resource: ends the capture this manager ran before, empties its replay
/// store and starts the task on the subject's runtime without waiting for
/// it. `options` supplies the fetch and the clock (defaults: the SDK's);
/// name, type and version come from the subject. The handle of the task,
/// empty when nothing was started.
base::TaskHandle start_device_log(LogSubject subject, std::shared_ptr<DeviceLogManager> manager,
                                  CaptureOptions options = {});

/// Puts a decoder built from `elf_path` in the manager's slot; its error as
/// Internal "Failed to set ELF: {}".
[[nodiscard]] SdkResult<void> set_device_log_elf(DeviceLogManager& manager,
                                                 const std::filesystem::path& elf_path);

}  // namespace kivo::sdk::log
