// Streams of the first hand's backend: subscribe and the three reader
// threads, each serving one topic's broadcast channel.
#include <array>
#include <chrono>
#include <thread>

#include <asio/awaitable.hpp>
#include <fmt/core.h>

#include "base/async.hpp"
#include "base/channel/mpsc.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/thread_name.hpp"
#include "core/payload/codec.hpp"
#include "core/schema/records.hpp"
#include "sdk/families/hand/composite.hpp"
#include "sdk/families/hand/handler.hpp"

namespace kivo::sdk::families::hand {
namespace {

using client::ClientError;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kStateThread = "kivo_hand_state_stream";
constexpr std::string_view kDrainThread = "kivo_hand_tactile_drain";
constexpr std::string_view kStatusThread = "kivo_hand_tactile_status";

/// A topic without receivers for longer than this ends its thread.
constexpr auto kIdleLimit = std::chrono::nanoseconds(499'999'999);
constexpr auto kStatePeriod = std::chrono::milliseconds(1);
constexpr auto kDrainPause = std::chrono::milliseconds(2);
constexpr auto kStatusPeriod = std::chrono::milliseconds(50);
/// A lasting read failure logs at most one line per this interval.
constexpr auto kReadWarnInterval = std::chrono::seconds(1);

// Reads the cancel queue and drops what it reads: the threads end by their
// channels' receiver counts, and a full queue would hold up a releasing stream.
asio::awaitable<void> discard_cancels(client::stream::CancelReceiver rx) {
  for (;;) {
    auto item = co_await rx.recv();
    if (!item) co_return;
  }
}

/// Set on a joint-states thread: it never waits for its own end.
thread_local bool t_state_thread = false;

/// The time since a topic lost its last receiver.
class IdleWatch {
 public:
  bool idle() const { return idle_; }
  /// True when the wait is over; starts it on the first idle cycle.
  bool expired() {
    const auto now = Clock::now();
    if (!idle_) {
      idle_ = true;
      since_ = now;
    }
    return now - since_ > kIdleLimit;
  }
  void reset() { idle_ = false; }

 private:
  bool idle_ = false;
  Clock::time_point since_{};
};

/// Logs the first failure of a run, then at most one line per interval.
class WarnLimiter {
 public:
  bool should_log() {
    const auto now = Clock::now();
    if (failing_ && now - last_ < kReadWarnInterval) return false;
    failing_ = true;
    last_ = now;
    return true;
  }
  void reset() { failing_ = false; }

 private:
  bool failing_ = false;
  Clock::time_point last_{};
};

}  // namespace

HandStreamChannels::HandStreamChannels()
    : joint_states(base::broadcast::channel<base::Bytes>(kStreamCapacity).first),
      tactile_status(base::broadcast::channel<base::Bytes>(kStreamCapacity).first),
      pressure_frame(base::broadcast::channel<base::Bytes>(kStreamCapacity).first),
      cancel([] {
        auto [tx, rx] = base::mpsc::channel<std::uint16_t>(kStreamCapacity);
        (void)base::Runtime::background().spawn(discard_cancels(std::move(rx)));
        return std::move(tx);
      }()) {}

bool KivoHandComposite::tactile_status_running() { return streams().tactile_status_running.load(); }

// -------------------------------------------------------------- subscribe

client::Result<client::stream::DeviceStream> KivoHandComposite::subscribe(
    const client::ResourceRef& resource) {
  auto [id, rx] = KIVO_TRY(composite_subscribe(resource.path));
  return client::stream::DeviceStream(std::move(rx), stream_cancel_sender(), id);
}

KivoHandComposite::Subscribed KivoHandComposite::composite_subscribe(std::string_view path) {
  if (closed_->load()) return std::unexpected(ClientError::disconnected());
  (void)streams();
  if (path == "joint/states") return subscribe_joint_states();
  if (path.starts_with("tactile/") || path.starts_with("tactile.")) {
    const auto sub = path.substr(8);
    if (sub == "status") return subscribe_tactile_status();
    if (sub == "pressure_frame") return subscribe_pressure_frames();
  }
  return std::unexpected(ClientError::unsupported(fmt::format("SUB not supported for {}", path)));
}

KivoHandComposite::Subscribed KivoHandComposite::subscribe_joint_states() {
  auto rx = streams().joint_states.subscribe();
  bool expected = false;
  if (!state_stream_running_.compare_exchange_strong(expected, true)) {
    return std::pair{kJointStatesStream, std::move(rx)};
  }
  auto self = weak_from_this().lock();
  if (!self) {
    state_stream_running_.store(false);
    return std::unexpected(ClientError::internal("kivo_hand composite arc missing"));
  }
  auto controller = create_realtime_controller(false, kImplicitCutoffHz);
  if (!controller) {
    state_stream_running_.store(false);
    return std::unexpected(map_native_error(controller.error()));
  }
  {
    std::lock_guard lock(state_threads_mutex_);
    ++state_threads_started_;
  }
  auto failed = spawn(kStateThread, [self, controller = *controller, tx = streams().joint_states,
                                     closed = closed_]() mutable {
    state_stream_loop(std::move(self), std::move(controller), std::move(tx), std::move(closed));
  });
  if (failed) {
    {
      std::lock_guard lock(state_threads_mutex_);
      ++state_threads_ended_;
    }
    KIVO_ERROR(kHandlerTarget, "failed to spawn kivo_hand_state_stream: {}", *failed);
    state_stream_running_.store(false);
    // Given back like the thread would at its end: a controller the program
    // holds stays attached.
    release_realtime_controller(std::move(*controller));
    return std::unexpected(
        ClientError::internal(fmt::format("failed to spawn kivo_hand_state_stream: {}", *failed)));
  }
  return std::pair{kJointStatesStream, std::move(rx)};
}

KivoHandComposite::Subscribed KivoHandComposite::subscribe_pressure_frames() {
  if (!tactile_session_) {
    return std::unexpected(
        ClientError::worded_as_protocol(ClientError::Kind::Unsupported, "tactile_not_present"));
  }
  auto rx = streams().pressure_frame.subscribe();
  bool expected = false;
  if (!tactile_drain_running_.compare_exchange_strong(expected, true)) {
    return std::pair{kPressureFrameStream, std::move(rx)};
  }
  auto not_started = [this](std::string_view why) {
    tactile_drain_running_.store(false);
    return std::unexpected(ClientError::internal(fmt::format(
        "tactile stream start: {}", native::NativeError::invalid_arg(std::string(why)))));
  };
  auto self = weak_from_this().lock();
  if (!self) return not_started("kivo_hand composite arc missing");
  auto intake = start_glove_stream();
  // Why the start failed is not reported.
  if (!intake) return not_started("tactile not attached");
  auto failed = spawn(kDrainThread, [self, intake, tx = streams().pressure_frame,
                                     last = last_tactile_frame_ms_, closed = closed_]() mutable {
    tactile_drain_loop(std::move(self), std::move(intake), std::move(tx), std::move(last),
                       std::move(closed));
  });
  if (failed) {
    KIVO_ERROR(kHandlerTarget, "failed to spawn kivo_hand_tactile_drain: {}", *failed);
    stop_glove_stream();
    tactile_drain_running_.store(false);
    // A receiver nothing feeds would leave the topic silent for every later
    // subscriber the hub shares it with.
    return std::unexpected(
        ClientError::internal(fmt::format("failed to spawn kivo_hand_tactile_drain: {}", *failed)));
  }
  return std::pair{kPressureFrameStream, std::move(rx)};
}

KivoHandComposite::Subscribed KivoHandComposite::subscribe_tactile_status() {
  auto& channels = streams();
  auto rx = channels.tactile_status.subscribe();
  const bool glove_present = tactile_session_ != nullptr;
  const auto status = tactile_link_status(glove_present, last_tactile_frame_ms_->load(), now_ms());
  // Every receiver, the new one included, gets a status at once.
  (void)channels.tactile_status.send(
      base::Bytes(encode_tactile_status(status.last_frame_age_ms, status.state)));
  bool expected = false;
  if (!channels.tactile_status_running.compare_exchange_strong(expected, true)) {
    return std::pair{kTactileStatusStream, std::move(rx)};
  }
  auto failed = spawn(kStatusThread, [tx = channels.tactile_status, last = last_tactile_frame_ms_,
                                      closed = closed_, glove_present]() mutable {
    tactile_status_loop(std::move(closed), std::move(tx), std::move(last), glove_present);
  });
  if (failed) {
    KIVO_ERROR(kHandlerTarget, "failed to spawn kivo_hand_tactile_status: {}", *failed);
    channels.tactile_status_running.store(false);
    return std::unexpected(ClientError::internal(
        fmt::format("failed to spawn kivo_hand_tactile_status: {}", *failed)));
  }
  return std::pair{kTactileStatusStream, std::move(rx)};
}

std::shared_ptr<native::TactileIntake> KivoHandComposite::start_glove_stream() {
  if (!tactile_session_) return nullptr;
  auto glove = tactile_session_->lock();
  if (!glove->streaming() && !glove->start_streaming()) return nullptr;
  return glove->intake();
}

void KivoHandComposite::stop_glove_stream() {
  if (!tactile_session_) return;
  auto glove = tactile_session_->lock();
  (void)glove->stop_streaming();
}

std::optional<std::string> KivoHandComposite::spawn(std::string_view name,
                                                    std::function<void()> body) const {
  if (hooks_.spawn_error) {
    if (auto refused = hooks_.spawn_error(name)) return refused->message();
  }
  try {
    std::thread([name, body = std::move(body)] {
      base::set_current_thread_name(name);
      body();
    }).detach();
  } catch (const std::system_error& e) {
    return e.code().message();
  }
  return std::nullopt;
}

bool KivoHandComposite::reclaim(std::atomic<bool>& running, const FrameSender& tx,
                                const std::atomic<bool>& closed) {
  // A subscribe that found the flag still set got a receiver and started
  // nothing; it is counted before its flag test, so one of us sees the other.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (closed.load() || tx.receiver_count() == 0) return false;
  bool expected = false;
  return running.compare_exchange_strong(expected, true);
}

// ------------------------------------------------------------ joint states

void KivoHandComposite::state_stream_loop(std::shared_ptr<KivoHandComposite> self,
                                          std::shared_ptr<native::RealtimeController> controller,
                                          FrameSender tx, Closed closed) {
  t_state_thread = true;
  for (;;) {
    const auto reason = run_state_cycles(*controller, tx, *closed, self->state_release_now_);
    if (reason == StopReason::Idle && self->hooks_.state_stopping) self->hooks_.state_stopping();
    self->state_stream_running_.store(false);
    // Taken back with the same controller; a new run counts from 0.
    if (reclaim(self->state_stream_running_, tx, *closed)) continue;
    // After the flag: a new thread that shares the controller meanwhile is
    // one more holder, so the controller stays.
    self->release_realtime_controller(std::move(controller));
    {
      std::lock_guard lock(self->state_threads_mutex_);
      ++self->state_threads_ended_;
    }
    self->state_threads_cv_.notify_all();
    return;
  }
}

void KivoHandComposite::end_idle_state_stream() {
  if (t_state_thread) return;
  std::unique_lock lock(state_threads_mutex_);
  if (state_threads_ended_ == state_threads_started_) return;
  state_release_now_.store(true);
  // A subscription closed just now may still be leaving (its stream goes on
  // the hub's runtime): the thread ends once it has gone. One that stays
  // keeps the thread, and its controller, as before.
  state_threads_cv_.wait_for(lock, kIdleLimit,
                             [&] { return state_threads_ended_ == state_threads_started_; });
  state_release_now_.store(false);
}

KivoHandComposite::StopReason KivoHandComposite::run_state_cycles(
    native::RealtimeController& controller, const FrameSender& tx, const std::atomic<bool>& closed,
    const std::atomic<bool>& release_now) {
  core::schema::HandJointStates frame;
  frame.position.resize(20);
  std::array<std::uint8_t, 256> buffer{};
  std::uint32_t seq = 0;
  auto deadline = Clock::now();
  IdleWatch idle;
  WarnLimiter warnings;
  for (;;) {
    if (closed.load()) return StopReason::Closed;
    if (tx.receiver_count() == 0) {
      if (idle.expired() || release_now.load()) return StopReason::Idle;
      std::this_thread::sleep_for(kStatePeriod);
      continue;
    }
    if (idle.idle()) deadline = Clock::now();
    auto positions = controller.get_actual_position();
    if (!positions) {
      if (warnings.should_log()) {
        KIVO_WARN(kHandlerTarget, "kivo_hand joint/states realtime read failed: {}",
                  positions.error());
      }
      std::this_thread::sleep_for(kStatePeriod);
      idle.reset();
      continue;
    }
    warnings.reset();
    for (std::size_t i = 0; i < 20; ++i) frame.position[i] = (*positions)[i / 4][i % 4];
    frame.header.seq = seq;
    frame.header.timestamp_us = now_us();
    if (auto n = core::payload::postcard_encode_fields(frame, buffer)) {
      (void)tx.send(base::Bytes::copy_from(std::span(buffer.data(), *n)));
    }
    deadline += kStatePeriod;
    const auto now = Clock::now();
    if (deadline > now) {
      std::this_thread::sleep_until(deadline);
    } else {
      deadline = now;  // a late cycle is not caught up
    }
    ++seq;
    idle.reset();
  }
}

// ---------------------------------------------------------- pressure frames

void KivoHandComposite::tactile_drain_loop(std::shared_ptr<KivoHandComposite> self,
                                           std::shared_ptr<native::TactileIntake> intake,
                                           FrameSender tx, LastFrame last_frame, Closed closed) {
  for (;;) {
    (void)self->run_drain_cycles(*intake, tx, *last_frame, *closed);
    self->stop_glove_stream();
    self->tactile_drain_running_.store(false);
    if (!reclaim(self->tactile_drain_running_, tx, *closed)) return;
    auto restarted = self->start_glove_stream();
    if (!restarted) {
      self->tactile_drain_running_.store(false);
      return;
    }
    intake = std::move(restarted);
  }
}

KivoHandComposite::StopReason KivoHandComposite::run_drain_cycles(
    native::TactileIntake& intake, const FrameSender& tx, std::atomic<std::uint64_t>& last_frame,
    const std::atomic<bool>& closed) const {
  core::schema::TactileGloveFrame frame;
  frame.pressure.resize(24 * 32);
  std::array<std::uint8_t, core::payload::kPostcardScratchSize> buffer{};
  IdleWatch idle;
  for (;;) {
    if (closed.load()) return StopReason::Closed;
    if (tx.receiver_count() == 0) {
      if (idle.expired()) return StopReason::Idle;
      std::this_thread::sleep_for(kDrainPause);
      continue;
    }
    // One burst: every queued frame, without pausing between them.
    while (auto taken = intake.try_recv()) {
      last_frame.store(now_ms());
      if (tx.receiver_count() == 0) continue;
      frame.handedness = taken->handedness;
      frame.sequence = taken->sequence;
      frame.timestamp_ms = taken->timestamp_ms;
      for (std::size_t row = 0; row < 24; ++row) {
        std::copy(taken->pressure[row].begin(), taken->pressure[row].end(),
                  frame.pressure.begin() + static_cast<std::ptrdiff_t>(row * 32));
      }
      auto n = core::payload::postcard_encode_fields(frame, buffer);
      if (!n) {
        KIVO_WARN(kHandlerTarget, "[{}] tactile pressure encode failed: {}", serial_number_,
                  n.error());
        continue;
      }
      (void)tx.send(base::Bytes::copy_from(std::span(buffer.data(), *n)));
    }
    std::this_thread::sleep_for(kDrainPause);
    idle.reset();
  }
}

// ------------------------------------------------------------ tactile status

void KivoHandComposite::tactile_status_loop(Closed closed, FrameSender tx, LastFrame last_frame,
                                            bool glove_present) {
  // Runs until the backend closes, publishing only while someone listens.
  while (!closed->load()) {
    if (tx.receiver_count() > 0) {
      const auto status = tactile_link_status(glove_present, last_frame->load(), now_ms());
      (void)tx.send(base::Bytes(encode_tactile_status(status.last_frame_age_ms, status.state)));
    }
    std::this_thread::sleep_for(kStatusPeriod);
  }
}

}  // namespace kivo::sdk::families::hand
