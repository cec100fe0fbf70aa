// Requests of the first hand's backend: GET of the hand and glove values,
// joint targets, the realtime controller and close.
#include "sdk/families/hand/composite.hpp"

#include <cmath>
#include <limits>

#include <fmt/core.h>

#include "base/log.hpp"
#include "base/num_text.hpp"
#include "core/payload/codec.hpp"
#include "core/schema/records.hpp"
#include "sdk/families/hand/handler.hpp"

namespace kivo::sdk::families::hand {
namespace {

using client::ClientError;
using native::NativeError;

template <class T>
std::vector<std::uint8_t> encode(const T& value) {
  return core::payload::postcard_encode(value);
}

// A session value as payload bytes, or the session's error mapped.
template <class T>
client::Result<std::vector<std::uint8_t>> encoded(native::Result<T> value) {
  if (!value) return std::unexpected(map_native_error(value.error()));
  return encode(*value);
}

}  // namespace

// The closed flag and the last-frame time sit in shared allocations of their own because
// tactile_status_loop takes those instead of the backend, so they must stay valid after this
// object is gone. The hand session must not be null: the destructor and the requests dereference
// it unchecked.
KivoHandComposite::KivoHandComposite(std::string serial_number, native::SharedHandSession hand,
                                     native::SharedGloveSession glove)
    : serial_number_(std::move(serial_number)),
      hand_session_(std::move(hand)),
      tactile_session_(std::move(glove)),
      last_tactile_frame_ms_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      closed_(std::make_shared<std::atomic<bool>>(false)) {}

KivoHandComposite::~KivoHandComposite() {
  // The status thread holds the flag, not the backend: without this it would
  // poll for ever.
  closed_->store(true);
  {
    std::lock_guard slot(controller_mutex_);
    auto session = hand_session_->lock();
    // Dropped under the hand's lock: a last reference detaches through it.
    slot_controller_.reset();
  }
  // The block above ends first, so the guard taken from the hand session is gone before the
  // pointer it came from is reset.
  tactile_session_.reset();
  hand_session_.reset();
}

HandStreamChannels& KivoHandComposite::streams() const {
  // Concurrent first callers wait here until one of them has built the channels, then all get the
  // same object. The members are mutable because this const method fills them.
  std::call_once(streams_once_, [this] { streams_ = std::make_unique<HandStreamChannels>(); });
  return *streams_;
}

client::stream::CancelSender KivoHandComposite::stream_cancel_sender() const {
  return streams().cancel;
}

client::Result<client::stream::RawPublisher> KivoHandComposite::open_raw_publisher(
    std::string_view path) {
  // Empty when no shared pointer owns this object, for example one built on the stack. Otherwise
  // the strong reference moves into the publisher's route and keeps the backend alive as long as
  // the publisher.
  auto self = weak_from_this().lock();
  if (!self) {
    return std::unexpected(ClientError::unsupported(
        "clone_for_publish: arc_self not initialised — SdkManager::connect_cpp_native must call "
        "composite.set_arc_self() after Arc::new"));
  }
  return client::stream::RawPublisher(
      client::stream::BackendRoute{std::string(path), std::move(self)});
}

// ------------------------------------------------------------------- GET

client::Result<std::vector<std::uint8_t>> KivoHandComposite::composite_get(std::string_view path) {
  // Checked before the path is parsed, so after close() even an unknown path answers Disconnected.
  if (closed_->load()) return std::unexpected(ClientError::disconnected());
  const HandPath p = parse_path(path);
  switch (p.kind) {
    case HandPath::Kind::TactileStatus:
      return std::unexpected(ClientError::worded_as_protocol(
          ClientError::Kind::Unsupported, "tactile/status is SUB-only; use subscribe()"));
    case HandPath::Kind::JointStates:
      return std::unexpected(ClientError::worded_as_protocol(
          ClientError::Kind::Unsupported, "joint/states is SUB-only; use subscribe()"));
    // A joint target can be set but not read, so a GET of it gets the same answer as an unknown
    // path.
    case HandPath::Kind::JointTarget:
    case HandPath::Kind::Unknown:
      return std::unexpected(ClientError::path_not_found(std::string(path)));
    case HandPath::Kind::Tactile:
      return get_glove_value(p.rest);
    case HandPath::Kind::HandValue:
      return get_hand_value(p.rest);
  }
  // Each case above returns; only a kind outside the listed ones gets here.
  return std::unexpected(ClientError::path_not_found(std::string(path)));
}

client::Result<std::vector<std::uint8_t>> KivoHandComposite::get_glove_value(std::string_view sub) {
  if (!tactile_session_) {
    return std::unexpected(
        ClientError::worded_as_protocol(ClientError::Kind::Unsupported, "tactile_not_present"));
  }
  // One lock spans the handle check and the read, so a close() on another thread cannot slip in
  // between. The handle is only tested, and its error comes before any complaint about the name.
  auto glove = tactile_session_->lock();
  if (auto handle = glove->glove_handle_mut(); !handle) {
    return std::unexpected(map_native_error(handle.error()));
  }
  if (sub == "handedness") return encoded(glove->read_handedness());
  if (sub == "device_info") {
    auto info = glove->read_device_info();
    if (!info) return std::unexpected(map_native_error(info.error()));
    return encode(core::schema::TactileGloveDeviceInfo{std::move(info->serial), info->hw_revision,
                                                       info->fw_version});
  }
  if (sub == "diagnostics") {
    auto d = glove->read_diagnostics();
    if (!d) return std::unexpected(map_native_error(d.error()));
    return encode(core::schema::TactileGloveDiagnostics{
        d->uptime_ms, d->frame_count, d->crc_err_count, d->dropout_count, d->usb_reset_count});
  }
  // Built with a dot whichever separator the caller used: "foo" is reported as "tactile.foo".
  return std::unexpected(ClientError::path_not_found(fmt::format("tactile.{}", sub)));
}

client::Result<std::vector<std::uint8_t>> KivoHandComposite::get_hand_value(std::string_view name) {
  auto hand = hand_session_->lock();
  if (auto handle = hand->hand_handle_mut(); !handle) {
    return std::unexpected(map_native_error(handle.error()));
  }
  if (name == "input_voltage") return encoded(hand->read_input_voltage());
  if (name == "temperature") return encoded(hand->read_temperature());
  if (name == "handedness") return encoded(hand->read_handedness());
  if (name == "firmware_version") return encoded(hand->read_firmware_version());
  // The fallback does not check the name: whatever matched none of the four above reads the
  // product serial. A further HandValue name in parse_path needs its own line before this one.
  return encoded(hand->read_product_sn());
}

// ------------------------------------------------------- joint targets

client::Result<void> KivoHandComposite::composite_set(std::string_view path,
                                                      std::span<const std::uint8_t> payload) {
  if (closed_->load()) return std::unexpected(ClientError::disconnected());
  // The kind alone is not enough: the exact comparison also refuses any other spelling that
  // parse_path maps to JointTarget.
  if (parse_path(path).kind != HandPath::Kind::JointTarget || path != "joint/target_position") {
    return std::unexpected(ClientError::unsupported(fmt::format("SET not supported for {}", path)));
  }
  return write_command(payload);
}

client::Result<void> KivoHandComposite::publish_raw(std::string_view path,
                                                    std::span<const std::uint8_t> payload) {
  if (closed_->load()) return std::unexpected(ClientError::disconnected());
  if (path != "joint_command") {
    return std::unexpected(ClientError::unsupported(fmt::format("PUB not supported for {}", path)));
  }
  return write_command(payload);
}

client::Result<void> KivoHandComposite::write_command(std::span<const std::uint8_t> payload) {
  auto command = core::payload::postcard_decode<core::schema::HandJointCommand>(payload);
  if (!command) {
    return std::unexpected(ClientError::worded_as_protocol(
        ClientError::Kind::DeserializeError, fmt::format("decode: {}", command.error())));
  }
  // seq, velocity and effort are not used by this hand.
  if (auto applied = apply_joint_command(command->position); !applied) {
    return std::unexpected(map_native_error(applied.error()));
  }
  return {};
}

native::Result<void> KivoHandComposite::apply_joint_command(std::span<const double> positions) {
  // The loop below indexes the span without bounds checks and relies on this test.
  if (positions.size() != 20) {
    return std::unexpected(NativeError::invalid_arg(
        fmt::format("expected 20 position values, got {}", positions.size())));
  }
  native::JointGrid grid{};
  // Four values to a row: index 7 lands in grid[1][3] and index 19 in grid[4][3].
  for (std::size_t i = 0; i < 20; ++i) grid[i / 4][i % 4] = positions[i];
  auto hand = hand_session_->lock();
  return hand->set_target_position(grid);
}

native::Result<void> KivoHandComposite::disable() {
  // Takes the hand's lock itself, which is why close() calls it only after its own guard on the
  // hand has ended.
  auto hand = hand_session_->lock();
  return hand->set_enabled(false);
}

// ------------------------------------------------- realtime controller

native::Result<std::shared_ptr<native::RealtimeController>>
KivoHandComposite::create_realtime_controller(bool strict, double cutoff_hz) {
  // Before the comparison below: a NaN would pass it and share the controller.
  KIVO_TRY(native::check_cutoff_hz(cutoff_hz));
  // A first look only. The slot lock must be free again before end_idle_state_stream waits,
  // because giving a controller back through release_realtime_controller needs the same mutex.
  if (strict) {
    bool conflict = false;
    {
      std::lock_guard slot(controller_mutex_);
      // The stored cutoff means something only while the slot is filled, so the pointer is tested
      // first. Epsilon is about 2.2e-16 and doubles near 1000 lie about 1.1e-13 apart, so at such
      // cutoffs this amounts to a test for equality.
      conflict = slot_controller_ &&
                 std::abs(slot_cutoff_hz_ - cutoff_hz) > std::numeric_limits<double>::epsilon();
    }
    // One that only a joint-states thread without subscribers holds goes first.
    if (conflict) end_idle_state_stream();
  }
  // The slot was unlocked in between and may have been emptied or filled anew, so everything is
  // decided again from here under one lock.
  std::lock_guard slot(controller_mutex_);
  std::shared_ptr<native::RealtimeController> controller;
  if (slot_controller_) {
    if (strict && std::abs(slot_cutoff_hz_ - cutoff_hz) > std::numeric_limits<double>::epsilon()) {
      return std::unexpected(NativeError::invalid_arg(fmt::format(
          "a realtime controller is already active at {} Hz; close it (and any joint/states "
          "subscription that implicitly opened it) before attaching a {} Hz controller, or open "
          "the realtime controller before subscribing to joint/states",
          base::num::plain(slot_cutoff_hz_), base::num::plain(cutoff_hz))));
    }
    // Without strict the existing controller is shared at its own cutoff: a request for 1000 Hz
    // may get one running at 500 Hz.
    controller = slot_controller_;
  } else {
    auto hand = hand_session_->lock();
    // A failure returns here with the slot and its cutoff untouched, so a later call can try
    // again.
    auto handle = KIVO_TRY(hand->create_controller(true, cutoff_hz));
    controller = std::make_shared<native::RealtimeController>(std::move(handle));
    hand->attach_controller(controller);
    slot_cutoff_hz_ = cutoff_hz;
    slot_controller_ = controller;
  }
  std::lock_guard issued(issued_mutex_);
  // Kept weak so that it does not add to the count release_realtime_controller relies on, while
  // close() can still find a controller the program holds after the slot was emptied.
  issued_controller_ = controller;
  return controller;
}

void KivoHandComposite::release_realtime_controller(
    std::shared_ptr<native::RealtimeController> held) {
  std::lock_guard slot(controller_mutex_);
  // The count and the release under one lock: nothing can hand the
  // controller out in between.
  const bool recorded = held && held == slot_controller_;
  // If the caller moved in its only reference, the count is held, slot and session: 3, and the
  // controller goes. One more holder makes 4 and it stays.
  const long holders = held.use_count();
  auto hand = hand_session_->lock();
  // Reset under the hand's lock because this may be the last reference to an unrecorded
  // controller. The caller's reference is dropped even when the next line returns.
  held.reset();
  if (!recorded || holders > 3) return;
  hand->release_controller();
  // Dropped under the hand's lock: the last reference detaches through it.
  slot_controller_.reset();
}

// ------------------------------------------------------------------ close

void KivoHandComposite::close() {
  // Set before any teardown, so new requests are refused while the steps below run.
  closed_->store(true);
  {
    std::lock_guard slot(controller_mutex_);
    auto hand = hand_session_->lock();
    // Unlike release_realtime_controller this does not count holders: both slots let go whoever
    // else uses the controller.
    hand->release_controller();
    slot_controller_.reset();
  }
  // Has to come before the hand is closed, since it writes through the open session. A failure is
  // only logged, so the remaining steps still run.
  if (auto disabled = disable(); !disabled) {
    KIVO_WARN(kHandlerTarget, "[{}] kivo_hand disconnect: disable_all failed: {}", serial_number_,
              disabled.error());
  }
  if (tactile_session_) {
    auto glove = tactile_session_->lock();
    // A glove whose stream does not stop stays open until this backend goes.
    if (auto closed = glove->close(); !closed) {
      KIVO_WARN(kHandlerTarget, "[{}] kivo_hand disconnect: tactile close failed: {}",
                serial_number_, closed.error());
    }
  }
  // A controller the program still holds lets go of the hand first, so the
  // USB claim goes now; its later calls fail as on a closed session.
  std::shared_ptr<native::RealtimeController> issued;
  {
    std::lock_guard lock(issued_mutex_);
    // Null when nobody holds the last issued controller any more; then there is nothing to detach.
    issued = issued_controller_.lock();
  }
  auto hand = hand_session_->lock();
  // Detached with the hand's lock held, keeping the order of hand session before controller. The
  // guard ends before the local reference does, but by then the controller is already detached.
  if (issued) issued->detach();
  if (auto closed = hand->close(); !closed) {
    KIVO_WARN(kCompositeTarget, "[{}] kivo_hand close_hand failed: {}", serial_number_,
              closed.error());
  }
}

}  // namespace kivo::sdk::families::hand
