/*
 * Simulates the tactile glove: finding it on the bus, claiming it, answering queries and streaming
 * generated frames. A Glove remembers which serial it wants and holds no device until connect
 * succeeds; queries and the start of a stream need that connection. Streaming runs on a thread of
 * its own that calls the user's callback and is ended through a stop flag, a wake-up and a join.
 * Injected faults are raised at the start of an operation, before it changes anything.
 */
#include <string>
#include <vector>

#include "native/devlib/src/state.hpp"

namespace kivohandcpp::tactile {
namespace {

using detail::GloveCore;
using detail::GloveState;

// Gloves the serial selects (all of them for none), in bus order.
std::vector<std::shared_ptr<GloveState>> matching(const std::optional<std::string>& serial) {
  // Only the list is guarded by this lock. The shared pointers in the result keep the gloves alive
  // if the bus is reset afterwards.
  auto& bus = detail::bus();
  std::lock_guard lock(bus.mutex);
  std::vector<std::shared_ptr<GloveState>> out;
  for (const auto& d : bus.devices) {
    if (d.glove && (!serial || d.glove->spec.serial == *serial)) out.push_back(d.glove);
  }
  return out;
}

// Builds the error text for an ambiguous connect, for example "several tactile gloves match; pass
// a serial: A, B". A text set on the bus replaces it whole.
std::string several_match_text(const std::vector<std::shared_ptr<GloveState>>& gloves) {
  {
    auto& bus = detail::bus();
    std::lock_guard lock(bus.mutex);
    if (!bus.several_match_message.empty()) return bus.several_match_message;
  }
  std::string out = "several tactile gloves match; pass a serial:";
  for (std::size_t i = 0; i < gloves.size(); ++i) {
    out += (i == 0 ? " " : ", ") + gloves[i]->spec.serial;
  }
  return out;
}

// Common entry check for operations on a connected glove. A missing connection is reported ahead
// of an injected fault. The reference stays valid because the core shares ownership of the glove.
GloveState& connected(const GloveCore& core, sim::GloveOp op) {
  if (!core.glove) throw NotConnectedError("tactile glove not connected");
  core.glove->raise_fault(op);
  return *core.glove;
}

// Row 1, column 2 of sequence 65 gets 34 * 0.01 + 1 = 1.34. The offset repeats every 64 frames, so
// sequences 0 and 64 carry equal pressures.
void fill_frame(Frame& frame, std::uint16_t sequence) {
  // A slowly moving pattern: every cell differs, and frames differ.
  for (std::size_t r = 0; r < frame.pressure.size(); ++r) {
    for (std::size_t c = 0; c < frame.pressure[r].size(); ++c) {
      frame.pressure[r][c] = static_cast<float>(r * 32 + c) * 0.01f + static_cast<float>(sequence % 64);
    }
  }
}

// Body of the streaming thread. The first frame goes out at once and later ones follow the period:
// at 100 Hz they are stamped 0, 10 and 20 ms. The stamp is the planned time, not the moment the
// callback runs.
void run_stream(GloveCore& core, std::function<void(const Frame&)> on_frame) {
  GloveState& glove = *core.glove;
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(1.0 / glove.spec.frame_rate_hz));
  const auto start = std::chrono::steady_clock::now();
  auto next = start;
  std::uint16_t sequence = glove.spec.first_sequence;
  Frame frame;
  frame.handedness = glove.spec.handedness;
  for (;;) {
    {
      std::unique_lock lock(core.stream_mutex);
      // Returns true as soon as a stop is requested, even if a frame is due, so no new frame
      // starts after that.
      if (core.stream_wake.wait_until(lock, next, [&] { return core.stream_stop; })) return;
    }
    frame.sequence = sequence++;  // wraps at 16 bits
    frame.timestamp_ms = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(next - start).count());
    fill_frame(frame, frame.sequence);
    // Called with no lock held, so the callback may stop the stream itself.
    on_frame(frame);
    glove.frames_sent.fetch_add(1);
    next += period;
    const auto now = std::chrono::steady_clock::now();
    // After a slow callback the schedule restarts from now; missed frames are not made up, and the
    // sequence shows no gap.
    if (next < now) next = now;
  }
}

}  // namespace
}  // namespace kivohandcpp::tactile

namespace kivohandcpp::detail {

void GloveCore::stop_streaming() {
  std::thread thread;
  {
    std::lock_guard lock(stream_mutex);
    stream_stop = true;
    // From the streaming thread itself the flag is enough: it checks it before
    // the next frame, and a later stop or the destructor joins it.
    if (stream_thread.get_id() == std::this_thread::get_id()) return;
    // Moved out so that the join happens without the mutex, which the streaming thread needs in
    // order to see the flag.
    thread = std::move(stream_thread);
  }
  stream_wake.notify_all();
  if (thread.joinable()) thread.join();
  if (glove) {
    std::lock_guard lock(glove->mutex);
    glove->streaming = false;
  }
}

}  // namespace kivohandcpp::detail

namespace kivohandcpp::tactile {

Glove::Glove(const char* serial) : core_(std::make_shared<GloveCore>()) {
  // Without a serial the optional stays empty and matches any glove.
  if (serial != nullptr) core_->serial = serial;
  const auto gloves = matching(core_->serial);
  if (!gloves.empty()) gloves.front()->raise_fault(sim::GloveOp::Construct);
}

Glove::~Glove() {
  // Goes straight to the core, past the injected StopStreaming fault, so that fault cannot throw
  // out of the destructor.
  core_->stop_streaming();
  if (core_->glove) {
    std::lock_guard lock(core_->glove->mutex);
    core_->glove->connected = false;
  }
}

// Returns false when nothing matches, and true without further checks when already connected.
// Several matches are an error even if only one of them is free.
bool Glove::connect() {
  if (core_->glove) return true;
  const auto gloves = matching(core_->serial);
  for (const auto& g : gloves) g->raise_fault(sim::GloveOp::Connect);
  if (gloves.empty()) return false;
  if (gloves.size() > 1) throw std::runtime_error(several_match_text(gloves));
  auto& glove = *gloves.front();
  std::lock_guard lock(glove.mutex);
  // A glove connected through another Glove object of this process counts as busy too. Test and
  // claim share one lock, so two callers cannot both succeed.
  if (glove.spec.held_elsewhere || glove.connected) {
    throw std::runtime_error("tactile glove busy: claimed by another process");
  }
  glove.connected = true;
  core_->glove = gloves.front();
  return true;
}

void Glove::start_streaming(std::function<void(const Frame&)> on_frame) {
  GloveState& glove = connected(*core_, sim::GloveOp::StartStreaming);
  if (!on_frame) throw std::invalid_argument("frame callback must not be empty");
  std::thread finished;
  {
    std::lock_guard lock(core_->stream_mutex);
    // A joinable thread whose stop flag is set was stopped from its own callback; that is not an
    // active stream and may be replaced.
    if (core_->stream_thread.joinable() && !core_->stream_stop) {
      throw std::logic_error("tactile glove is already streaming");
    }
    // A stream stopped from its own callback still has its thread to finish.
    finished = std::move(core_->stream_thread);
  }
  if (finished.joinable()) finished.join();
  std::lock_guard lock(core_->stream_mutex);
  // Cleared only after the old thread is joined; otherwise its loop could miss the stop and keep
  // running.
  core_->stream_stop = false;
  {
    std::lock_guard glove_lock(glove.mutex);
    glove.streaming = true;
  }
  // The thread gets a plain pointer and does not keep the core alive, so it has to be joined
  // before the core goes.
  core_->stream_thread = std::thread(
      [core = core_.get(), f = std::move(on_frame)]() mutable { run_stream(*core, std::move(f)); });
}

void Glove::stop_streaming() {
  // An injected fault leaves the stream running, since it throws before the stop.
  if (core_->glove) core_->glove->raise_fault(sim::GloveOp::StopStreaming);
  core_->stop_streaming();
}

DeviceInfo Glove::get_device_info() {
  GloveState& glove = connected(*core_, sim::GloveOp::GetDeviceInfo);
  DeviceInfo info;
  info.serial = glove.spec.info_serial.empty() ? glove.spec.serial : glove.spec.info_serial;
  info.hw_revision = glove.spec.hw_revision;
  info.fw_version = glove.spec.fw_version;
  return info;
}

std::uint8_t Glove::get_handedness() {
  return connected(*core_, sim::GloveOp::GetHandedness).spec.handedness;
}

Diagnostics Glove::get_diagnostics() {
  return connected(*core_, sim::GloveOp::GetDiagnostics).spec.diagnostics;
}

}  // namespace kivohandcpp::tactile
