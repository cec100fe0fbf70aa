#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/channel/broadcast.hpp"
#include "client/backend.hpp"
#include "client/stream/channels.hpp"
#include "client/stream/device_stream.hpp"
#include "client/stream/raw_publisher.hpp"
#include "native/controller.hpp"
#include "native/session.hpp"
#include "sdk/device/raw_publisher.hpp"

namespace kivo::sdk::families::hand {

/// Stream ids of the hand's three topics (not its resource ids).
inline constexpr std::uint16_t kJointStatesStream = 1;
inline constexpr std::uint16_t kTactileStatusStream = 2;
inline constexpr std::uint16_t kPressureFrameStream = 3;
/// Capacity of each topic's broadcast channel and of the stream-cancel queue.
inline constexpr std::size_t kStreamCapacity = 64;
/// Cutoff of the controller a `joint/states` subscription opens when none exists.
inline constexpr double kImplicitCutoffHz = 1000.0;

/// The hand's three topic channels and its stream-cancel queue, built once
/// per backend at first use. A channel has receivers exactly while
/// subscriptions hold them. The cancel queue's entries are discarded as they
/// come (the threads end by their channels' receiver counts), so releasing a
/// device stream never waits for room.
struct HandStreamChannels {
  HandStreamChannels();

  base::broadcast::Sender<base::Bytes> joint_states;
  base::broadcast::Sender<base::Bytes> tactile_status;
  base::broadcast::Sender<base::Bytes> pressure_frame;
  client::stream::CancelSender cancel;
  /// True while a "kivo_hand_tactile_status" thread serves the topic; it
  /// runs until the backend closes.
  std::atomic<bool> tactile_status_running{false};
};

/// Test seams of the stream threads; set before the first subscribe.
struct StreamTestHooks {
  /// Runs on the state thread between its decision to stop for want of
  /// receivers and the clearing of its running flag.
  std::function<void()> state_stopping{};
  /// Called before each thread start with the thread's name; an error code
  /// makes that start fail as if the system refused it.
  std::function<std::optional<std::error_code>(std::string_view)> spawn_error{};
};

/// The device backend of a first hand reached through the device library,
/// with its paired tactile glove when one was found at connect. Serves GET,
/// SET, publish and subscribe by resource path (postcard payloads) and owns
/// the hand's one realtime controller. Made in a shared pointer (its
/// publishers and stream threads keep it alive). Thread-safe.
///
/// Locks, always in this order: the controller slot, then the issued
/// controller or the hand session, then the session's controller slot or a
/// controller's own lock. No lock is held while sleeping, sending or encoding.
class KivoHandComposite final : public client::DeviceBackend,
                                public std::enable_shared_from_this<KivoHandComposite> {
 public:
  /// `glove` is null when no glove was paired; it never changes afterwards.
  KivoHandComposite(std::string serial_number, native::SharedHandSession hand,
                    native::SharedGloveSession glove);
  /// A backend dropped without `close` ends its status thread and releases
  /// its controller before its hand session.
  ~KivoHandComposite() override;
  KivoHandComposite(const KivoHandComposite&) = delete;
  KivoHandComposite& operator=(const KivoHandComposite&) = delete;

  // --- DeviceBackend ----------------------------------------------------------

  client::BackendKind kind() const override { return client::BackendKind::Native; }
  /// What `backend_class` gives: the first hand's device class reaches this
  /// backend's own calls by it (`sdk::Device::handler_as`).
  static constexpr client::BackendClass kBackendClass{"kivo_hand"};
  const client::BackendClass* backend_class() const override { return &kBackendClass; }
  [[nodiscard]] client::Result<std::vector<std::uint8_t>> get(
      const client::ResourceRef& resource) override {
    return composite_get(resource.path);
  }
  [[nodiscard]] client::Result<void> set(const client::ResourceRef& resource,
                                         std::span<const std::uint8_t> value) override {
    return composite_set(resource.path, value);
  }
  /// The topic's stream; dropping it sends its id to the stream-cancel queue.
  [[nodiscard]] client::Result<client::stream::DeviceStream> subscribe(
      const client::ResourceRef& resource) override;
  /// A publisher that keeps this backend alive and sends through `publish`.
  [[nodiscard]] client::Result<client::stream::RawPublisher> open_raw_publisher(
      std::string_view path) override;
  [[nodiscard]] client::Result<void> publish(std::string_view path,
                                             std::span<const std::uint8_t> value) override {
    return publish_raw(path, value);
  }
  [[nodiscard]] client::Result<void> disconnect() override {
    close();
    return {};
  }
  bool is_connected() const override { return !closed_->load(); }

  // --- Requests ---------------------------------------------------------------

  /// The five hand values and the three glove values (postcard); read fresh
  /// from the device each time. `Disconnected` after `close`.
  [[nodiscard]] client::Result<std::vector<std::uint8_t>> composite_get(std::string_view path);
  /// Joint targets from a `HandJointCommand` to "joint/target_position" only.
  [[nodiscard]] client::Result<void> composite_set(std::string_view path,
                                                   std::span<const std::uint8_t> payload);
  /// Joint targets from a `HandJointCommand` to "joint_command" only.
  [[nodiscard]] client::Result<void> publish_raw(std::string_view path,
                                                 std::span<const std::uint8_t> payload);
  /// Stream id and a new receiver of "joint/states", "tactile/status" or
  /// "tactile/pressure_frame" ('.' also separates the tactile ones); starts
  /// the topic's thread when none serves it.
  [[nodiscard]] client::Result<std::pair<std::uint16_t, client::stream::StreamReceiver>>
  composite_subscribe(std::string_view path);
  /// Ends the device: requests fail with `Disconnected` from now on, the
  /// threads end, the joints are disabled, the glove and the hand are closed
  /// (a realtime controller still held elsewhere is detached first, so the
  /// USB claim goes now). Never fails; problems are logged. May be repeated.
  void close();
  /// A new sender of the stream-cancel queue.
  client::stream::CancelSender stream_cancel_sender() const;

  // --- The Python hand class and the stream threads ----------------------------

  const std::string& serial_number() const { return serial_number_; }
  const native::SharedHandSession& hand_session() const { return hand_session_; }

  /// The hand's one realtime controller: an existing one is shared (a
  /// `strict` request at another cutoff fails with `InvalidArg`), otherwise
  /// one is created at `cutoff_hz`, attached and recorded. A cutoff that is
  /// not finite and non-negative is refused first.
  [[nodiscard]] native::Result<std::shared_ptr<native::RealtimeController>>
  create_realtime_controller(bool strict, double cutoff_hz);
  /// Gives back `held`, a controller this backend handed out: when at most
  /// three references exist (`held`, the backend's slot and the hand
  /// session's), both slots release it, which detaches it once the last
  /// reference goes. Counting and releasing are one step under the
  /// controller slot, so a controller handed out meanwhile stays attached.
  void release_realtime_controller(std::shared_ptr<native::RealtimeController> held);
  /// Clears every joint's enable flag.
  [[nodiscard]] native::Result<void> disable();

  // --- Test observation -------------------------------------------------------

  void set_test_hooks(StreamTestHooks hooks) { hooks_ = std::move(hooks); }
  bool state_stream_running() const { return state_stream_running_.load(); }
  bool tactile_drain_running() const { return tactile_drain_running_.load(); }
  bool tactile_status_running();

 private:
  enum class StopReason : std::uint8_t { Closed, Idle };
  using FrameSender = base::broadcast::Sender<base::Bytes>;
  using Closed = std::shared_ptr<std::atomic<bool>>;
  using LastFrame = std::shared_ptr<std::atomic<std::uint64_t>>;

  HandStreamChannels& streams() const;
  /// Joint targets of `positions` (exactly 20, finger-major), through the
  /// attached controller's filter or written directly.
  [[nodiscard]] native::Result<void> apply_joint_command(std::span<const double> positions);
  [[nodiscard]] client::Result<void> write_command(std::span<const std::uint8_t> payload);
  [[nodiscard]] client::Result<std::vector<std::uint8_t>> get_glove_value(std::string_view sub);
  [[nodiscard]] client::Result<std::vector<std::uint8_t>> get_hand_value(std::string_view name);

  using Subscribed = client::Result<std::pair<std::uint16_t, client::stream::StreamReceiver>>;
  [[nodiscard]] Subscribed subscribe_joint_states();
  [[nodiscard]] Subscribed subscribe_pressure_frames();
  [[nodiscard]] Subscribed subscribe_tactile_status();
  /// The intake with the glove streaming into it, starting the stream when
  /// it is off; null when it cannot be started.
  std::shared_ptr<native::TactileIntake> start_glove_stream();
  void stop_glove_stream();
  /// Starts a detached thread; the system's error text when it cannot start.
  [[nodiscard]] std::optional<std::string> spawn(std::string_view name,
                                                 std::function<void()> body) const;

  static void state_stream_loop(std::shared_ptr<KivoHandComposite> self,
                                std::shared_ptr<native::RealtimeController> controller,
                                FrameSender tx, Closed closed);
  static StopReason run_state_cycles(native::RealtimeController& controller, const FrameSender& tx,
                                     const std::atomic<bool>& closed,
                                     const std::atomic<bool>& release_now);
  /// Ends a joint-states thread once no subscriber listens to it any more
  /// and waits (at most half a second) until it gave its implicit controller
  /// back, so that a controller asked for right after `Subscription.close()`
  /// is not refused for one that nobody uses.
  void end_idle_state_stream();
  static void tactile_drain_loop(std::shared_ptr<KivoHandComposite> self,
                                 std::shared_ptr<native::TactileIntake> intake, FrameSender tx,
                                 LastFrame last_frame, Closed closed);
  StopReason run_drain_cycles(native::TactileIntake& intake, const FrameSender& tx,
                              std::atomic<std::uint64_t>& last_frame,
                              const std::atomic<bool>& closed) const;
  static void tactile_status_loop(Closed closed, FrameSender tx, LastFrame last_frame,
                                  bool glove_present);
  /// After a thread cleared its running flag: takes the topic back when
  /// receivers came meanwhile and no other thread took it.
  static bool reclaim(std::atomic<bool>& running, const FrameSender& tx,
                      const std::atomic<bool>& closed);

  const std::string serial_number_;
  native::SharedHandSession hand_session_;
  native::SharedGloveSession tactile_session_;
  const LastFrame last_tactile_frame_ms_;
  const Closed closed_;

  mutable std::once_flag streams_once_;
  mutable std::unique_ptr<HandStreamChannels> streams_;

  std::mutex controller_mutex_;  // the controller slot
  double slot_cutoff_hz_ = 0.0;
  std::shared_ptr<native::RealtimeController> slot_controller_;
  std::mutex issued_mutex_;
  std::weak_ptr<native::RealtimeController> issued_controller_;

  std::atomic<bool> state_stream_running_{false};
  std::atomic<bool> state_release_now_{false};
  std::mutex state_threads_mutex_;
  std::condition_variable state_threads_cv_;
  std::uint64_t state_threads_started_ = 0;  ///< under `state_threads_mutex_`
  std::uint64_t state_threads_ended_ = 0;
  std::atomic<bool> tactile_drain_running_{false};
  StreamTestHooks hooks_;
};

}  // namespace kivo::sdk::families::hand
