/*
 * Keeps one process-wide bus state and lets tests fill, configure and inspect it. Devices come
 * from control calls or from a JSON file loaded at first library access; both go through the same
 * add calls, which put a shared state object on the device list and return a handle to it.
 * Register values, faults and most counters sit in that shared state under the device's own mutex,
 * while the device list and bus settings have the bus mutex. Delayed completions run on the
 * timer's thread. Control calls use the raw state, because the loader needs them while the first
 * access is still initialising.
 */
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>

#include <nlohmann/json.hpp>

#include "native/devlib/src/state.hpp"

namespace kivohandcpp::detail {

// Takes each position from the joint's register at offset 12: finger 1, joint 2 is register 21 +
// 64 + 32 + 12 = 129. The caller must hold the hand's mutex, since nothing is locked here.
JointArray HandState::positions_locked() const {
  JointArray out{};
  for (int f = 0; f < 5; ++f) {
    for (int j = 0; j < 4; ++j) {
      const auto index = static_cast<std::size_t>(sim::joint_register(f, j, 12));
      out[static_cast<std::size_t>(f)][static_cast<std::size_t>(j)] =
          sim::from_buffer<double>(registers[index]);
    }
  }
  return out;
}

// Writes the registers that positions_locked reads, again with the caller holding the mutex. A
// position is an ordinary register, so a later read request for it returns the new value too.
void HandState::set_positions_locked(const JointArray& positions) {
  for (int f = 0; f < 5; ++f) {
    for (int j = 0; j < 4; ++j) {
      const auto index = static_cast<std::size_t>(sim::joint_register(f, j, 12));
      registers[index] =
          sim::to_buffer(positions[static_cast<std::size_t>(f)][static_cast<std::size_t>(j)]);
    }
  }
}

// Throws the fault injected for this operation, or returns if there is none. The fault stays set,
// so later calls raise it again until inject replaces it. The glove's mutex is taken here, so
// callers must not hold it already.
void GloveState::raise_fault(sim::GloveOp op) const {
  sim::Fault fault;
  {
    // Copied out so that the exception is built without the lock, while inject may be replacing
    // the stored fault.
    std::lock_guard lock(mutex);
    fault = faults[static_cast<std::size_t>(op)];
  }
  using Kind = sim::Fault::Kind;
  switch (fault.kind) {
    case Kind::None: return;
    case Kind::ConnectionLost: throw tactile::ConnectionLostError(fault.message);
    case Kind::NotConnected: throw tactile::NotConnectedError(fault.message);
    case Kind::ResponseTimeout: throw tactile::ResponseTimeoutError(fault.message);
    case Kind::DisconnectedDuringRequest:
      throw tactile::DisconnectedDuringRequestError(fault.message);
    case Kind::Status: throw tactile::Error(fault.status, fault.message);
    case Kind::Logic: throw std::invalid_argument(fault.message);
    case Kind::Runtime: throw std::runtime_error(fault.message);
    case Kind::OutOfMemory: throw std::bad_alloc();
  }
}

// Lets a function that is already running finish, then ends the thread. Entries still queued are
// dropped without being called.
Timer::~Timer() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so run cannot test the flag and then miss the notification just before
    // it starts to wait.
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// Queues fn for the timer thread. A due time of now or earlier means as soon as that thread is
// free, not inside this call.
void Timer::schedule(std::chrono::steady_clock::time_point due, std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    due_.emplace(due, std::move(fn));
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  // Interrupts a wait for a later entry, so that a new, earlier one is not held up by it.
  changed_.notify_all();
}

void Timer::run() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    if (due_.empty()) {
      changed_.wait(lock);
      continue;
    }
    auto first = due_.begin();
    if (first->first > std::chrono::steady_clock::now()) {
      // An earlier entry may arrive during the wait, so the loop looks up the first one again
      // instead of running this one.
      changed_.wait_until(lock, first->first);
      continue;
    }
    // Moved out and erased before unlocking, because the queue may change while fn runs. fn runs
    // without the lock so that it can call schedule itself; a slow fn delays the entries behind
    // it.
    auto fn = std::move(first->second);
    due_.erase(first);
    lock.unlock();
    fn();
    lock.lock();
  }
}

namespace {

// Spreads the text over registers 4 to 9, four characters in the low bytes of each. "KH0001" puts
// "KH00" in register 4 and "01" plus two zero bytes in register 5. Shorter text is padded with
// zeros, and characters past the 24th are dropped.
void fill_product_sn(HandState& hand, const std::string& text) {
  std::array<std::uint8_t, 24> bytes{};
  for (std::size_t i = 0; i < text.size() && i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(text[i]);
  }
  for (std::size_t r = 0; r < 6; ++r) {
    Buffer8 value{};
    for (std::size_t b = 0; b < 4; ++b) value[b] = bytes[4 * r + b];
    hand.registers[4 + r] = value;
  }
}

sim::HandSpec hand_spec_from(const nlohmann::json& j) {
  sim::HandSpec spec;
  // The one required member: at throws when it is missing, and load_json turns that into its error
  // text.
  spec.usb_serial = j.at("serial").get<std::string>();
  spec.bus_number = j.value("bus", std::uint8_t{1});
  spec.device_address = j.value("address", std::uint8_t{1});
  spec.held_elsewhere = j.value("held_elsewhere", false);
  spec.compatibility_mode = j.value("compatibility_mode", false);
  if (j.contains("firmware")) {
    auto v = j.at("firmware").get<std::vector<int>>();
    // Short lists are padded with zeros and long ones cut, so [1, 2] becomes 1, 2, 0, 0.
    v.resize(4, 0);
    spec.firmware = {static_cast<std::uint8_t>(v[0]), static_cast<std::uint8_t>(v[1]),
                     static_cast<std::uint8_t>(v[2]), static_cast<std::uint8_t>(v[3])};
  }
  return spec;
}

sim::GloveSpec glove_spec_from(const nlohmann::json& j) {
  sim::GloveSpec spec;
  spec.serial = j.at("serial").get<std::string>();
  spec.bus_number = j.value("bus", std::uint8_t{1});
  spec.device_address = j.value("address", std::uint8_t{2});
  spec.handedness = j.value("handedness", std::uint8_t{0});
  if (j.contains("hw_revision")) spec.hw_revision = j.at("hw_revision");
  if (j.contains("fw_version")) spec.fw_version = j.at("fw_version");
  spec.frame_rate_hz = j.value("frame_rate_hz", 100.0);
  return spec;
}

// Returns false when no file is named or loading fails. A failure is printed to stderr and the
// process carries on with whatever the bus holds by then.
bool load_from_environment() {
  const char* path = std::getenv("KIVO_DEVSIM_BUS");
  if (path == nullptr || *path == '\0') return false;
  std::string error;
  sim::Bus control;
  if (!control.load_json(path, error)) {
    std::fprintf(stderr, "kivohandcpp: KIVO_DEVSIM_BUS %s: %s\n", path, error.c_str());
    return false;
  }
  return true;
}

}  // namespace

// The state without the environment load. The loader runs while bus() is still initialising its
// static, so a control call that went through bus() would enter that initialisation again.
BusState& raw_bus() {
  static BusState state;
  return state;
}

BusState& bus() {
  // A function-local static, so the load runs once and other threads arriving meanwhile wait for
  // it to end.
  static const bool loaded = load_from_environment();
  (void)loaded;
  return raw_bus();
}

}  // namespace kivohandcpp::detail

namespace kivohandcpp::sim {

// Control calls reach the state without the first-use load, which runs them.
namespace {
detail::BusState& control_state() { return detail::raw_bus(); }
}  // namespace

// Runs the environment load before handing out the bus, so that a reset through the result is not
// followed by a late load that puts the file's devices back.
Bus& Bus::instance() {
  static Bus instance;
  (void)detail::bus();
  return instance;
}

void Bus::reset() {
  auto& b = control_state();
  std::lock_guard lock(b.mutex);
  // Drops only the list's share of each state; handles and open devices hold their own.
  b.devices.clear();
  b.usb_init_fails = false;
  b.usb_list_fails = false;
  b.several_match_message.clear();
  b.realtime_rate_hz = 1000.0;
  b.misuse = 0;
}

SimHand Bus::add_hand(HandSpec spec) {
  auto state = std::make_shared<detail::HandState>(std::move(spec));
  {
    // Register 1 carries the version as one number: major, minor, patch, build.
    const auto& fw = state->spec.firmware;
    // Firmware 1, 2, 0, 0 becomes 0x01020000, with the major number in the highest byte.
    state->registers[1] = to_buffer(static_cast<std::uint32_t>(
        (fw.major << 24) | (fw.minor << 16) | (fw.patch << 8) | fw.build));
  }
  auto& b = control_state();
  std::lock_guard lock(b.mutex);
  // Each entry holds either a hand or a glove, with the other pointer null; the searches over the
  // list test for that.
  b.devices.push_back({state, nullptr});
  return SimHand(state);
}

SimGlove Bus::add_glove(GloveSpec spec) {
  auto state = std::make_shared<detail::GloveState>(std::move(spec));
  auto& b = control_state();
  std::lock_guard lock(b.mutex);
  b.devices.push_back({nullptr, state});
  return SimGlove(state);
}

void Bus::set_usb_init_fails(bool fails) {
  std::lock_guard lock(control_state().mutex);
  control_state().usb_init_fails = fails;
}

void Bus::set_usb_list_fails(bool fails) {
  std::lock_guard lock(control_state().mutex);
  control_state().usb_list_fails = fails;
}

void Bus::set_several_match_message(std::string text) {
  std::lock_guard lock(control_state().mutex);
  control_state().several_match_message = std::move(text);
}

void Bus::set_realtime_rate_hz(double rate_hz) {
  std::lock_guard lock(control_state().mutex);
  control_state().realtime_rate_hz = rate_hz;
}

std::size_t Bus::misuse_count() const { return control_state().misuse.load(); }

// Adds to what the bus already holds. Exceptions from parsing, from a wrong type or from a bad
// value all end up in the error text. Devices added before the failure stay on the bus.
bool Bus::load_json(const std::string& path, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot open the file";
    return false;
  }
  try {
    const auto doc = nlohmann::json::parse(in);
    if (doc.contains("realtime_rate_hz")) set_realtime_rate_hz(doc.at("realtime_rate_hz"));
    for (const auto& j : doc.value("hands", nlohmann::json::array())) {
      auto hand = add_hand(detail::hand_spec_from(j));
      // The hand is already on the bus and visible to other threads, so its registers are filled
      // under its lock. add_hand has released the bus mutex by now.
      std::lock_guard lock(hand.state_->mutex);
      auto& h = *hand.state_;
      h.registers[0] = to_buffer(j.value("handedness", std::uint8_t{0}));
      detail::fill_product_sn(h, j.value("product_sn", std::string()));
      h.latency = std::chrono::microseconds(j.value("latency_us", 0));
      const std::uint8_t enabled = j.value("enabled", true) ? 1 : 0;
      for (int f = 0; f < 5; ++f) {
        for (int k = 0; k < 4; ++k) {
          // One flag from the file sets the register at offset 11 of all 20 joints.
          h.registers[static_cast<std::size_t>(joint_register(f, k, 11))] = to_buffer(enabled);
        }
      }
      if (j.contains("positions")) {
        const auto values = j.at("positions").get<std::vector<double>>();
        if (values.size() != 20) throw std::invalid_argument("\"positions\" needs 20 numbers");
        JointArray grid{};
        // Values run finger by finger: number 6 goes to finger 1, joint 2.
        for (std::size_t i = 0; i < 20; ++i) grid[i / 4][i % 4] = values[i];
        h.set_positions_locked(grid);
      }
    }
    for (const auto& j : doc.value("gloves", nlohmann::json::array())) {
      add_glove(detail::glove_spec_from(j));
    }
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  return true;
}

void SimHand::set_register(std::int32_t index, Buffer8 value) {
  std::lock_guard lock(state_->mutex);
  // An index outside the table throws std::out_of_range; a negative one turns into a huge unsigned
  // value and is caught the same way. An open hand's Handler::get does not show the change until a
  // read request completes.
  state_->registers.at(static_cast<std::size_t>(index)) = value;
}

Buffer8 SimHand::register_value(std::int32_t index) const {
  std::lock_guard lock(state_->mutex);
  return state_->registers.at(static_cast<std::size_t>(index));
}

void SimHand::set_register_mode(std::int32_t index, RegisterMode mode) {
  std::lock_guard lock(state_->mutex);
  state_->modes.at(static_cast<std::size_t>(index)) = mode;
}

void SimHand::set_latency(std::chrono::nanoseconds latency) {
  std::lock_guard lock(state_->mutex);
  state_->latency = latency;
}

void SimHand::hold_answers() {
  std::lock_guard lock(state_->mutex);
  state_->holding = true;
}

void SimHand::release_answers() {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard lock(state_->mutex);
    state_->holding = false;
    // Taken out under the lock and scheduled after it, because each completion locks this same
    // mutex. Whether a request succeeds was settled when it was issued, so changing the register
    // mode in between has no effect on it.
    held.swap(state_->held);
  }
  const auto now = std::chrono::steady_clock::now();
  for (auto& fn : held) detail::bus().timer.schedule(now, std::move(fn));
}

void SimHand::set_transport_error(std::string text) {
  std::lock_guard lock(state_->mutex);
  state_->transport_error = std::move(text);
}

void SimHand::set_efforts(const JointArray& efforts) {
  std::lock_guard lock(state_->mutex);
  state_->efforts = efforts;
}

JointArray SimHand::positions() const {
  std::lock_guard lock(state_->mutex);
  return state_->positions_locked();
}

void SimHand::set_positions(const JointArray& positions) {
  std::lock_guard lock(state_->mutex);
  state_->set_positions_locked(positions);
}

std::vector<Request> SimHand::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::vector<Request> SimHand::writes() const {
  std::vector<Request> out;
  // requests() locks and returns a copy, so the filter runs on a snapshot and must not take the
  // lock itself.
  for (const auto& r : requests()) {
    if (r.op == Request::Op::Write) out.push_back(r);
  }
  return out;
}

void SimHand::clear_requests() {
  std::lock_guard lock(state_->mutex);
  state_->requests.clear();
  state_->target_writes.clear();
  // Requests still in flight count towards the new maximum: with three outstanding it restarts at
  // 3, not 0.
  state_->max_outstanding = state_->outstanding;
}

std::size_t SimHand::max_outstanding() const {
  std::lock_guard lock(state_->mutex);
  return state_->max_outstanding;
}

std::vector<JointArray> SimHand::target_writes() const {
  std::lock_guard lock(state_->mutex);
  return state_->target_writes;
}

bool SimHand::claimed() const {
  std::lock_guard lock(state_->mutex);
  return state_->claimed;
}

bool SimHand::controller_attached() const {
  std::lock_guard lock(state_->mutex);
  return state_->controller_attached;
}

std::uint64_t SimHand::controller_attaches() const {
  std::lock_guard lock(state_->mutex);
  return state_->attaches;
}

std::uint64_t SimHand::controller_detaches() const {
  std::lock_guard lock(state_->mutex);
  return state_->detaches;
}

std::uint64_t SimHand::realtime_cycles() const {
  std::lock_guard lock(state_->mutex);
  return state_->cycles;
}

void SimGlove::inject(GloveOp op, Fault fault) {
  std::lock_guard lock(state_->mutex);
  state_->faults.at(static_cast<std::size_t>(op)) = std::move(fault);
}

std::uint64_t SimGlove::frames_sent() const { return state_->frames_sent.load(); }

bool SimGlove::streaming() const {
  std::lock_guard lock(state_->mutex);
  return state_->streaming;
}

bool SimGlove::connected() const {
  std::lock_guard lock(state_->mutex);
  return state_->connected;
}

}  // namespace kivohandcpp::sim
