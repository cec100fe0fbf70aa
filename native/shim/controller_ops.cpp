// Realtime controller half of the shim: creation with its attach sequence,
// the operators' slots and the detach sequence.
#include <exception>
#include <stdexcept>
#include <string>
#include <tuple>

#include "native/shim/controller.hpp"
#include "native/shim/shim.hpp"

namespace kivohandcpp::filter {

// Turns the cutoff into the smoothing factor for one cycle: dt is the cycle time, rc the filter's
// time constant, and alpha = dt / (rc + dt). With a cutoff of 10 Hz at 1000 cycles a second, dt is
// 0.001, rc about 0.0159 and alpha about 0.059, so each cycle closes roughly 6% of the gap to the
// target. A higher cutoff moves alpha towards 1.
void setup_filter(LowPass& filter, double rate_hz) {
  const double dt = 1.0 / rate_hz;
  const double rc = 1.0 / (6.283185307179586 * filter.cutoff_hz);
  filter.alpha = dt / (rc + dt);
}

}  // namespace kivohandcpp::filter

namespace kivohandcpp::device {
namespace {

using kivo_hand_native::Batch;

// Efforts need firmware 1.2.0: (major, minor, patch, build as signed) against (1, 2, 0, 0).
void check_effort_firmware(const Hand& hand) {
  const auto& v = hand.firmware_version();
  // Tuples compare field by field, so 1.10.0 passes and build matters only at exactly 1.2.0. There
  // a build byte of 0xFF reads as -1, sorts below 0 and is refused.
  if (std::make_tuple(v.major, v.minor, v.patch, static_cast<std::int8_t>(v.build)) >=
      std::make_tuple(std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{0}, std::int8_t{0})) {
    return;
  }
  // controller_get_effort recognises this error by the opening words of its text, so change both
  // together.
  throw std::runtime_error("Effort feedback requires firmware version >= 1.2.0 (current: " +
                           kivo_hand_native::firmware_version_text(v) + ")");
}

}  // namespace

// The reference points at the operator's own buffer, which the next call overwrites.
const JointArray& Hand::CompatibleControllerOperator::get_joint_actual_position() {
  position_ = hand_.handler().realtime_get_joint_actual_position();
  return position_;
}

const JointArray& Hand::CompatibleControllerOperator::get_joint_actual_effort() {
  check_effort_firmware(hand_);
  effort_ = hand_.handler().realtime_get_joint_actual_effort();
  return effort_;
}

void Hand::CompatibleControllerOperator::set_joint_target_position(const JointArray& targets) {
  hand_.handler().realtime_set_joint_target_position(targets);
}

template <class Filter, bool Upstream>
Hand::FilteredControllerOperator<Filter, Upstream>::FilteredControllerOperator::
    ~FilteredControllerOperator() {
  if (controller_ == nullptr) return;
  try {
    detach();
  } catch (...) {
    // Destruction reports nothing; the controller is detached regardless.
  }
}

// With Upstream false the other branch is never instantiated. It could not compile, because only
// the Upstream controller has cached_actual.
template <class Filter, bool Upstream>
const JointArray& Hand::FilteredControllerOperator<Filter, Upstream>::get_joint_actual_position() {
  if constexpr (!Upstream) {
    throw std::logic_error("Upstream is disabled.");
  } else {
    if (controller_ == nullptr) throw std::runtime_error("realtime controller is detached");
    position_ = controller_->cached_actual();
    return position_;
  }
}

template <class Filter, bool Upstream>
const JointArray& Hand::FilteredControllerOperator<Filter, Upstream>::get_joint_actual_effort() {
  if constexpr (!Upstream) {
    throw std::logic_error("Upstream is disabled.");
  } else {
    check_effort_firmware(hand_);
    // Effort comes from the hand's handler; the controller caches positions only.
    effort_ = hand_.handler().realtime_get_joint_actual_effort();
    return effort_;
  }
}

// Sends nothing itself: the targets go into the controller's atomics, and the realtime thread
// picks them up in its next step.
template <class Filter, bool Upstream>
void Hand::FilteredControllerOperator<Filter, Upstream>::set_joint_target_position(
    const JointArray& targets) {
  if (controller_ == nullptr) throw std::runtime_error("realtime controller is detached");
  controller_->set_targets(targets);
}

template <class Filter, bool Upstream>
void Hand::FilteredControllerOperator<Filter, Upstream>::detach() {
  if (controller_ == nullptr) return;
  // Clears controller_ on every way out, including a throw, so a second detach or the destructor
  // finds null and returns.
  struct ClearReference {
    FilteredController<Filter, Upstream>*& controller;
    ~ClearReference() { controller = nullptr; }
  } clear{controller_};
  auto& handler = hand_.handler();
  std::exception_ptr held;
  // With a transport error already present the register writes are skipped, and only the
  // controller is detached.
  if (!handler.has_transport_error()) {
    try {
      kivo_hand_native::EnableFlags saved{};
      // Only joints that were enabled are switched off for the mode change, and the same ones are
      // switched on again below.
      kivo_hand_native::disable_enabled_joints(hand_, saved);
      {
        Batch batch(hand_);
        kivo_hand_native::write_joint_mode(hand_, batch, 6);
        kivo_hand_native::write_hand_register_15(batch, 0);
        // The mode writes must complete before the joints are enabled again.
        batch.wait();
      }
      kivo_hand_native::restore_enabled_joints(hand_, saved);
    } catch (...) {
      // Kept for later, because a failed write must not stop the controller from being detached
      // below.
      held = std::current_exception();
    }
  }
  handler.detach_realtime_controller().reset();
  // Checked again, since the transport may have failed during the writes above. Such an error
  // takes precedence over the held one.
  if (handler.has_transport_error()) handler.throw_if_transport_error();
  if (held) std::rethrow_exception(held);
}

// The member definitions live in this source file, so these two instantiations are the ones the
// header's extern declarations link to. A new filter type needs its own pair.
template class Hand::FilteredControllerOperator<filter::LowPass, true>;
template class Hand::FilteredControllerOperator<filter::LowPass, false>;

}  // namespace kivohandcpp::device

namespace kivo_hand_native {
namespace {

using kivohandcpp::device::FilteredController;
using kivohandcpp::device::IRealtimeController;
using kivohandcpp::filter::LowPass;

// Hands `controller` to the handler after setting the hand up for it.
void attach_sequence(Hand& hand, std::unique_ptr<IRealtimeController>& controller, bool upstream) {
  // The pointer is taken by reference, so if a step before the final hand-over throws, the caller
  // still owns the controller and decides when it dies.
  if (!controller) throw std::invalid_argument("Controller pointer must not be null.");
  EnableFlags saved{};
  disable_enabled_joints(hand, saved);
  {
    Batch batch(hand);
    // Mode 5 and the 1 in register 15 are the attach side; detach writes mode 6 and 0 to the same
    // registers.
    write_joint_mode(hand, batch, 5);
    batch.write(16, to_buffer(std::uint32_t{1}));
    write_hand_register_17(batch, upstream ? 2 : 0);
    batch.write(18, to_buffer(std::uint32_t{2000}));
    write_hand_register_15(batch, 1);
    batch.wait();
  }
  restore_enabled_joints(hand, saved);
  // Comes last, after the setup writes have completed and the joints are enabled again.
  hand.handler().attach_realtime_controller(std::move(controller), upstream);
}

template <bool Upstream>
std::unique_ptr<ControllerHandle> create_filtered(Hand& hand, LowPass filter) {
  // Joints whose stored flag is 0 are enabled just for the position read and switched off again
  // after it.
  EnableFlags saved{};
  enable_disabled_joints(hand, saved);
  request_joint_positions(hand, kRequestTimeoutNs);
  restore_disabled_joints(hand, saved);
  JointArray initial{};
  for (std::size_t k = 0; k < 20; ++k) {
    // The positions just read become the controller's first targets and filter states. For k = 7
    // the value goes to finger 1, joint 3.
    initial[k / 4][k % 4] = from_buffer<double>(hand.handler().get(joint_register(hand, k, 12)));
  }
  auto owned = std::make_unique<FilteredController<LowPass, Upstream>>(filter, initial);
  // The operator needs the concrete controller type, so it takes its raw pointer before ownership
  // moves to the interface pointer. The move leaves the address unchanged.
  auto op = std::make_unique<Hand::FilteredControllerOperator<LowPass, Upstream>>(hand, owned.get());
  std::unique_ptr<IRealtimeController> controller = std::move(owned);
  try {
    attach_sequence(hand, controller, Upstream);
  } catch (...) {
    // The operator's detach sequence runs while the controller it refers to
    // still exists; a controller never handed over goes after it.
    op.reset();
    controller.reset();
    throw;
  }
  // If this allocation throws, `op` is still a local, and its destructor detaches the controller.
  auto handle = std::make_unique<ControllerHandle>();
  handle->op = std::move(op);
  return handle;
}

}  // namespace

void hand_set_joint_target_position(HandHandle& handle, const JointArray& targets) {
  try {
    const JointArray copy = targets;
    handle.hand->handler().realtime_set_joint_target_position(copy);
  } catch (const std::exception& e) {
    rethrow_with_word(e, "usb_io");
  }
}

// Outside compatibility mode the controller filters targets in this process. In compatibility mode
// the cutoff is written to the joints, a pass-through operator is returned, and `upstream` has no
// effect.
std::unique_ptr<ControllerHandle> hand_create_controller(HandHandle& handle, bool upstream,
                                                         double cutoff_hz) {
  try {
    Hand& hand = *handle.hand;
    // Alpha starts at 0 and is computed once setup supplies the cycle rate.
    const LowPass filter{cutoff_hz, 0.0};
    if (!hand.compatibility_mode()) {
      // Upstream is a template argument, so the runtime flag has to pick one of two
      // instantiations.
      return upstream ? create_filtered<true>(hand, filter) : create_filtered<false>(hand, filter);
    }
    Batch batch(hand);
    const auto cutoff = to_buffer(static_cast<float>(cutoff_hz));
    for (std::size_t k = 0; k < 20; ++k) batch.write(joint_register(hand, k, 4), cutoff);
    batch.wait();
    auto result = std::make_unique<ControllerHandle>();
    result->op = std::make_unique<Hand::CompatibleControllerOperator>(hand);
    return result;
  } catch (const std::exception& e) {
    rethrow_with_word(e, "init_failed");
  }
}

// On a detached filtered controller this raises "usb_io: realtime controller is detached".
void controller_set_target(ControllerHandle& controller, const JointArray& targets) {
  try {
    controller.op->set_joint_target_position(targets);
  } catch (const std::exception& e) {
    rethrow_with_word(e, "usb_io");
  }
}

// Copies out of the operator's buffer, so `out` stays valid after later reads. A filtered
// controller created without upstream fails here with "usb_io: Upstream is disabled."
void controller_get_position(ControllerHandle& controller, JointArray& out) {
  try {
    out = controller.op->get_joint_actual_position();
  } catch (const std::exception& e) {
    rethrow_with_word(e, "usb_io");
  }
}

void controller_get_effort(ControllerHandle& controller, JointArray& out) {
  try {
    out = controller.op->get_joint_actual_effort();
  } catch (const std::exception& e) {
    // The firmware check throws a plain runtime_error, so its text is the only thing that tells it
    // from an I/O failure.
    if (std::string_view(e.what()).find("Effort feedback requires firmware version") !=
        std::string_view::npos) {
      rethrow_with_word(e, "feature_unsupported");
    }
    rethrow_with_word(e, "usb_io");
  }
}

}  // namespace kivo_hand_native
