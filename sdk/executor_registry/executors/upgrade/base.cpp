/*
 * Carries a firmware upgrade over a connection that drops and comes back: it sends the image in
 * chunks, polls the device while it works, reconnects after the reboot and winds up a cancelled
 * run. `transfer` comes before `wait_processing`, whose result says whether `wait_reboot` is
 * needed. The steps share `device_`, which is empty while the connection is down, and flags that
 * tell `end_cancelled` how far the run got. Blocking client calls are handed to the blocking pool
 * and awaited, so the coroutine's own thread is not held up.
 */
#include "sdk/executor_registry/executors/upgrade/base.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/core.h>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/timeout.hpp"
#include "client/manager/device_manager.hpp"
#include "core/frame/device_kind.hpp"
#include "core/payload/codec.hpp"
#include "core/payload/postcard.hpp"
#include "sdk/error/client_errors.hpp"
#include "sdk/manager/manager.hpp"

namespace kivo::sdk::executor_registry::executors::upgrade {

namespace {

using Clock = std::chrono::steady_clock;
using core::schema::UpgradeStateInner;
using Status = core::schema::UpgradeStatusResponse;
using std::chrono::milliseconds;

constexpr std::string_view kTarget = kBaseTarget;

}  // namespace

// Picks the largest unit that gives a whole part of at least 1 and drops trailing zeros:
// 1,500,000,000 ns gives "1.5s" and 2,000,000 ns gives "2ms".
std::string duration_text(std::chrono::steady_clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  auto trimmed = [](std::int64_t whole, std::int64_t frac, int digits, std::string_view unit) {
    // Padding to the full number of digits keeps the leading zeros of the fraction: 1,050,000 ns
    // leaves 50,000, which becomes "050000" and then "05", so the text is "1.05ms" and not
    // "1.5ms".
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    return f.empty() ? fmt::format("{}{}", whole, unit) : fmt::format("{}.{}{}", whole, f, unit);
  };
  if (ns >= 1'000'000'000) return trimmed(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return trimmed(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return trimmed(ns / 1'000, ns % 1'000, 3, "µs");
  return fmt::format("{}ns", ns);
}

// The reason for a failed decode is dropped, as the polling loops only note that the answer was
// unreadable and ask again.
std::optional<core::schema::UpgradeStatusResponse> decode_status(std::span<const std::uint8_t> payload) {
  auto decoded = core::payload::postcard_decode<Status>(payload);
  if (!decoded) return std::nullopt;
  return *decoded;
}

// ------------------------------------------------------------- texts and values

std::string_view phase_name(UpgradePhase phase) {
  switch (phase) {
    case UpgradePhase::Idle:
      return "Idle";
    case UpgradePhase::Preparing:
      return "Preparing";
    case UpgradePhase::WaitingErase:
      return "WaitingErase";
    case UpgradePhase::Transferring:
      return "Transferring";
    case UpgradePhase::WaitingDevice:
      return "WaitingDevice";
    case UpgradePhase::WaitingReboot:
      return "WaitingReboot";
    case UpgradePhase::Done:
      return "Done";
  }
  // Reached by a value that none of the cases names, such as an integer cast to the enum.
  return "Unknown";
}

std::string_view state_name(UpgradeStateInner state) {
  for (const auto& [value, name] : core::schema::EnumTraits<UpgradeStateInner>::variants) {
    if (value == state) return name;
  }
  return "Unknown";
}

// The number stays in the text even when the code has no entry: 12 ends in "(code=0x000C)", and 99
// gives "Unknown error (code=0x0063)".
std::string upgrade_error_text(std::optional<std::uint16_t> code) {
  if (!code) return "Unknown error (no error code)";
  std::string_view text = "Unknown error";
  switch (*code) {
    case 1: text = "Flash write failed"; break;
    case 2: text = "SHA-256 verification failed"; break;
    case 3: text = "Firmware too large"; break;
    case 4: text = "Invalid offset"; break;
    case 5: text = "Upgrade timeout"; break;
    case 6: text = "Channel full"; break;
    case 7: text = "Invalid upgrade session"; break;
    case 8: text = "Invalid device state for upgrade operation"; break;
    case 9: text = "Flash erase failed"; break;
    case 10: text = "Upgrade aborted"; break;
    case 11: text = "Failed to restore flash memory-mapped mode"; break;
    case 12: text = "Slave upgrade failed (joint/tactile node failure)"; break;
    case 13: text = "Firmware product does not match this device"; break;
    case 255: text = "Device internal error"; break;
    default: break;
  }
  // "{:#06X}" would print "0X000C"; the prefix stays lower-case.
  return fmt::format("{} (code=0x{:04X})", text, *code);
}

// Adds `value` to `base`, dropping its fraction and stopping at 255: base 45 and 6.6 give 51. NaN
// and out-of-range values are dealt with before the cast, because converting a float that does not
// fit the integer type is undefined behaviour.
std::uint8_t scaled_percent(std::uint8_t base, float value) {
  const float clamped = std::isnan(value) ? 0.0F : std::clamp(value, 0.0F, 255.0F);
  const unsigned sum = base + static_cast<unsigned>(clamped);
  return static_cast<std::uint8_t>(std::min(sum, 255U));
}

// ------------------------------------------------------------------- the lock

std::unique_ptr<UpgradeLockGuard> UpgradeLockGuard::try_lock(std::string sn, std::string name) {
  // The operation name is fixed, so two upgrades of one serial number exclude each other whatever
  // `name` they run under; `name` serves the log.
  auto held = executor::DeviceOperationLock::try_take("upgrade", std::move(sn));
  if (!held) return nullptr;
  return std::unique_ptr<UpgradeLockGuard>(new UpgradeLockGuard(std::move(*held), std::move(name)));
}

// Said before the permit, a member, is freed.
UpgradeLockGuard::~UpgradeLockGuard() {
  KIVO_INFO(kTarget, "Upgrade lock released for device '{}'", name_);
}

// ------------------------------------------------------------------ the context

UpgradeBase::UpgradeBase(Device device, std::shared_ptr<SdkManager> manager,
                         UpgradeTimings timings)
    : name_(device.label()),
      sn_(device.sn()),
      manager_(std::move(manager)),
      timings_(timings),
      bridge_(device.enable_bridge()) {
  // Moved last, since the initializers above read from `device`. Name, serial number and bridge
  // setting are kept apart from it because they are needed to reconnect while `device_` is empty.
  device_ = std::move(device);
}

void UpgradeBase::report_progress(UpgradeState state, std::uint8_t percent,
                                  std::string message) {
  // Remembered even without a sink, because `end_cancelled` repeats the last state and percent
  // with its closing message.
  last_state_ = state;
  last_percent_ = percent;
  if (sink_) sink_(state, percent, std::move(message));
}

void UpgradeBase::set_phase(UpgradePhase phase) {
  KIVO_DEBUG(kTarget, "Upgrade phase: {} -> {}", phase_name(phase_), phase_name(phase));
  phase_ = phase;
}

std::uint64_t UpgradeBase::elapsed_ms() const {
  // Before the start time is set there is nothing to measure from, so the result is 0.
  if (!start_) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<milliseconds>(Clock::now() - *start_).count());
}

std::uint32_t UpgradeBase::session_timeout_count() const {
  if (!device_) return 0;
  return device_->client()->session_timeout_count();
}

// Const because it changes the client's setting and no member of this object. Without a device the
// call has no effect.
void UpgradeBase::set_session_timeout_count(std::uint32_t count) const {
  if (!device_) return;
  device_->client()->set_session_timeout_count(count);
}

asio::awaitable<SdkResult<std::vector<std::uint8_t>>> UpgradeBase::get_raw(std::string path) const {
  if (!device_) co_return std::unexpected(SdkError::Disconnected{});
  auto client = device_->client();
  // The lambda holds its own copies of the client handle and path, so it does not depend on this
  // coroutine's frame if the caller stops waiting while the GET is running.
  auto pending = base::spawn_blocking([client, path]() -> SdkResult<std::vector<std::uint8_t>> {
    auto got = client::DeviceManager::get_raw(*client, path);
    if (!got) return std::unexpected(from_client_error(std::move(got.error())));
    return std::move(*got);
  });
  auto got = co_await std::move(pending);
  // Two layers of failure: this one means that the blocking task itself failed, while the device's
  // or client's own error is inside the value and is passed on by the next line.
  if (!got) co_return std::unexpected(SdkError::internal(got.error().message()));
  co_return std::move(*got);
}

asio::awaitable<SdkResult<void>> UpgradeBase::set_raw(std::string path,
                                                      std::vector<std::uint8_t> payload) {
  if (!device_) co_return std::unexpected(SdkError::Disconnected{});
  auto client = device_->client();
  base::CancellationToken done;
  // `set_done_` stands for the latest SET. `end_cancelled` waits on it, since a SET whose caller
  // gave up still runs to its end on the blocking thread.
  set_done_ = done;
  auto pending = base::spawn_blocking(
      [client, path, payload = std::move(payload), done]() -> client::Result<void> {
        auto sent = client::DeviceManager::set_raw(*client, path, payload);
        // Signalled after success and failure alike: it says that the SET is over, not that it
        // worked.
        done.cancel();
        return sent;
      });
  auto sent = co_await std::move(pending);
  if (!sent) co_return std::unexpected(SdkError::internal(sent.error().message()));
  co_return map_client_result(std::move(*sent));
}

asio::awaitable<void> UpgradeBase::negotiate_capability(bool joint, std::uint16_t device_type) {
  // The default is set before anything is asked, so each early return below leaves a usable limit:
  // 5 failed polls for a joint upgrade of a Hand2, 3 otherwise.
  const std::uint32_t fallback =
      joint && device_type == core::frame::kind_code(core::frame::DeviceKind::Hand2) ? 5 : 3;
  max_poll_failures = fallback;
  if (!device_) {
    KIVO_WARN(kTarget, "No device handle, skipping capability negotiation");
    co_return;
  }
  auto asking = get_raw("upgrade_capability");
  auto got = co_await std::move(asking);
  if (!got) {
    KIVO_INFO(kTarget, "No upgrade_capability resource, using device-specific defaults");
    co_return;
  }
  core::payload::PostcardReader reader(*got);
  auto version = reader.varint<std::uint16_t>();
  // Starts out as an error, so that an unreadable version also counts as an unreadable limit. The
  // limit follows the version in the payload and cannot be located without it.
  core::payload::PostcardResult<std::uint32_t> limit = std::unexpected(
      core::payload::PostcardError{core::payload::PostcardErrorKind::DeserializeUnexpectedEnd});
  if (version) limit = reader.varint<std::uint32_t>();
  if (!limit) {
    KIVO_WARN(kTarget, "Failed to deserialize upgrade_capability: {}, using device-specific defaults",
              "Deserialization error");
    co_return;
  }
  // Keeps the device's answer within 1 to 30 polls: 0 becomes 1 and 100 becomes 30.
  max_poll_failures = std::clamp<std::uint32_t>(*limit, 1, 30);
  KIVO_INFO(kTarget, "Negotiated upgrade capability: version={}, max_poll_failures={}", *version,
            max_poll_failures);
}

// ------------------------------------------------------------------ reconnection

asio::awaitable<void> UpgradeBase::remove_stale_entry() {
  auto manager = manager_;
  auto name = name_;
  // The result is ignored, as is that of the blocking task, so the callers go on to scan whether
  // or not there was an entry to remove.
  auto pending = base::spawn_blocking([manager, name]() { (void)manager->disconnect(name); });
  (void)co_await std::move(pending);
}

asio::awaitable<std::optional<Device>> UpgradeBase::try_reconnect(bool bridge_allowed) {
  ConnectOptions options;
  options.timeout_ms = timings_.connect_timeout_ms;
  options.retry_count = timings_.connect_retry_count;
  // Bridge mode is asked for only if the device had it when the upgrade began and the caller
  // allows it for this connection.
  options.enable_bridge = bridge_ && bridge_allowed;
  options.auto_time_sync_interval_ms = timings_.time_sync_interval_ms;
  auto manager = manager_;
  auto pending = base::spawn_blocking(
      [manager, sn = sn_, name = name_, options]() -> std::optional<Device> {
        auto found = manager->scan();
        if (!found) return std::nullopt;
        // Matched by serial number, so another device that shows up in the scan is not taken for
        // this one. It is then connected under its former name.
        const bool seen = std::ranges::any_of(
            *found, [&](const DiscoveredDevice& d) { return d.sn == sn; });
        if (!seen) return std::nullopt;
        auto connected = manager->connect(SnTarget{sn}, name, options);
        if (!connected) {
          KIVO_WARN(kTarget, "Failed to reconnect: {}, retrying...", connected.error().message());
          return std::nullopt;
        }
        return std::move(*connected);
      });
  auto got = co_await std::move(pending);
  // A failed task, a failed scan, an unseen device and a refused connection all end as none, which
  // `reconnect_within` takes as a reason to try again.
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

asio::awaitable<std::optional<Device>> UpgradeBase::reconnect_within(milliseconds budget,
                                                                     bool bridge_allowed) {
  const auto start = Clock::now();
  // The budget is tested before each attempt, so a budget of zero returns none without trying.
  while (Clock::now() - start < budget) {
    // An attempt once begun is finished: the last may end past the budget.
    auto attempt = try_reconnect(bridge_allowed);
    auto device = co_await std::move(attempt);
    if (device) co_return device;
    co_await base::sleep_for(timings_.reconnect_pause);
  }
  co_return std::nullopt;
}

asio::awaitable<SdkResult<void>> UpgradeBase::transfer(std::span<const std::uint8_t> firmware) {
  if (!device_) co_return std::unexpected(SdkError::Disconnected{});
  const std::size_t size = firmware.size();
  // Rounds up, which needs a `chunk_size` above 0. With a chunk size of 4096, 10,000 bytes give
  // (10,000 + 4095) / 4096 = 3 chunks, the last one holding the remaining 1808 bytes.
  const std::size_t chunks = (size + chunk_size - 1) / chunk_size;
  KIVO_INFO(kTarget, "Transferring {} bytes in {} chunks (chunk_size={})", size, chunks,
            chunk_size);
  const auto began = Clock::now();
  std::vector<std::uint64_t> durations;
  durations.reserve(chunks);
  std::array<std::uint8_t, kRequestBuffer> buffer{};
  for (std::size_t i = 0; i < chunks; ++i) {
    const std::size_t offset = i * chunk_size;
    const auto slice = firmware.subspan(offset, std::min(chunk_size, size - offset));
    const bool is_last = i + 1 == chunks;
    core::schema::UpgradeDataRequest request;
    // The total goes out with the first chunk only; later chunks carry 0 there and are placed by
    // their offset.
    request.total_size = i == 0 ? static_cast<std::uint32_t>(size) : 0;
    request.offset = static_cast<std::uint32_t>(offset);
    request.data.assign(slice.begin(), slice.end());
    request.is_last = is_last;
    auto written = core::payload::postcard_encode_fields(request, buffer);
    // The request has to fit the fixed buffer together with its other fields, so encoding fails
    // when `chunk_size` is too large for `kRequestBuffer`.
    if (!written) co_return std::unexpected(from_client_error(client::ClientError::serialize_error()));
    std::vector<std::uint8_t> payload(buffer.begin(), buffer.begin() + *written);
    const auto chunk_start = Clock::now();

    // Without this test the loop below would send once even when no attempts are allowed, because
    // it compares the count after sending.
    if (timings_.chunk_attempts == 0) {
      co_return std::unexpected(SdkError::internal("Max retries exceeded"));
    }
    for (std::uint32_t attempt = 1;; ++attempt) {
      // Looked at before each send as well: the race stops this phase only
      // at its next wait, after this SET would have gone out (a cancel from
      // a progress callback is set on this very task).
      if (cancel.is_cancelled()) co_return std::unexpected(cancelled_error());
      // Set before the send, not after its success: a last chunk whose answer is lost or late may
      // still have reached the device, and a cancel must then treat the image as sent.
      if (is_last) image_sent_ = true;
      // An abandoned SET finishes on its blocking thread; its answer is dropped.
      auto pending = base::with_timeout(set_raw("upgrade_data", payload), timings_.chunk_timeout);
      auto outcome = co_await std::move(pending);
      SdkResult<void> sent;
      if (!outcome) {
        KIVO_WARN(kTarget, "Chunk transfer timeout after {}ms", timings_.chunk_timeout.count());
        sent = std::unexpected(SdkError::OperationTimeout{});
      } else {
        sent = std::move(*outcome);
      }
      if (sent) break;
      // With three attempts, failures 1 and 2 are retried at once and failure 3 is returned to the
      // caller. The same payload and offset are sent each time.
      if (attempt >= timings_.chunk_attempts) {
        KIVO_ERROR(kTarget, "Chunk send failed after {} attempts: {}", timings_.chunk_attempts,
                   sent.error().message());
        co_return std::unexpected(std::move(sent.error()));
      }
      KIVO_WARN(kTarget, "Chunk send failed (attempt {}/{}): {}, retrying...", attempt,
                timings_.chunk_attempts, sent.error().message());
    }
    // `chunk_start` is taken before the attempt loop, so the time of a retried chunk includes its
    // failed attempts.
    durations.push_back(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - chunk_start).count()));
    // Called only after the push above, so the division never meets an empty list.
    auto mean = [&] {
      std::uint64_t sum = 0;
      for (auto d : durations) sum += d;
      return sum / durations.size();
    };
    if ((i + 1) % 100 == 0 || is_last) {
      KIVO_INFO(kTarget, "Chunk {}/{}: elapsed={}, avg_chunk={}us", i + 1, chunks,
                duration_text(Clock::now() - began), mean());
    }
    const float ratio = static_cast<float>(i + 1) / static_cast<float>(chunks) * 100.0F;
    const std::uint8_t pct = scaled_percent(0, ratio);
    // Maps the transfer to 10 to 45 percent of the whole upgrade, in integer steps. Chunk 1 of 3
    // gives 33, so 10 + 35 * 33 / 100 = 21, and the last chunk gives 45, where `wait_processing`
    // carries on.
    report_progress(UpgradeState::Transferring, static_cast<std::uint8_t>(10 + 35 * pct / 100),
                    fmt::format("Transferring {}/{}  ({:.1f}%)", i + 1, chunks,
                                static_cast<float>(pct)));
    KIVO_TRACE(kTarget, "Sent chunk {}/{}, offset={}, size={}, is_last={}", i + 1, chunks, offset,
               slice.size(), is_last);
    if (is_last) {
      const auto total = Clock::now() - began;
      const double seconds = std::chrono::duration<double>(total).count();
      const auto [lo, hi] = std::ranges::minmax(durations);
      KIVO_INFO(kTarget,
                "Transfer complete: {} chunks in {}, avg={}us, min={}us, max={}us, "
                "throughput={:.1f}KB/s",
                chunks, duration_text(total), mean(), lo, hi,
                seconds > 0 ? static_cast<double>(size) / seconds / 1024.0 : 0.0);
    }
  }
  co_return SdkResult<void>{};
}

// ---------------------------------------------------------------- processing

asio::awaitable<SdkResult<bool>> UpgradeBase::wait_processing() {
  // True means that a reboot is under way or assumed, so `wait_reboot` comes next; false means
  // that the device finished without one. An error ends the upgrade.
  KIVO_INFO(kTarget, "Waiting for device processing (GET poll mode, max_failures={})",
            max_poll_failures);
  const auto idle_s = timings_.processing_idle_timeout.count() / 1000;
  // Only a state that shows the upgrade going on renews the idle window: a
  // device that answers Idle or nonsense has dropped the upgrade.
  auto last_progress = Clock::now();
  std::uint32_t failures = 0;
  std::optional<std::string> answering;  // what the last answered poll said
  for (;;) {
    if (Clock::now() - last_progress > timings_.processing_idle_timeout) {
      // What the idle timeout means depends on the last poll. A device that still answers is not
      // rebooting, so this is an error; one that has gone silent is taken to be rebooting.
      if (answering) {
        KIVO_ERROR(kTarget,
                   "Device answered without upgrade progress for {}s (last status: {}), giving up",
                   idle_s, *answering);
        co_return std::unexpected(SdkError::OperationTimeout{});
      }
      KIVO_INFO(kTarget,
                "Idle timeout ({}s) exceeded since last successful poll, assuming device is "
                "rebooting",
                idle_s);
      report_progress(UpgradeState::Rebooting, 80, "Timeout, device may be rebooting...");
      co_return true;
    }
    co_await base::sleep_for(timings_.poll_interval);
    if (!device_) co_return true;
    auto polling = get_raw("upgrade_status");
    auto got = co_await std::move(polling);
    if (!got) {
      ++failures;
      // Forgets the earlier answer, so that the idle timeout judges the device by its latest poll.
      answering.reset();
      KIVO_INFO(kTarget, "GET poll failed ({}/{})", failures, max_poll_failures);
      if (failures >= max_poll_failures) {
        KIVO_INFO(kTarget, "Device unreachable after {} consecutive failures, assuming reboot",
                  failures);
        report_progress(UpgradeState::Rebooting, 80, "Device disconnected, waiting for reboot...");
        co_return true;
      }
      continue;
    }
    // Failures count only in a row, and an answer that does not decode also ends the row. With a
    // limit of 3, two failures followed by an answer need three more failures before a reboot is
    // assumed.
    failures = 0;
    auto status = decode_status(*got);
    if (!status) {
      answering = "undecodable";
      continue;
    }
    const std::uint8_t p = status->progress;
    KIVO_INFO(kTarget, "Device status: {}, progress: {}", state_name(status->state), p);
    answering = std::string(state_name(status->state));
    if (status->state != UpgradeStateInner::Idle) last_progress = Clock::now();
    switch (status->state) {
      case UpgradeStateInner::Idle:
        break;
      case UpgradeStateInner::Receiving:
        // The device's own percentage is scaled to a fifth and added to 45: 50 percent received
        // reports 45 + 10 = 55.
        report_progress(UpgradeState::Transferring,
                        scaled_percent(45, static_cast<float>(p) * 0.2F),
                        fmt::format("Device receiving {}%", p));
        break;
      case UpgradeStateInner::Upgrading:
        // Same scale from a base of 60: 50 percent reports 70 and 100 percent reports 80, the
        // value at which the reboot reports start.
        report_progress(UpgradeState::Processing,
                        scaled_percent(60, static_cast<float>(p) * 0.2F),
                        fmt::format("Device upgrading {}%", p));
        break;
      case UpgradeStateInner::Rebooting:
        KIVO_INFO(kTarget, "Device entering reboot state");
        report_progress(UpgradeState::Rebooting, 80, "Device preparing to reboot...");
        co_return true;
      case UpgradeStateInner::Failed: {
        // Kept as a number beside the error, whose text holds the code only in formatted form.
        last_device_error = status->error_code;
        const auto text = upgrade_error_text(status->error_code);
        KIVO_ERROR(kTarget, "Device upgrade failed: {}", text);
        co_return std::unexpected(SdkError::internal(fmt::format("Device upgrade failed: {}", text)));
      }
      // Out of place at this stage but not fatal: polling goes on, and since these states are not
      // Idle they have renewed the idle window above.
      case UpgradeStateInner::Erasing:
      case UpgradeStateInner::Ready:
        KIVO_WARN(kTarget, "Unexpected state {} during device processing",
                  state_name(status->state));
        break;
      case UpgradeStateInner::Completed:
        KIVO_INFO(kTarget, "Device upgrade completed without reboot (all targets version-matched)");
        co_return false;
    }
  }
}

// -------------------------------------------------------------------- reboot

asio::awaitable<SdkResult<void>> UpgradeBase::wait_reboot() {
  KIVO_INFO(kTarget, "Waiting for device {} to reboot...", name_);
  report_progress(UpgradeState::Rebooting, 85, "Waiting for device reboot...");
  // The handle is dropped before the manager's entry is removed. From here until a reconnect
  // succeeds `device_` is empty, so `get_raw` and `set_raw` answer Disconnected, and it stays
  // empty if the reconnect fails.
  device_.reset();
  KIVO_INFO(kTarget, "Removing stale connection entry for '{}'", name_);
  co_await remove_stale_entry();
  KIVO_INFO(kTarget, "Waiting 2s for device to reboot...");
  // Scanning at once could find the device before it has gone down and connect to it just ahead of
  // the reboot.
  co_await base::sleep_for(timings_.reboot_settle);
  report_progress(UpgradeState::Rebooting, 90, "Scanning devices...");
  KIVO_INFO(kTarget, "Scanning for device to come back online...");
  auto found = co_await reconnect_within(timings_.reconnect_timeout, true);
  if (!found) co_return std::unexpected(SdkError::ConnectionTimeout{});
  KIVO_INFO(kTarget, "Reconnected to device {} after reboot", name_);
  device_ = std::move(*found);
  report_progress(UpgradeState::Rebooting, 95, "Reconnected, verifying...");
  // Needs the new handle in place, since the status is read through `device_`.
  co_return co_await confirm_after_reboot();
}

asio::awaitable<SdkResult<void>> UpgradeBase::confirm_after_reboot() {
  // Reconnecting proves nothing: a device that failed or rolled back comes
  // back too. Only Idle or Completed after the reboot count as success.
  const auto end = Clock::now() + timings_.reconnect_timeout;
  // Holds what the latest poll gave, so that the final error can say why the upgrade was not
  // confirmed.
  std::string last = "no answer";
  for (;;) {
    auto polling = get_raw("upgrade_status");
    auto got = co_await std::move(polling);
    if (!got) {
      last = got.error().message();
    } else if (auto status = decode_status(*got); !status) {
      last = "undecodable status";
    } else {
      KIVO_INFO(kTarget, "Device status after reboot: {}, progress: {}", state_name(status->state),
                status->progress);
      switch (status->state) {
        case UpgradeStateInner::Idle:
        case UpgradeStateInner::Completed:
          co_return SdkResult<void>{};
        case UpgradeStateInner::Failed: {
          last_device_error = status->error_code;
          const auto text = upgrade_error_text(status->error_code);
          KIVO_ERROR(kTarget, "Device upgrade failed: {}", text);
          co_return std::unexpected(
              SdkError::internal(fmt::format("Device upgrade failed: {}", text)));
        }
        // A device still at work after the reboot is polled again until the deadline; unlike
        // Failed, such a state decides nothing yet.
        default:
          last = std::string(state_name(status->state));
          break;
      }
    }
    // Tested after the poll, so the status is asked for at least once however short the timeout
    // is.
    if (Clock::now() >= end) break;
    co_await base::sleep_for(timings_.poll_interval);
  }
  KIVO_ERROR(kTarget, "Upgrade not confirmed after reconnect: {}", last);
  co_return std::unexpected(
      SdkError::internal(fmt::format("Upgrade not confirmed after reconnect: {}", last)));
}

asio::awaitable<SdkResult<void>> UpgradeBase::verify() {
  if (!device_) co_return std::unexpected(SdkError::Disconnected{});
  // Compares the present connection with the bridge setting recorded at the start. If they agree
  // nothing is touched; otherwise the device is reconnected with the recorded setting.
  if (device_->enable_bridge() == bridge_) co_return SdkResult<void>{};
  device_.reset();
  // The old entry goes before the reconnect, which uses the same name.
  co_await remove_stale_entry();
  co_await base::sleep_for(timings_.reconnect_pause);
  auto found = co_await reconnect_within(timings_.reconnect_timeout, true);
  if (!found) co_return std::unexpected(SdkError::ConnectionTimeout{});
  device_ = std::move(*found);
  co_return SdkResult<void>{};
}

// ----------------------------------------------------------------- cancellation

SdkError UpgradeBase::cancelled_error() const {
  // The code is the same in both cases; only the text tells the user whether the device will still
  // apply the image.
  return SdkError::Execute{
      "upgrade",
      image_sent_ ? "Upgrade cancelled by user after the whole image was sent; the device "
                    "finishes the upgrade on its own"
                  : "Upgrade cancelled by user",
      kCancelledCode};
}

// Winds up a cancelled run and returns the error to report. Failures on the way are logged and do
// not replace it, so the caller sees a cancellation in any case.
asio::awaitable<SdkError> UpgradeBase::end_cancelled() {
  // Once the last chunk may have arrived the device goes on by itself, so no Cancel is sent and
  // the connection is left as it is.
  if (image_sent_) {
    KIVO_WARN(kTarget,
              "Upgrade of {} cancelled after the whole image was sent; the device finishes it on "
              "its own",
              name_);
    // Repeats the last state and percent, so that the message changes while the progress shown
    // stays where it was.
    report_progress(last_state_, last_percent_,
                    "Upgrade cancelled; the device finishes the upgrade on its own");
    co_return cancelled_error();
  }
  KIVO_INFO(kTarget, "Upgrade of {} cancelled by user in phase {}", name_, phase_name(phase_));
  // A Cancel is sent only if a prepare request went out before and there is still a connection to
  // send it on.
  if (prepare_sent_ && device_) {
    // After the SET still in flight, so the device sees no chunk after the Cancel.
    if (set_done_) {
      // Returns at once if that SET has already ended, because its token stays cancelled. The time
      // limit keeps a hanging SET from holding up the cancel for good.
      auto ending = base::with_timeout(set_done_->cancelled(), timings_.chunk_timeout);
      (void)co_await std::move(ending);
    }
    core::schema::UpgradeControlRequest request;
    request.action = core::schema::UpgradeAction::Cancel;
    auto sending =
        base::with_timeout(set_raw("upgrade_control", core::payload::postcard_encode(request)),
                           timings_.chunk_timeout);
    auto sent = co_await std::move(sending);
    // Folds the two layers into one result: no answer in time becomes a timeout error, otherwise
    // the SET's own result counts.
    SdkResult<void> told = sent ? std::move(*sent) : std::unexpected(SdkError::OperationTimeout{});
    if (told) {
      KIVO_INFO(kTarget, "Sent upgrade cancel to {}", name_);
    } else {
      KIVO_WARN(kTarget, "Failed to send upgrade cancel to {}: {}", name_, told.error().message());
    }
  }
  if (device_) {
    // Follows the Cancel because it may drop the connection on which the Cancel has to travel.
    auto restoring = verify();
    auto restored = co_await std::move(restoring);
    if (!restored) {
      KIVO_WARN(kTarget, "Bridge mode of {} not restored after the cancel: {}", name_,
                restored.error().message());
    }
  }
  report_progress(last_state_, last_percent_, "Upgrade cancelled");
  co_return cancelled_error();
}

// ------------------------------------------------------------- session timeout

SessionTimeoutGuard::SessionTimeoutGuard(const UpgradeBase& base, std::uint32_t raised)
    : base_(base), saved_(base.session_timeout_count()) {
  // The old count is read in the initializer list, before this write; the other way round,
  // `restore` would put back the raised value.
  base_.set_session_timeout_count(raised);
}

// Works once: a later call does nothing and so cannot overwrite a count set in the meantime. The
// saved value goes to the client that `base_` holds at the time of the call, which after a reboot
// is the reconnected one.
void SessionTimeoutGuard::restore() {
  if (restored_) return;
  restored_ = true;
  base_.set_session_timeout_count(saved_);
}

}  // namespace kivo::sdk::executor_registry::executors::upgrade
