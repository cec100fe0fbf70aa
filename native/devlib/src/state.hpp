#pragma once

// The simulated bus behind the stand-in library: devices, their registers,
// the completion timer and the realtime and streaming threads.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <kivohandcpp/kivohandcpp.hpp>

#include "native/devlib/sim/control.hpp"

namespace kivohandcpp::detail {

using Buffer8 = protocol::Handler::Buffer8;
inline constexpr std::size_t kRegisterCount = protocol::Handler::kLastRegister + 1;

/// One hand on the bus: what the device holds, and what tests read back.
struct HandState {
  explicit HandState(sim::HandSpec s) : spec(std::move(s)) {}

  const sim::HandSpec spec;
  mutable std::mutex mutex;
  std::array<Buffer8, kRegisterCount> registers{};
  std::array<sim::RegisterMode, kRegisterCount> modes{};
  std::chrono::nanoseconds latency{0};
  std::string transport_error;
  JointArray efforts{};
  bool claimed = false;
  bool controller_attached = false;
  std::uint64_t attaches = 0;
  std::uint64_t detaches = 0;
  std::uint64_t cycles = 0;
  std::vector<sim::Request> requests;
  std::size_t outstanding = 0;
  std::size_t max_outstanding = 0;
  bool holding = false;
  std::vector<std::function<void()>> held;
  std::vector<JointArray> target_writes;

  /// Joint +12 of every joint; the caller holds `mutex`.
  JointArray positions_locked() const;
  void set_positions_locked(const JointArray& positions);
};

/// One glove on the bus.
struct GloveState {
  explicit GloveState(sim::GloveSpec s) : spec(std::move(s)) {}

  const sim::GloveSpec spec;
  mutable std::mutex mutex;
  std::array<sim::Fault, sim::kGloveOpCount> faults{};
  bool connected = false;
  bool streaming = false;
  std::atomic<std::uint64_t> frames_sent{0};

  /// Raises the fault injected into `op`, if any.
  void raise_fault(sim::GloveOp op) const;
};

/// Runs functions at their due time on one thread, in due order (first
/// scheduled first among equals).
class Timer {
 public:
  Timer() = default;
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void schedule(std::chrono::steady_clock::time_point due, std::function<void()> fn);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> due_;
  bool stop_ = false;
  std::thread thread_;
};

/// One entry of the USB enumeration.
struct UsbDevice {
  std::shared_ptr<HandState> hand;
  std::shared_ptr<GloveState> glove;
};

struct BusState {
  mutable std::mutex mutex;
  std::vector<UsbDevice> devices;
  bool usb_init_fails = false;
  bool usb_list_fails = false;
  std::string several_match_message;
  double realtime_rate_hz = 1000.0;
  std::atomic<std::size_t> misuse{0};
  Timer timer;
};

/// The process's bus, loaded from KIVO_DEVSIM_BUS on first use.
BusState& bus();
/// The same without the first-use load (for the control calls the load makes).
BusState& raw_bus();

/// Per open hand: the handler's stored register copies and the realtime thread.
struct HandlerCore {
  explicit HandlerCore(std::shared_ptr<HandState> h) : hand(std::move(h)) {}

  const std::shared_ptr<HandState> hand;
  std::array<Buffer8, kRegisterCount> store{};  // guarded by hand->mutex

  std::mutex realtime_mutex;
  std::condition_variable realtime_wake;
  bool realtime_stop = false;
  std::thread realtime_thread;
  std::unique_ptr<device::IRealtimeController> controller;

  /// Stops the realtime thread and hands the controller back.
  std::unique_ptr<device::IRealtimeController> detach();
};

/// Per glove object: the connected device and the streaming thread.
struct GloveCore {
  std::optional<std::string> serial;
  std::shared_ptr<GloveState> glove;  // set by a successful connect

  std::mutex stream_mutex;
  std::condition_variable stream_wake;
  bool stream_stop = false;
  std::thread stream_thread;

  void stop_streaming();
};

}  // namespace kivohandcpp::detail
