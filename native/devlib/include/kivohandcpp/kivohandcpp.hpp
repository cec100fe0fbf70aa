#pragma once

// Device library for the first hand and its tactile glove. This build is a
// stand-in with a simulated bus behind it (see native/devlib/sim/control.hpp);
// the interface is what the bridge shim uses.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace kivohandcpp {

/// 5 fingers by 4 joints, finger-major: [finger][joint].
using JointArray = std::array<std::array<double, 4>, 5>;

namespace detail {
struct HandlerCore;
struct GloveCore;
}  // namespace detail

namespace data {

/// The hand's firmware version. `build` is a fourth component; readers that
/// compare versions take it as a signed 8-bit value.
struct FirmwareVersionData {
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  std::uint8_t patch = 0;
  std::uint8_t build = 0;

  /// Length of the version text: "1.2.0", or "1.2.0.-3" with a nonzero build.
  std::size_t string_length() const;
  /// Writes exactly `string_length()` characters (no terminating zero).
  void write_to_string(char* out) const;
};

}  // namespace data

namespace device {

class Hand;

/// Operator of a realtime controller, as the hand's user holds it. Slot order
/// is part of the interface: destructor, deleting destructor, then the
/// functions below in declaration order.
class IController {
 public:
  virtual ~IController() = default;
  virtual const JointArray& get_joint_actual_position() = 0;
  virtual const JointArray& get_joint_actual_effort() = 0;
  virtual void set_joint_target_position(const JointArray& targets) = 0;
  virtual void detach() = 0;
};

/// What the library's realtime thread calls once attached: `setup` once with
/// the cycle rate in Hz, then `step` every cycle with that cycle's actual
/// positions; `step` returns the positions to send. Slot order as above.
class IRealtimeController {
 public:
  virtual ~IRealtimeController() = default;
  virtual void setup(double rate_hz) = 0;
  virtual JointArray step(const JointArray& actual) = 0;
};

/// Counts the outstanding requests of a batch.
class Latch {
 public:
  /// One more request outstanding.
  void count_up();
  /// One request completed, successfully or not.
  void count_down(bool success);
  /// Waits until no request counted up since the last wait is outstanding and
  /// returns how many of them failed. Returns only once every completion of the
  /// batch has left `count_down`, so the latch may then be destroyed.
  std::size_t try_wait_internal();

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::size_t outstanding_ = 0;
  std::size_t failures_ = 0;
};

/// A request (or batch) that did not complete.
class TimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace device

namespace protocol {

/// Register access of one open hand. Every register has a value on the hand
/// and a stored copy here; reads refresh the copy, writes set both.
class Handler {
 public:
  /// A register value in its low bytes (little-endian), or a request context.
  using Buffer8 = std::array<std::uint8_t, 8>;
  /// Called exactly once per request, possibly on a library thread.
  using Completion = void (*)(Buffer8 context, bool success);

  /// Highest register index.
  static constexpr std::int32_t kLastRegister = 340;

  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;
  ~Handler();

  /// Starts a read of register `index`; returns at once. A request that gets no
  /// answer completes unsuccessfully after `timeout_ns`.
  void read_async(std::int32_t index, std::uint64_t timeout_ns, Completion done,
                  Buffer8 context);
  /// Starts a write of `value` to register `index`; returns at once.
  void write_async(Buffer8 value, std::int32_t index, std::uint64_t timeout_ns,
                   Completion done, Buffer8 context);
  /// The stored copy of register `index`, without device traffic.
  Buffer8 get(std::int32_t index) const;

  /// Sends joint targets directly, bypassing any attached controller.
  void realtime_set_joint_target_position(const JointArray& targets);
  JointArray realtime_get_joint_actual_position() const;
  /// Joint efforts in amperes.
  JointArray realtime_get_joint_actual_effort() const;

  /// Takes ownership of `controller`; the realtime thread then calls its
  /// `setup` once and `step` every cycle. `upstream` asks for actual positions.
  void attach_realtime_controller(std::unique_ptr<device::IRealtimeController> controller,
                                  bool upstream);
  /// Stops the realtime calls and hands the controller back (null when none is
  /// attached). No call reaches the controller after this returns.
  std::unique_ptr<device::IRealtimeController> detach_realtime_controller();

  bool has_transport_error() const;
  /// Raises the transport error as a `std::runtime_error`, if there is one.
  void throw_if_transport_error() const;

 private:
  friend class device::Hand;
  explicit Handler(std::shared_ptr<detail::HandlerCore> core);
  std::shared_ptr<detail::HandlerCore> core_;
};

}  // namespace protocol

namespace device {

/// One open first hand. The constructor opens it (raising a
/// `std::runtime_error` that says "not found", "busy" or "claimed" where those
/// apply); the destructor closes it.
class Hand {
 public:
  class Joint {
   public:
    /// Index of this joint's first register; its 16 registers follow.
    std::int32_t register_base() const { return base_; }

   private:
    friend class Hand;
    std::int32_t base_ = 0;
  };
  class Finger {
   public:
    /// Joint 0 to 3; any other index raises `std::runtime_error`.
    const Joint& joint(int index) const;

   private:
    friend class Hand;
    std::array<Joint, 4> joints_{};
  };

  // Realtime controller operators; their user defines them.
  class CompatibleControllerOperator;
  template <class Filter, bool Upstream>
  class FilteredControllerOperator;

  /// `serial` null: any first hand. `flags` must be 0.
  Hand(const char* serial, std::int32_t product_id, std::uint16_t vendor_id, std::uint32_t flags);
  ~Hand();
  Hand(const Hand&) = delete;
  Hand& operator=(const Hand&) = delete;

  protocol::Handler& handler() { return handler_; }
  /// Set when the hand was opened in compatibility mode (older firmware).
  bool compatibility_mode() const { return compatibility_mode_; }
  const data::FirmwareVersionData& firmware_version() const { return firmware_version_; }
  /// Finger 0 to 4; any other index raises `std::runtime_error`.
  const Finger& finger(int index) const;

 private:
  protocol::Handler handler_;
  bool compatibility_mode_ = false;
  data::FirmwareVersionData firmware_version_;
  std::array<Finger, 5> fingers_{};
};

}  // namespace device

namespace filter {

/// First-order low-pass settings: the cutoff in Hz, and the smoothing factor
/// derived from it and the cycle rate.
struct LowPass {
  double cutoff_hz = 0.0;
  double alpha = 0.0;
};

}  // namespace filter

namespace tactile {

/// One pressure frame of the glove: 24 rows of 32 values.
struct Frame {
  std::uint8_t handedness = 0;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp_ms = 0;
  std::array<std::array<float, 32>, 24> pressure{};
};

struct DeviceInfo {
  std::string serial;
  std::array<std::uint8_t, 4> hw_revision{};
  std::array<std::uint8_t, 4> fw_version{};
};

struct Diagnostics {
  std::uint32_t uptime_ms = 0;
  std::uint32_t frame_count = 0;
  std::uint32_t crc_err_count = 0;
  std::uint32_t dropout_count = 0;
  std::uint16_t usb_reset_count = 0;
};

/// The glove answered with a wire status other than success.
class Error : public std::runtime_error {
 public:
  Error(std::uint8_t status, const std::string& what) : std::runtime_error(what), status_(status) {}
  std::uint8_t status() const { return status_; }

 private:
  std::uint8_t status_;
};
class ConnectionLostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class NotConnectedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class ResponseTimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class DisconnectedDuringRequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A tactile glove. Operations other than `connect` need a connected glove.
class Glove {
 public:
  /// `serial` null: any glove.
  explicit Glove(const char* serial);
  /// Stops streaming first: no callback runs once this returns.
  ~Glove();
  Glove(const Glove&) = delete;
  Glove& operator=(const Glove&) = delete;

  /// True when a matching glove is open, false when there is none. Several
  /// matches raise a `std::runtime_error` naming "serial" that lists the
  /// serials after its last ':'.
  bool connect();
  /// Calls `on_frame` once per frame on a library thread.
  void start_streaming(std::function<void(const Frame&)> on_frame);
  /// No callback runs once this returns.
  void stop_streaming();
  DeviceInfo get_device_info();
  /// 0 left, 1 right.
  std::uint8_t get_handedness();
  Diagnostics get_diagnostics();

 private:
  std::shared_ptr<detail::GloveCore> core_;
};

}  // namespace tactile
}  // namespace kivohandcpp
