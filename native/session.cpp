#include "native/session.hpp"

#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace kivo::native {

namespace bridge = kivo_hand_native::bridge;

namespace {

// The value of a bridged call that returns one, or its parsed error. Call the
// bridge first: the value is taken here, after the call has filled it.
template <class T>
Result<T> value_or_error(kivo_hand_native::BridgeOutcome outcome, T value) {
  if (outcome) return std::unexpected(parse_native_error(std::move(*outcome)));
  return value;
}

/// The serial numbers of the hands this process holds open: a busy hand
/// that one of them holds is this process's own, not another's.
struct OpenHands {
  std::mutex mutex;
  std::multiset<std::string> serials;

  bool holds(std::string_view serial) {
    std::lock_guard lock(mutex);
    return serial.empty() ? !serials.empty() : serials.contains(std::string(serial));
  }
};

OpenHands& open_hands() {
  static OpenHands* hands = new OpenHands;  // leaked: sessions may close at exit
  return *hands;
}

}  // namespace

Result<std::vector<UsbDeviceInfo>> list_devices() {
  kivo_hand_native::UsbDeviceInfoVecPtr list;
  KIVO_TRY(check_bridge_result(bridge::hand_list(list)));
  std::vector<UsbDeviceInfo> out;
  const auto count = bridge::usb_device_count(*list);
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& record = bridge::usb_device_at(*list, i);
    out.push_back({bridge::serial(record), bridge::vendor_id(record), bridge::product_id(record),
                   bridge::bus_number(record), bridge::device_address(record)});
  }
  return out;
}

Result<std::vector<std::string>> list_gloves() {
  kivo_hand_native::TactileInfoVecPtr list;
  KIVO_TRY(check_bridge_result(bridge::glove_list(list)));
  std::vector<std::string> out;
  const auto count = bridge::tactile_info_count(*list);
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(bridge::tactile_info_serial(bridge::tactile_info_at(*list, i)));
  }
  return out;
}

Result<SharedHandSession> HandSession::open(std::string_view serial) {
  kivo_hand_native::HandHandlePtr handle;
  if (auto opened = check_bridge_result(bridge::hand_open(serial, handle)); !opened) {
    if (opened.error().kind() == NativeError::Kind::UsbBusy && open_hands().holds(serial)) {
      return std::unexpected(NativeError::usb_busy_here());
    }
    return std::unexpected(opened.error());
  }
  return std::make_shared<base::Locked<HandSession>>(std::in_place, std::move(handle),
                                                     std::string(serial));
}

HandSession::HandSession(kivo_hand_native::HandHandlePtr handle, std::string serial)
    : handle_(std::move(handle)), serial_(std::move(serial)) {
  if (!handle_) return;
  std::lock_guard lock(open_hands().mutex);
  open_hands().serials.insert(serial_);
}

HandSession::~HandSession() {
  release_controller();
  release_hand();
}

void HandSession::release_hand() {
  if (!handle_) return;
  handle_.reset();
  std::lock_guard lock(open_hands().mutex);
  auto& serials = open_hands().serials;
  if (auto it = serials.find(serial_); it != serials.end()) serials.erase(it);
}

Result<kivo_hand_native::HandHandle*> HandSession::hand_handle_mut() {
  if (!handle_) return std::unexpected(NativeError::session_closed());
  return handle_.get();
}

Result<std::uint8_t> HandSession::read_handedness() {
  auto* hand = KIVO_TRY(hand_handle_mut());
  std::uint8_t value = 0;
  auto outcome = bridge::hand_read_handedness(*hand, value);
  return value_or_error(std::move(outcome), value);
}

Result<std::string> HandSession::read_product_sn() {
  auto* hand = KIVO_TRY(hand_handle_mut());
  std::string value;
  auto outcome = bridge::hand_read_product_sn(*hand, value);
  return value_or_error(std::move(outcome), std::move(value));
}

Result<float> HandSession::read_input_voltage() {
  auto* hand = KIVO_TRY(hand_handle_mut());
  float value = 0;
  auto outcome = bridge::hand_read_input_voltage(*hand, value);
  return value_or_error(std::move(outcome), value);
}

Result<float> HandSession::read_temperature() {
  auto* hand = KIVO_TRY(hand_handle_mut());
  float value = 0;
  auto outcome = bridge::hand_read_temperature(*hand, value);
  return value_or_error(std::move(outcome), value);
}

Result<std::uint32_t> HandSession::read_firmware_version() {
  auto* hand = KIVO_TRY(hand_handle_mut());
  std::uint32_t value = 0;
  auto outcome = bridge::hand_read_firmware_version(*hand, value);
  return value_or_error(std::move(outcome), value);
}

Result<JointGrid> HandSession::read_joint_state() {
  auto* hand = KIVO_TRY(hand_handle_mut());
  JointGrid value{};
  auto outcome = bridge::hand_read_joint_state(*hand, value);
  return value_or_error(std::move(outcome), value);
}

Result<std::array<double, 20>> HandSession::read_effort_limits() {
  auto* hand = KIVO_TRY(hand_handle_mut());
  std::array<double, 20> value{};
  auto outcome = bridge::hand_read_effort_limits(*hand, value);
  return value_or_error(std::move(outcome), value);
}

Result<HandDiagnostics> HandSession::read_diagnostics() {
  auto* hand = KIVO_TRY(hand_handle_mut());
  HandDiagnostics value;
  auto outcome =
      bridge::hand_read_diagnostics(*hand, value.bus_voltage, value.temperature, value.error_code);
  return value_or_error(std::move(outcome), value);
}

Result<SoftLimits> HandSession::read_soft_limits() {
  auto* hand = KIVO_TRY(hand_handle_mut());
  SoftLimits value;
  auto outcome = bridge::hand_read_soft_limits(*hand, value.upper, value.lower);
  return value_or_error(std::move(outcome), value);
}

Result<void> HandSession::set_enabled(bool enabled) {
  auto* hand = KIVO_TRY(hand_handle_mut());
  return check_bridge_result(bridge::hand_set_enabled(*hand, enabled));
}

Result<void> HandSession::clear_faults() {
  auto* hand = KIVO_TRY(hand_handle_mut());
  return check_bridge_result(bridge::hand_clear_faults(*hand));
}

Result<void> HandSession::set_effort_limits(double limit) {
  auto* hand = KIVO_TRY(hand_handle_mut());
  return check_bridge_result(bridge::hand_set_effort_limits(*hand, limit));
}

Result<kivo_hand_native::ControllerHandlePtr> HandSession::create_controller(bool upstream,
                                                                             double cutoff_hz) {
  auto* hand = KIVO_TRY(hand_handle_mut());
  KIVO_TRY(check_cutoff_hz(cutoff_hz));
  kivo_hand_native::ControllerHandlePtr controller;
  auto outcome = bridge::hand_create_controller(*hand, upstream, cutoff_hz, controller);
  return value_or_error(std::move(outcome), std::move(controller));
}

void HandSession::attach_controller(std::shared_ptr<JointTargetSink> controller) {
  std::shared_ptr<JointTargetSink> previous;
  {
    std::lock_guard lock(slot_mutex_);
    previous = std::exchange(slot_, std::move(controller));
  }
  // Released outside the slot's lock: a last reference detaches its controller.
}

void HandSession::release_controller() {
  std::shared_ptr<JointTargetSink> previous;
  {
    std::lock_guard lock(slot_mutex_);
    previous = std::move(slot_);
  }
}

Result<void> HandSession::set_target_position(const JointGrid& targets) {
  std::shared_ptr<JointTargetSink> controller;
  {
    std::lock_guard lock(slot_mutex_);
    controller = slot_;
  }
  if (controller) return controller->set_target_position(targets);
  KIVO_TRY(check_finite_targets(targets));
  auto* hand = KIVO_TRY(hand_handle_mut());
  return check_bridge_result(bridge::hand_set_joint_target_position(*hand, targets));
}

Result<void> HandSession::close() {
  std::shared_ptr<JointTargetSink> released;
  {
    std::lock_guard lock(slot_mutex_);
    released = std::move(slot_);
  }
  // A controller held elsewhere lets go of the hand first: the claim goes
  // now, and the holder's later calls fail as on a closed session.
  if (released) released->detach();
  released.reset();
  release_hand();
  return {};
}

Result<SharedGloveSession> GloveSession::open(std::string_view serial) {
  kivo_hand_native::GloveHandlePtr handle;
  KIVO_TRY(check_bridge_result(bridge::glove_open(serial, handle)));
  return std::make_shared<base::Locked<GloveSession>>(std::in_place, std::move(handle));
}

GloveSession::GloveSession(kivo_hand_native::GloveHandlePtr handle)
    : handle_(std::move(handle)), intake_(std::make_shared<TactileIntake>()) {}

GloveSession::~GloveSession() {
  // The library stops calling into the intake before the intake can go.
  (void)stop_streaming();
  handle_.reset();
  intake_.reset();
}

Result<kivo_hand_native::GloveHandle*> GloveSession::glove_handle_mut() {
  if (!handle_) return std::unexpected(NativeError::session_closed());
  return handle_.get();
}

Result<GloveDeviceInfo> GloveSession::read_device_info() {
  auto* glove = KIVO_TRY(glove_handle_mut());
  GloveDeviceInfo value;
  auto outcome =
      bridge::glove_get_device_info(*glove, value.serial, value.hw_revision, value.fw_version);
  return value_or_error(std::move(outcome), std::move(value));
}

Result<std::uint8_t> GloveSession::read_handedness() {
  auto* glove = KIVO_TRY(glove_handle_mut());
  std::uint8_t value = 0;
  auto outcome = bridge::glove_get_handedness(*glove, value);
  return value_or_error(std::move(outcome), value);
}

Result<GloveDiagnostics> GloveSession::read_diagnostics() {
  auto* glove = KIVO_TRY(glove_handle_mut());
  GloveDiagnostics v;
  auto outcome = bridge::glove_get_diagnostics(*glove, v.uptime_ms, v.frame_count, v.crc_err_count,
                                               v.dropout_count, v.usb_reset_count);
  return value_or_error(std::move(outcome), v);
}

Result<void> GloveSession::start_streaming() {
  if (streaming_) return {};
  auto* glove = KIVO_TRY(glove_handle_mut());
  const auto context = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(intake_.get()));
  KIVO_TRY(check_bridge_result(bridge::glove_start_streaming(*glove, context)));
  streaming_ = true;
  return {};
}

Result<void> GloveSession::stop_streaming() {
  if (!streaming_) return {};
  auto* glove = KIVO_TRY(glove_handle_mut());
  KIVO_TRY(check_bridge_result(bridge::glove_stop_streaming(*glove)));
  streaming_ = false;
  return {};
}

Result<void> GloveSession::close() {
  KIVO_TRY(stop_streaming());
  handle_.reset();
  return {};
}

}  // namespace kivo::native
