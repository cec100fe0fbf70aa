/*
 * Simulates the hand: opening and claiming it, asynchronous register requests, and a realtime loop
 * that drives a controller. Opening copies the device's registers into a store belonging to the
 * handler; successful requests then update that store, and plain gets read only from it. Requests
 * finish inline, on the timer thread or when held answers are released, depending on the hand's
 * settings. The realtime loop bypasses requests and works on positions directly. Device data is
 * guarded by the hand's mutex, while a second mutex covers starting and stopping the loop.
 */
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "native/devlib/src/state.hpp"

namespace kivohandcpp {
namespace {

using detail::Buffer8;
using detail::HandlerCore;
using detail::HandState;

// Leaves out a build of 0, so 1, 2, 0, 0 gives "1.2.0". The build is printed as a signed byte: 255
// gives "1.2.0.-1".
std::string version_text(const data::FirmwareVersionData& v) {
  std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
                    std::to_string(v.patch);
  if (v.build != 0) out += "." + std::to_string(static_cast<std::int8_t>(v.build));
  return out;
}

// Records the request and completes it exactly once: inline without latency,
// otherwise on the bus's timer thread.
void issue(const std::shared_ptr<HandlerCore>& core, sim::Request request,
           std::uint64_t timeout_ns, protocol::Handler::Completion done, Buffer8 context) {
  // Bad arguments throw before anything is recorded, and the completion is then not called.
  if (request.index < 0 || request.index > protocol::Handler::kLastRegister) {
    throw std::runtime_error("register index out of range: " + std::to_string(request.index));
  }
  if (done == nullptr) throw std::invalid_argument("completion must not be null");
  HandState& hand = *core->hand;
  const auto i = static_cast<std::size_t>(request.index);
  // Shared by every way a request can end. It owns its copy of the request and a share of the
  // core, so both outlive the caller's frame when it runs later.
  auto complete = [core, request, i, done, context](bool ok) {
    {
      HandState& h = *core->hand;
      std::lock_guard lock(h.mutex);
      // A read takes the register's value at completion, not at issue, so a change made during the
      // latency is seen. A failed request leaves both the register and the store as they were.
      if (ok && request.op == sim::Request::Op::Read) {
        core->store[i] = h.registers[i];
      } else if (ok) {
        h.registers[i] = request.value;
        core->store[i] = request.value;
      }
      --h.outstanding;
    }
    // Called after the lock is released, so the completion can fetch the value with get or issue
    // the next request.
    done(context, ok);
  };
  sim::RegisterMode mode;
  std::chrono::nanoseconds latency;
  {
    std::lock_guard lock(hand.mutex);
    hand.requests.push_back(request);
    ++hand.outstanding;
    hand.max_outstanding = std::max(hand.max_outstanding, hand.outstanding);
    mode = hand.modes[i];
    latency = hand.latency;
    // Held answers skip the latency and wait for release_answers. NoAnswer requests are not held;
    // they still end at their timeout.
    if (hand.holding && mode != sim::RegisterMode::NoAnswer) {
      hand.held.push_back([complete, ok = mode == sim::RegisterMode::Answer] { complete(ok); });
      return;
    }
  }
  const auto now = std::chrono::steady_clock::now();
  if (mode == sim::RegisterMode::NoAnswer) {
    detail::bus().timer.schedule(now + std::chrono::nanoseconds(timeout_ns),
                                 [complete] { complete(false); });
  } else if (latency.count() == 0) {
    // Runs before this call returns, so a caller must be ready for its completion before issuing
    // the request. The hand's lock is already released here, as complete takes it again.
    complete(mode == sim::RegisterMode::Answer);
  } else {
    detail::bus().timer.schedule(
        now + latency, [complete, ok = mode == sim::RegisterMode::Answer] { complete(ok); });
  }
}

// Body of the realtime thread. Setup runs here too, before the first cycle, so a controller gets
// its setup and step calls on the same thread. The first cycle starts without waiting, and the
// stop flag is tested before each one.
void run_realtime(HandlerCore& core, double rate_hz) {
  core.controller->setup(rate_hz);
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(1.0 / rate_hz));
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::unique_lock lock(core.realtime_mutex);
      if (core.realtime_wake.wait_until(lock, next, [&] { return core.realtime_stop; })) return;
    }
    JointArray actual;
    {
      // Held only to copy the positions. The controller's step runs unlocked, so a slow step does
      // not block requests to the hand.
      std::lock_guard lock(core.hand->mutex);
      actual = core.hand->positions_locked();
    }
    // The simulated servos reach what was sent within the cycle.
    const JointArray sent = core.controller->step(actual);
    {
      std::lock_guard lock(core.hand->mutex);
      // What the controller sent becomes the actual position that the next cycle passes to it.
      core.hand->set_positions_locked(sent);
      ++core.hand->cycles;
    }
    next += period;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;  // after a stall, no burst of catch-up cycles
  }
}

// Picks the hand the constructor opens and claims it.
std::shared_ptr<HandlerCore> open_hand(const char* serial, std::int32_t product_id,
                                       std::uint16_t vendor_id, std::uint32_t flags) {
  if (flags != 0) throw std::invalid_argument("unsupported open flags");
  if (vendor_id != 0x0483 || product_id != 0x2000) {
    throw std::runtime_error("device not found: unsupported vendor or product id");
  }
  auto& bus = detail::bus();
  std::shared_ptr<HandState> chosen;
  {
    std::lock_guard bus_lock(bus.mutex);
    std::shared_ptr<HandState> first;
    for (const auto& d : bus.devices) {
      if (!d.hand) continue;
      if (serial != nullptr) {
        // With a serial the first match is final, even if it is in use; the check further down
        // then reports it as busy instead of not found.
        if (d.hand->spec.usb_serial == serial) {
          chosen = d.hand;
          break;
        }
        continue;
      }
      if (!first) first = d.hand;
      // Taken inside the bus mutex: the order is bus first, then hand.
      std::lock_guard lock(d.hand->mutex);
      if (!d.hand->spec.held_elsewhere && !d.hand->claimed) {
        chosen = d.hand;
        break;
      }
    }
    // With no serial and no free hand, falls back to the first one so that the error says busy and
    // not missing.
    if (!chosen) chosen = first;
  }
  if (!chosen) {
    throw std::runtime_error(serial != nullptr
                                 ? std::string("device not found: no first hand with serial ") +
                                       serial
                                 : std::string("device not found: no first hand attached"));
  }
  std::lock_guard lock(chosen->mutex);
  if (!chosen->spec.open_error.empty()) throw std::runtime_error(chosen->spec.open_error);
  // Tested again because the locks were released after the search and another thread may have
  // claimed the hand since. Test and claim now happen under one lock.
  if (chosen->spec.held_elsewhere || chosen->claimed) {
    throw std::runtime_error("device busy: its interface is claimed by another process");
  }
  chosen->claimed = true;
  auto core = std::make_shared<HandlerCore>(chosen);
  // The library reads every register while opening the hand.
  core->store = chosen->registers;
  return core;
}

}  // namespace

namespace detail {

// Stops the loop and gives the controller back, or returns null if none is attached. Must not be
// called from the controller's own step, which runs on the thread joined here.
std::unique_ptr<device::IRealtimeController> HandlerCore::detach() {
  std::thread thread;
  {
    std::lock_guard lock(realtime_mutex);
    if (!controller) return nullptr;
    realtime_stop = true;
    // Moved out so that the join happens without the mutex, which the loop takes before every
    // cycle. The controller itself stays in place until the join, because the loop may still be
    // inside its step.
    thread = std::move(realtime_thread);
  }
  realtime_wake.notify_all();
  if (thread.joinable()) thread.join();
  {
    std::lock_guard lock(hand->mutex);
    hand->controller_attached = false;
    ++hand->detaches;
  }
  std::lock_guard lock(realtime_mutex);
  return std::move(controller);
}

}  // namespace detail

namespace data {

std::size_t FirmwareVersionData::string_length() const { return version_text(*this).size(); }

// Writes exactly string_length() bytes and no terminating zero; the caller's buffer must have that
// much room.
void FirmwareVersionData::write_to_string(char* out) const {
  const auto text = version_text(*this);
  std::memcpy(out, text.data(), text.size());
}

}  // namespace data

namespace device {

// Must come before the matching count_down. A count_down that arrives first leaves the count at 0,
// and the later count_up would then keep the waiter blocked.
void Latch::count_up() {
  std::lock_guard lock(mutex_);
  ++outstanding_;
}

void Latch::count_down(bool success) {
  // Notified under the lock: the waiter cannot return (and destroy the latch)
  // before this call has let go of it.
  std::lock_guard lock(mutex_);
  // A failure is counted even when nothing is outstanding, while the count itself stops at 0.
  if (!success) ++failures_;
  if (outstanding_ > 0) --outstanding_;
  if (outstanding_ == 0) done_.notify_all();
}

// Blocks without a time limit until nothing is outstanding, and returns at once if that is already
// so. Fetching the failures resets them, so the latch can serve another round.
std::size_t Latch::try_wait_internal() {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return outstanding_ == 0; });
  return std::exchange(failures_, 0);
}

const Hand::Joint& Hand::Finger::joint(int index) const {
  if (index < 0 || index > 3) {
    throw std::runtime_error("Index out of bounds! Possible values: 0, 1, 2, 3.");
  }
  return joints_[static_cast<std::size_t>(index)];
}

Hand::Hand(const char* serial, std::int32_t product_id, std::uint16_t vendor_id,
           std::uint32_t flags)
    : handler_(open_hand(serial, product_id, vendor_id, flags)) {
  compatibility_mode_ = handler_.core_->hand->spec.compatibility_mode;
  firmware_version_ = handler_.core_->hand->spec.firmware;
  for (std::size_t f = 0; f < fingers_.size(); ++f) {
    for (std::size_t j = 0; j < 4; ++j) {
      // Register at offset 0 of the joint: finger 2, joint 1 gives 21 + 128 + 16 = 165.
      fingers_[f].joints_[j].base_ = static_cast<std::int32_t>(21 + 64 * f + 16 * j);
    }
  }
}

Hand::~Hand() {
  // A controller still attached here is its user's mistake: count it, then
  // stop the realtime thread before the hand goes.
  if (handler_.core_->detach()) ++detail::bus().misuse;
  // The claim is dropped last, so no other Hand can open the device while the realtime thread
  // still runs.
  std::lock_guard lock(handler_.core_->hand->mutex);
  handler_.core_->hand->claimed = false;
}

const Hand::Finger& Hand::finger(int index) const {
  if (index < 0 || index > 4) {
    throw std::runtime_error("Index out of bounds! Possible values: 0, 1, 2, 3, 4.");
  }
  return fingers_[static_cast<std::size_t>(index)];
}

}  // namespace device

namespace protocol {

Handler::Handler(std::shared_ptr<detail::HandlerCore> core) : core_(std::move(core)) {}

Handler::~Handler() = default;

void Handler::read_async(std::int32_t index, std::uint64_t timeout_ns, Completion done,
                         Buffer8 context) {
  issue(core_, {sim::Request::Op::Read, index, {}}, timeout_ns, done, context);
}

void Handler::write_async(Buffer8 value, std::int32_t index, std::uint64_t timeout_ns,
                          Completion done, Buffer8 context) {
  issue(core_, {sim::Request::Op::Write, index, value}, timeout_ns, done, context);
}

// Returns the handler's stored copy without asking the hand. It dates from opening or from the
// last successful request for that register; a direct position write does not update it.
Handler::Buffer8 Handler::get(std::int32_t index) const {
  if (index < 0 || index > kLastRegister) {
    throw std::runtime_error("register index out of range: " + std::to_string(index));
  }
  std::lock_guard lock(core_->hand->mutex);
  return core_->store[static_cast<std::size_t>(index)];
}

// Takes effect at once: targets become the actual positions without a request, latency or register
// mode being involved.
void Handler::realtime_set_joint_target_position(const JointArray& targets) {
  std::lock_guard lock(core_->hand->mutex);
  core_->hand->target_writes.push_back(targets);
  core_->hand->set_positions_locked(targets);
}

JointArray Handler::realtime_get_joint_actual_position() const {
  // Takes and releases the hand's lock itself, so it comes before the lock below.
  throw_if_transport_error();
  std::lock_guard lock(core_->hand->mutex);
  return core_->hand->positions_locked();
}

JointArray Handler::realtime_get_joint_actual_effort() const {
  std::lock_guard lock(core_->hand->mutex);
  return core_->hand->efforts;
}

void Handler::attach_realtime_controller(std::unique_ptr<device::IRealtimeController> controller,
                                         bool upstream) {
  (void)upstream;  // the simulated hand always reports actual positions
  if (!controller) throw std::invalid_argument("controller must not be null");
  double rate_hz;
  {
    auto& bus = detail::bus();
    std::lock_guard lock(bus.mutex);
    // Read once here, so a new bus rate applies from the next attach and leaves a running loop
    // alone.
    rate_hz = bus.realtime_rate_hz;
  }
  std::lock_guard lock(core_->realtime_mutex);
  if (core_->controller) throw std::runtime_error("a realtime controller is already attached");
  // Controller and stop flag are in place before the thread starts, because the loop calls the
  // controller from its first line without locking.
  core_->controller = std::move(controller);
  core_->realtime_stop = false;
  {
    std::lock_guard hand_lock(core_->hand->mutex);
    core_->hand->controller_attached = true;
    ++core_->hand->attaches;
  }
  // The loop gets a plain pointer and does not keep the core alive. Hand's destructor therefore
  // detaches, which joins this thread.
  core_->realtime_thread = std::thread([core = core_.get(), rate_hz] { run_realtime(*core, rate_hz); });
}

std::unique_ptr<device::IRealtimeController> Handler::detach_realtime_controller() {
  return core_->detach();
}

bool Handler::has_transport_error() const {
  std::lock_guard lock(core_->hand->mutex);
  return !core_->hand->transport_error.empty();
}

void Handler::throw_if_transport_error() const {
  std::string text;
  {
    std::lock_guard lock(core_->hand->mutex);
    // Copied so that the exception is thrown without holding the lock.
    text = core_->hand->transport_error;
  }
  if (!text.empty()) throw std::runtime_error(text);
}

}  // namespace protocol
}  // namespace kivohandcpp
