#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/awaitable.hpp"
#include "base/cancel.hpp"
#include "core/schema/records.hpp"
#include "sdk/device/device.hpp"
#include "sdk/error/sdk_error.hpp"
#include "sdk/executor/device_operation_lock.hpp"

namespace kivo::sdk {
class SdkManager;
}  // namespace kivo::sdk

/// The firmware upgrade of one connected device: its context and phases.
namespace kivo::sdk::executor_registry::executors::upgrade {

/// Log targets of the upgrade's files.
inline constexpr std::string_view kEntryTarget = "kivo_sdk::execute::executors::upgrade::entry";
inline constexpr std::string_view kBaseTarget = "kivo_sdk::execute::executors::upgrade::base";
inline constexpr std::string_view kSimpleTarget = "kivo_sdk::execute::executors::upgrade::simple";
inline constexpr std::string_view kJointTarget = "kivo_sdk::execute::executors::upgrade::joint";

/// The state a progress report shows the caller. Not the device's own
/// `UpgradeStateInner`: the numbers differ (5 is Completed here, Erasing there).
enum class UpgradeState : std::uint8_t {
  Preparing = 0,     ///< the device is prepared and erased
  Transferring = 1,  ///< data is sent and received
  Processing = 2,    ///< the device writes and checks the image
  Rebooting = 4,     ///< the device reboots, or is expected to
  Completed = 5,
};

/// Where a run stands; only logged.
enum class UpgradePhase : std::uint8_t {
  Idle,
  Preparing,
  WaitingErase,
  Transferring,
  WaitingDevice,
  WaitingReboot,
  Done,
};
std::string_view phase_name(UpgradePhase phase);

/// Every time limit of a run. The defaults are the product's; tests scale
/// them down.
struct UpgradeTimings {
  /// One chunk SET.
  std::chrono::milliseconds chunk_timeout{1000};
  /// Finding the device again after a reboot or for the connection check,
  /// and confirming its state once back.
  std::chrono::milliseconds reconnect_timeout{15000};
  /// The whole erase phase; also sets the heartbeat tolerance while it runs.
  std::chrono::milliseconds erase_timeout{15000};
  /// Longest time without upgrade progress while the device processes.
  std::chrono::milliseconds processing_idle_timeout{180000};
  std::uint32_t chunk_attempts = 3;
  /// Wait for the Erasing confirmation after Prepare.
  std::chrono::milliseconds erase_confirm{2000};
  /// One status receive of the erase wait.
  std::chrono::milliseconds erase_receive{100};
  /// After removing the stale entry, and between reconnection attempts.
  std::chrono::milliseconds reconnect_pause{500};
  /// Reconnection after a disconnect during the erase.
  std::chrono::milliseconds erase_reconnect_budget{10000};
  /// One status receive while waiting for Ready after that reconnection.
  std::chrono::milliseconds ready_receive{500};
  /// Between status polls while the device processes.
  std::chrono::milliseconds poll_interval{2000};
  /// Before scanning for a rebooted device.
  std::chrono::milliseconds reboot_settle{2000};
  /// Connect options of each reconnection.
  std::uint16_t connect_timeout_ms = 1000;
  std::uint16_t connect_retry_count = 3;
  std::uint64_t time_sync_interval_ms = 30000;

  bool operator==(const UpgradeTimings&) const = default;
};

/// Default chunk size in bytes, and the largest one whose data request
/// still fits the 2048-byte request buffer with every varint at its widest.
inline constexpr std::size_t kDefaultChunkSize = 1400;
inline constexpr std::size_t kRequestBuffer = 2048;
inline constexpr std::size_t kMaxChunkSize = kRequestBuffer - 5 - 5 - 2 - 1;

/// The code of a cancelled run's `Execute` error: the device's own code for
/// an aborted upgrade ("Upgrade aborted").
inline constexpr std::uint32_t kCancelledCode = 10;

/// "Flash erase failed (code=0x0009)"; "Unknown error (no error code)" without a code.
std::string upgrade_error_text(std::optional<std::uint16_t> code);

/// The display name of a device upgrade state ("Erasing").
std::string_view state_name(core::schema::UpgradeStateInner state);

/// Display of a duration as the upgrade log shows it: "15s", "1.5s", "250ms", "12.5µs".
std::string duration_text(std::chrono::steady_clock::duration d);

/// A status value of the device's upgrade/status stream; nothing when it does not decode.
std::optional<core::schema::UpgradeStatusResponse> decode_status(
    std::span<const std::uint8_t> payload);

/// The 8-byte bundle target of a second hand's upgrade.
struct BundleTarget {
  std::uint32_t slave_bitmap = 0x00F7BDEF;
  std::uint16_t device_type = 0;
  bool upgrade_self = true;
};

/// Progress report handed to the sink: state, percent, message.
using ProgressSink = std::function<void(UpgradeState, std::uint8_t, std::string)>;

/// `base + value`, both as the phases compute percents: `value` in single
/// precision, clamped to 0..255 and truncated; the sum saturates at 255.
std::uint8_t scaled_percent(std::uint8_t base, float value);

/// The one-permit upgrade lock of a device (`executor::DeviceOperationLock`
/// of "upgrade"), so a reconnected handle of the same device sees it.
/// Dropping the guard logs "Upgrade lock released for device '{}'" and frees it.
class UpgradeLockGuard {
 public:
  /// The guard, or none when an upgrade of `sn` already runs.
  static std::unique_ptr<UpgradeLockGuard> try_lock(std::string sn, std::string name);
  ~UpgradeLockGuard();
  UpgradeLockGuard(const UpgradeLockGuard&) = delete;
  UpgradeLockGuard& operator=(const UpgradeLockGuard&) = delete;

 private:
  UpgradeLockGuard(executor::DeviceOperationLock held, std::string name)
      : held_(std::move(held)), name_(std::move(name)) {}
  executor::DeviceOperationLock held_;
  std::string name_;
};

/// The context of one upgrade run, owned by the run; the phases are its
/// coroutines and must be awaited while it lives. Not shared between tasks.
class UpgradeBase {
 public:
  /// Defaults from `device`: its name, serial number and bridge flag.
  UpgradeBase(Device device, std::shared_ptr<SdkManager> manager, UpgradeTimings timings);

  const std::string& name() const { return name_; }
  const std::string& sn() const { return sn_; }
  const std::optional<Device>& device() const { return device_; }
  const UpgradeTimings& timings() const { return timings_; }
  bool bridge() const { return bridge_; }

  std::size_t chunk_size = kDefaultChunkSize;
  std::uint32_t max_poll_failures = 3;
  std::optional<std::uint16_t> last_device_error;
  BundleTarget bundle;
  /// The request's cancellation token: the phases are raced against it and
  /// the transfer looks at it before each chunk.
  base::CancellationToken cancel;

  /// Sets `max_poll_failures` from the device's `upgrade_capability`
  /// (clamped to 1..30), else its fallback: 5 for a second hand on the
  /// joint path, 3 otherwise. Never fails.
  base::Awaitable<void> negotiate_capability(bool joint, std::uint16_t device_type);

  void set_progress_sink(ProgressSink sink) { sink_ = std::move(sink); }
  /// Hands a report to the sink and keeps its state and percent for a cancel's last report.
  void report_progress(UpgradeState state, std::uint8_t percent, std::string message);
  void set_phase(UpgradePhase phase);
  void start() { start_ = std::chrono::steady_clock::now(); }
  std::uint64_t elapsed_ms() const;

  /// The device's heartbeat miss limit; 0 without a heartbeat or handle.
  std::uint32_t session_timeout_count() const;
  void set_session_timeout_count(std::uint32_t count) const;

  /// Prepare, then wait for Ready, riding out one disconnect.
  base::Awaitable<SdkResult<void>> erase_phase(std::uint32_t total_size);
  /// Sends `firmware` in chunks; `firmware` must outlive the call. With
  /// `cancel` set it sends no further chunk and fails (`end_cancelled` then
  /// tells the device).
  base::Awaitable<SdkResult<void>> transfer(std::span<const std::uint8_t> firmware);
  /// Polls the status while the device processes: true when a reboot is to
  /// be awaited, false when the device completed without one.
  base::Awaitable<SdkResult<bool>> wait_processing();
  /// Finds the rebooted device again and confirms the upgrade's outcome.
  base::Awaitable<SdkResult<void>> wait_reboot();
  /// Brings back the bridge mode the run began with, when it changed.
  base::Awaitable<SdkResult<void>> verify();
  /// Ends a run whose `cancel` was set, once its phase has stopped. Before
  /// the last chunk went out: waits for a SET still in flight (at most a
  /// chunk time-out), sends the Cancel action when Prepare was sent (its
  /// failure only logged), brings back the bridge mode, reports the last
  /// state and percent with "Upgrade cancelled". After it the device
  /// processes the image and nothing is sent: the report and the error say
  /// it finishes on its own. The `Execute` error of "upgrade" with
  /// `kCancelledCode`.
  base::Awaitable<SdkError> end_cancelled();

  /// GET of `path` on the current handle, on a blocking thread.
  base::Awaitable<SdkResult<std::vector<std::uint8_t>>> get_raw(std::string path) const;
  /// SET of `path` on the current handle, on a blocking thread; a SET
  /// abandoned by its caller still ends before a cancel's Cancel is sent.
  base::Awaitable<SdkResult<void>> set_raw(std::string path, std::vector<std::uint8_t> payload);

 private:
  using Status = core::schema::UpgradeStatusResponse;

  base::Awaitable<void> remove_stale_entry();
  base::Awaitable<std::optional<Device>> try_reconnect(bool bridge_allowed);
  /// Reconnects until the budget is spent: the handle, or none.
  base::Awaitable<std::optional<Device>> reconnect_within(std::chrono::milliseconds budget,
                                                          bool bridge_allowed);
  base::Awaitable<SdkResult<void>> erase_reconnect(std::chrono::steady_clock::time_point window_end);
  base::Awaitable<SdkResult<void>> confirm_after_reboot();
  /// The error `end_cancelled` ends with.
  SdkError cancelled_error() const;

  std::string name_;
  std::string sn_;
  std::optional<Device> device_;
  std::shared_ptr<SdkManager> manager_;
  UpgradeTimings timings_;
  std::optional<std::chrono::steady_clock::time_point> start_;
  ProgressSink sink_;
  bool bridge_ = true;
  UpgradePhase phase_ = UpgradePhase::Idle;
  UpgradeState last_state_ = UpgradeState::Preparing;
  std::uint8_t last_percent_ = 0;
  /// Prepare was sent: the device has an upgrade a cancel must drop.
  bool prepare_sent_ = false;
  /// The last chunk went out: the device processes the image, which a
  /// cancel cannot undo.
  bool image_sent_ = false;
  /// Cancelled (as an event) once the last SET started has ended.
  std::optional<base::CancellationToken> set_done_;
};

/// Raises the device's heartbeat miss limit for the erase phase and puts
/// the saved value back on the context's current handle when dropped,
/// also when the run is cancelled.
class SessionTimeoutGuard {
 public:
  SessionTimeoutGuard(const UpgradeBase& base, std::uint32_t raised);
  ~SessionTimeoutGuard() { restore(); }
  SessionTimeoutGuard(const SessionTimeoutGuard&) = delete;
  SessionTimeoutGuard& operator=(const SessionTimeoutGuard&) = delete;
  /// Puts the saved value back now; later calls do nothing.
  void restore();

 private:
  const UpgradeBase& base_;
  std::uint32_t saved_ = 0;
  bool restored_ = false;
};

}  // namespace kivo::sdk::executor_registry::executors::upgrade
