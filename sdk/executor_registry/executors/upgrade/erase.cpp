/*
 * Sends the prepare command that starts a device's erase, then waits until the device reports
 * Ready or Failed or the time runs out. The status stream is opened before the command is sent, so
 * a quick first status is not missed. A short confirmation wait reads that stream alone; the main
 * loop then takes statuses and client events, whichever comes first. A disconnect of this device
 * moves the work to the reconnect path, which finds the device again, opens a new stream and waits
 * for what is left of the same window.
 */
#include "base/async.hpp"
#include "sdk/executor_registry/executors/upgrade/base.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/multiple_exceptions.hpp>
#include <fmt/core.h>

#include "base/log.hpp"
#include "base/race.hpp"
#include "base/runtime.hpp"
#include "base/timeout.hpp"
#include "client/manager/device_entry.hpp"
#include "core/payload/codec.hpp"
#include "core/payload/postcard.hpp"
#include "sdk/error/client_errors.hpp"
#include "sdk/manager/manager.hpp"

// The erase phase, apart from the rest of the upgrade: its waits race the
// status stream against the client's events, the costliest code to compile.
namespace kivo::sdk::executor_registry::executors::upgrade {

namespace {

using Clock = std::chrono::steady_clock;
using core::schema::UpgradeStateInner;
using Status = core::schema::UpgradeStatusResponse;


/// The client's names of the disconnect reasons, as the erase log shows them.
std::string_view reason_name(client::DisconnectReason reason) {
  switch (reason) {
    case client::DisconnectReason::UserInitiated:
      return "UserInitiated";
    case client::DisconnectReason::HeartbeatTimeout:
      return "HeartbeatTimeout";
    case client::DisconnectReason::TransportError:
      return "TransportError";
    case client::DisconnectReason::SessionInvalid:
      return "SessionInvalid";
  }
  // Reached only by a value that has no case above.
  return "Unknown";
}

/// What one status receive gave.
struct Received {
  // Empty after a timeout, an undecodable value and a stream failure alike; only `error` tells the
  // last one apart.
  std::optional<Status> status;
  /// The stream's failure, when it failed.
  std::optional<std::string> error;
};

/// One status receive within `limit`: a decoded status, or nothing on a
/// timeout or an undecodable value. A lag is received past; after a stream
/// failure the rest of `limit` is slept, so a dead stream is not spun on.
asio::awaitable<Received> receive_status(client::stream::DeviceStream& stream,
                                         Clock::duration limit) {
  // The end is fixed once, so lags do not extend the limit: with 500 ms and a lag after 200 ms,
  // the next receive gets 300 ms.
  const auto end = Clock::now() + limit;
  for (;;) {
    const auto left = end - Clock::now();
    if (left <= Clock::duration::zero()) co_return Received{};
    auto pending = base::with_timeout(stream.recv(), left);
    auto got = co_await std::move(pending);
    // The result has two levels: the outer one is empty on a timeout, the inner one holds the
    // message or the stream's error.
    if (!got) co_return Received{};
    // An undecodable value returns at once with both fields empty, before `limit` is used up; the
    // stream still counts as alive.
    if (*got) co_return Received{decode_status((*got)->span()), std::nullopt};
    if (got->error().kind() == client::ClientError::Kind::Lagged) continue;
    // In a race with the events this sleep can still be cut short, so a disconnect is seen at once
    // even on a dead stream.
    const auto rest = end - Clock::now();
    if (rest > Clock::duration::zero()) co_await base::sleep_for(rest);
    co_return Received{std::nullopt, got->error().message()};
  }
}

/// Races the status stream against the device client's events; `status_first`
/// decides which of the two is started first.
using Raced = std::variant<Received, std::expected<manager::ClientEvent, base::ChannelError>>;
// The first side to finish without an exception wins and the other is cancelled. The result does
// not depend on the start order: index 0 is the status, index 1 the event.
asio::awaitable<Raced> race(client::stream::DeviceStream& stream, manager::EventReceiver& events,
                            Clock::duration limit, bool status_first) {
  using namespace asio::experimental::awaitable_operators;
  try {
    if (status_first) {
      auto status = receive_status(stream, limit);
      auto event = events.recv();
      auto r = co_await (std::move(status) || std::move(event));
      if (r.index() == 0) co_return Raced(std::in_place_index<0>, std::get<0>(std::move(r)));
      co_return Raced(std::in_place_index<1>, std::get<1>(std::move(r)));
    }
    auto event = events.recv();
    auto status = receive_status(stream, limit);
    auto r = co_await (std::move(event) || std::move(status));
    // The operands are swapped here, so index 0 of `r` is the event and goes to index 1 of
    // `Raced`.
    if (r.index() == 0) co_return Raced(std::in_place_index<1>, std::get<0>(std::move(r)));
    co_return Raced(std::in_place_index<0>, std::get<1>(std::move(r)));
  } catch (const asio::multiple_exceptions&) {
    // Both sides were cancelled: the run itself is being dropped.
    std::rethrow_exception(base::first_cause(std::current_exception()));
  }
}

// `Device::open_stream` blocks, so it runs on a blocking thread and not on the coroutine's. The
// lambda holds its own copy of the client handle, which stays valid there even if this coroutine
// is dropped while it waits. A failure becomes an Internal error with the same text.
asio::awaitable<SdkResult<client::stream::DeviceStream>> open_status_stream(Device device) {
  auto client = device.client();
  auto pending = base::spawn_blocking(
      [client]() { return Device::open_stream(*client, "upgrade_status"); });
  auto opened = co_await std::move(pending);
  if (!opened) co_return std::unexpected(SdkError::internal(opened.error().message()));
  co_return std::move(*opened);
}

/// What came while the erase was being confirmed: Erasing, or the Ready or
/// Failed that came before any Erasing, kept for the main wait (a fast
/// device must not be taken for a silent one).
struct Confirmation {
  // At most one of the two members is set; neither is when the time ran out first.
  bool erasing = false;
  std::optional<Status> kept;
};

// Reads statuses for at most `confirm`, in receives of at most `receive` each. States other than
// Erasing, Ready and Failed are passed over.
asio::awaitable<Confirmation> wait_erasing(client::stream::DeviceStream& stream,
                                           Clock::duration confirm, Clock::duration receive) {
  Confirmation out;
  const auto confirm_end = Clock::now() + confirm;
  while (Clock::now() < confirm_end) {
    // The last receive is cut to the time left: with 3 s to confirm and receives of 2 s, the
    // second gets 1 s.
    const auto limit = std::min<Clock::duration>(receive, confirm_end - Clock::now());
    auto got = co_await receive_status(stream, limit);
    // A stream failure is passed over too. `receive_status` has then slept out its limit, so this
    // loop does not spin.
    if (!got.status) continue;
    if (got.status->state == UpgradeStateInner::Erasing) {
      out.erasing = true;
      break;
    }
    if (got.status->state == UpgradeStateInner::Ready ||
        got.status->state == UpgradeStateInner::Failed) {
      out.kept = got.status;
      break;
    }
  }
  co_return out;
}

/// "Device preparation failed: {}" for a Failed status.
SdkError preparation_failed(const Status& s) {
  return SdkError::internal(
      fmt::format("Device preparation failed: {}", upgrade_error_text(s.error_code)));
}

}  // namespace


// -------------------------------------------------------------------- the erase

asio::awaitable<SdkResult<void>> UpgradeBase::erase_phase(std::uint32_t total_size) {
  KIVO_INFO(kBaseTarget, "Starting erase phase, total_size={}", total_size);
  report_progress(UpgradeState::Preparing, 3, "Initializing device...");
  if (!device_) co_return std::unexpected(SdkError::Disconnected{});
  auto opening = open_status_stream(*device_);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // Optional, so that the stream can be closed on a disconnect, before the device is looked for
  // again.
  std::optional<client::stream::DeviceStream> stream(std::move(*opened));
  KIVO_INFO(kBaseTarget, "Subscribed to upgrade/status for erase phase");

  core::schema::UpgradeControlRequest prepare;
  prepare.action = core::schema::UpgradeAction::Prepare;
  prepare.total_size = total_size;
  // Set before the send, so it holds even when the send fails or the run is stopped while sending:
  // the device may have the command by then.
  prepare_sent_ = true;
  auto sending = set_raw("upgrade_control", core::payload::postcard_encode(prepare));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  KIVO_INFO(kBaseTarget, "Sent prepare command, waiting for Erasing state...");
  report_progress(UpgradeState::Preparing, 4, "Device preparing...");

  auto confirming = wait_erasing(*stream, timings_.erase_confirm, timings_.erase_receive);
  auto [confirmed, kept] = co_await std::move(confirming);
  if (confirmed) report_progress(UpgradeState::Preparing, 5, "Device preparing...");
  // Also reached when an early Ready or Failed was kept. A missing confirmation is not an error;
  // the loop below decides the outcome.
  if (!confirmed) {
    KIVO_WARN(kBaseTarget, "Did not receive Erasing confirmation, assuming erase started");
  }

  std::unique_ptr<manager::EventReceiver> events = manager_->subscribe_events();
  // The window opens after the confirmation wait, which is therefore not counted in
  // `erase_timeout`. A reconnect gets this same end and no new window.
  const auto window_end = Clock::now() + timings_.erase_timeout;
  bool status_first = true;
  bool stream_alive = true;
  for (;;) {
    // A kept status is handled in the first pass, without a receive or a look at the clock; later
    // passes find `kept` empty.
    std::optional<Status> status = std::exchange(kept, std::nullopt);
    std::optional<manager::ClientEvent> event;
    if (!status) {
      // Checked only between receives, so the phase can run past the window by up to about one
      // `erase_receive`.
      if (Clock::now() >= window_end) break;
      // The branches follow which sources still work: both, the stream alone, the events alone or
      // none. A null receiver counts as a closed one.
      if (events && stream_alive) {
        auto raced = co_await race(*stream, *events, timings_.erase_receive, status_first);
        // The start order alternates, so that when both sides have something ready the same one
        // does not win each time.
        status_first = !status_first;
        if (raced.index() == 0) {
          auto& got = std::get<0>(raced);
          // Final for this stream: it is not received from again, and only a reconnect opens a new
          // one.
          if (got.error) stream_alive = false;
          status = got.status;
        } else {
          auto& got = std::get<1>(raced);
          // An error other than Closed, such as a lag, leaves the receiver in use and the pass
          // without a result. A closed receiver must go, or it would end each later race at once.
          if (got) {
            event = std::move(*got);
          } else if (got.error().kind() == base::ChannelErrorKind::Closed) {
            events.reset();
          }
        }
      } else if (stream_alive) {
        auto got = co_await receive_status(*stream, timings_.erase_receive);
        if (got.error) stream_alive = false;
        status = got.status;
      } else if (events) {
        // The stream is gone: only the disconnect event can still come.
        auto pending = base::with_timeout(events->recv(), timings_.erase_receive);
        auto got = co_await std::move(pending);
        if (got && *got) event = std::move(**got);
        if (got && !*got && got->error().kind() == base::ChannelErrorKind::Closed) events.reset();
      } else {
        // With both sources gone nothing can arrive: these sleeps use up the window, and the phase
        // ends in a timeout.
        co_await base::sleep_for(timings_.erase_receive);
      }
    }
    if (event) {
      // Events of other devices and of other kinds are skipped. No status is lost by this, since a
      // pass yields an event or a status but not both.
      if (event->kind != manager::ClientEvent::Kind::Disconnected || event->name != name_) continue;
      KIVO_INFO(kBaseTarget, "Device disconnected during erase: {}", reason_name(event->reason));
      report_progress(UpgradeState::Preparing, 6, "Reconnecting...");
      // Both are released before the reconnect, which opens its own stream and needs no events.
      stream.reset();
      events.reset();
      co_return co_await erase_reconnect(window_end);
    }
    if (!status) continue;
    const std::uint8_t p = status->progress;
    KIVO_INFO(kBaseTarget, "Erase phase status: {}, progress: {}", state_name(status->state), p);
    switch (status->state) {
      case UpgradeStateInner::Erasing:
        // The erase takes up the three points above 5: a device at 50% adds 1.5, at 100% it adds
        // 3, which is still below the 9 of Ready.
        report_progress(UpgradeState::Preparing,
                        scaled_percent(5, static_cast<float>(p) * 0.03F),
                        fmt::format("Device preparing {}%", p));
        break;
      case UpgradeStateInner::Ready:
        KIVO_INFO(kBaseTarget, "Device ready (erase complete)");
        report_progress(UpgradeState::Preparing, 9, "Device ready");
        co_return SdkResult<void>{};
      case UpgradeStateInner::Failed:
        KIVO_ERROR(kBaseTarget, "Device erase failed: {}", upgrade_error_text(status->error_code));
        co_return std::unexpected(preparation_failed(*status));
      // Other states, Idle among them, do not end the wait here; after a reconnect Idle does.
      default:
        break;
    }
  }
  KIVO_ERROR(kBaseTarget, "Erase phase timeout after {}", duration_text(timings_.erase_timeout));
  co_return std::unexpected(SdkError::OperationTimeout{});
}

// Finds the device again after it dropped during the erase, then waits for Ready on a new stream.
// The prepare command is not sent again. `device_` is empty from the first step until the device
// is found, and stays empty when the search fails.
asio::awaitable<SdkResult<void>> UpgradeBase::erase_reconnect(Clock::time_point window_end) {
  KIVO_INFO(kBaseTarget, "Reconnecting to device {} after erase disconnect", name_);
  device_.reset();
  co_await remove_stale_entry();
  co_await base::sleep_for(timings_.reconnect_pause);
  // The search has its own budget, apart from the erase window, but the time it takes still
  // shortens what is left of that window.
  auto found = co_await reconnect_within(timings_.erase_reconnect_budget, false);
  if (!found) co_return std::unexpected(SdkError::ConnectionTimeout{});
  device_ = std::move(*found);
  KIVO_INFO(kBaseTarget, "Reconnected to device {} after erase", name_);
  report_progress(UpgradeState::Preparing, 7, "Waiting for device ready...");

  // Clamped, since the reconnect may have outlasted the window. With a 60 s window, a disconnect
  // after 20 s and 15 s to reconnect, 25 s are left; opening the stream is not charged, as `end`
  // is set after it.
  const auto remaining = std::max(Clock::duration::zero(), window_end - Clock::now());
  auto opening = open_status_stream(*device_);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  client::stream::DeviceStream stream(std::move(*opened));
  KIVO_INFO(kBaseTarget, "Re-subscribed to upgrade/status, waiting for immediate status push");
  const auto end = Clock::now() + remaining;
  // At least one receive, even when the window is already spent: the
  // device pushes its status as soon as the stream opens.
  do {
    auto got = co_await receive_status(stream, timings_.ready_receive);
    if (got.error) KIVO_TRACE(kBaseTarget, "Status subscription error: {}", *got.error);
    // In a do-while, `continue` goes to the time check below, so empty receives cannot keep the
    // loop running past `end`.
    if (!got.status) continue;
    const auto& s = *got.status;
    KIVO_INFO(kBaseTarget, "Status update via subscription: {}, progress: {}", state_name(s.state),
              s.progress);
    switch (s.state) {
      case UpgradeStateInner::Ready:
        KIVO_INFO(kBaseTarget, "Device ready");
        report_progress(UpgradeState::Preparing, 9, "Device ready");
        co_return SdkResult<void>{};
      // Ends the phase as a success without reporting 9%, so the progress stays at its last value.
      case UpgradeStateInner::Idle:
        KIVO_WARN(kBaseTarget, "Device reset to Idle, treating as ready");
        co_return SdkResult<void>{};
      case UpgradeStateInner::Erasing:
        // The same scaling over the two points above 7: a device at 50% adds 1.
        report_progress(UpgradeState::Preparing,
                        scaled_percent(7, static_cast<float>(s.progress) * 0.02F),
                        fmt::format("Still preparing {}%", s.progress));
        break;
      case UpgradeStateInner::Failed:
        co_return std::unexpected(preparation_failed(s));
      default:
        break;
    }
  } while (Clock::now() < end);
  KIVO_ERROR(kBaseTarget, "Timeout waiting for Ready state after reconnection");
  co_return std::unexpected(SdkError::OperationTimeout{});
}

// ----------------------------------------------------------------- the transfer
}  // namespace kivo::sdk::executor_registry::executors::upgrade
