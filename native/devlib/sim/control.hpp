#pragma once

// Control of the stand-in library's simulated bus, for tests and the demo.
// The bridge shim never includes this header: it sees only the library's own.
//
// Without control calls the bus is empty, or holds what the JSON file named by
// KIVO_DEVSIM_BUS describes (read once, at first use):
//   {"realtime_rate_hz": 1000,
//    "hands": [{"serial": "KH-1", "bus": 1, "address": 4, "handedness": 1,
//               "product_sn": "KH0001", "firmware": [1, 2, 0, 0],
//               "compatibility_mode": false, "held_elsewhere": false,
//               "enabled": true, "positions": [20 numbers], "latency_us": 0}],
//    "gloves": [{"serial": "TGLJ0001", "bus": 1, "address": 5, "handedness": 0,
//                "hw_revision": [1, 0, 0, 0], "fw_version": [1, 0, 0, 0],
//                "frame_rate_hz": 100}]}
// Every member but "serial" is optional. native/devlib/sim/bus.json is a ready
// one: a left first hand and its tactile glove.
//
// Handedness codes differ by device: a hand's "handedness" (its register 0) is
// 0 for a right hand and 1 for a left one; a glove's is 0 left, 1 right.
// Connecting a hand pairs the first glove on the bus whose serial has the
// hand's side as its 4th character, 'J' for left and 'K' for right ("TGLJ0001"
// pairs with a left hand); a glove's own handedness code plays no part in it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <kivohandcpp/kivohandcpp.hpp>

namespace kivohandcpp::detail {
struct HandState;
struct GloveState;
}  // namespace kivohandcpp::detail

namespace kivohandcpp::sim {

using Buffer8 = protocol::Handler::Buffer8;

/// A value in the low bytes of a register, little-endian.
template <class T>
Buffer8 to_buffer(T value) {
  static_assert(sizeof(T) <= 8);
  Buffer8 out{};
  std::memcpy(out.data(), &value, sizeof(T));
  return out;
}
template <class T>
T from_buffer(const Buffer8& buffer) {
  static_assert(sizeof(T) <= 8);
  T value;
  std::memcpy(&value, buffer.data(), sizeof(T));
  return value;
}

/// Register index of joint `joint` (0-3) of finger `finger` (0-4) at `offset`.
constexpr std::int32_t joint_register(int finger, int joint, int offset) {
  return 21 + 64 * finger + 16 * joint + offset;
}

/// How a register answers requests.
enum class RegisterMode : std::uint8_t {
  Answer,    ///< completes successfully
  Fail,      ///< completes unsuccessfully, after the hand's latency
  NoAnswer,  ///< completes unsuccessfully at the request's timeout
};

/// One register request as the hand received it, in issue order.
struct Request {
  enum class Op : std::uint8_t { Read, Write };
  Op op = Op::Read;
  std::int32_t index = 0;
  Buffer8 value{};  ///< written value; zero for reads
  friend bool operator==(const Request&, const Request&) = default;
};

struct HandSpec {
  std::string usb_serial{};
  std::uint8_t bus_number = 1;
  std::uint8_t device_address = 1;
  /// Another process holds the hand: a scan cannot open it and opening it fails
  /// as busy.
  bool held_elsewhere = false;
  /// False: the device has no serial-number string.
  bool serial_readable = true;
  /// False: its device descriptor cannot be read.
  bool descriptor_readable = true;
  /// Non-empty: opening the hand raises a `std::runtime_error` with this text.
  std::string open_error{};
  bool compatibility_mode = false;
  data::FirmwareVersionData firmware{1, 2, 0, 0};
};

/// A hand on the bus. Copies refer to the same hand. Thread-safe.
class SimHand {
 public:
  void set_register(std::int32_t index, Buffer8 value);
  Buffer8 register_value(std::int32_t index) const;
  void set_register_mode(std::int32_t index, RegisterMode mode);
  /// Time from a request to its completion; 0 completes on the caller's thread.
  void set_latency(std::chrono::nanoseconds latency);
  /// From `hold_answers` to `release_answers`, answered requests stay
  /// outstanding; releasing completes them on the bus's timer thread.
  void hold_answers();
  void release_answers();
  /// Non-empty: the handler reports a transport error with this text, and its
  /// direct position reads (compatibility mode) raise it.
  void set_transport_error(std::string text);
  void set_efforts(const JointArray& efforts);
  /// Actual positions (joint register +12 of every joint).
  JointArray positions() const;
  void set_positions(const JointArray& positions);

  std::vector<Request> requests() const;
  std::vector<Request> writes() const;
  void clear_requests();
  /// The most requests outstanding at once since the last `clear_requests`.
  std::size_t max_outstanding() const;
  /// Targets sent directly with `realtime_set_joint_target_position`.
  std::vector<JointArray> target_writes() const;

  /// Opened by a `Hand` of this process.
  bool claimed() const;
  bool controller_attached() const;
  /// Realtime controllers attached and detached since the hand was added.
  std::uint64_t controller_attaches() const;
  std::uint64_t controller_detaches() const;
  /// Realtime cycles run since the hand was added.
  std::uint64_t realtime_cycles() const;

 private:
  friend class Bus;
  explicit SimHand(std::shared_ptr<detail::HandState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::HandState> state_;
};

/// A glove operation that a fault can be injected into.
enum class GloveOp : std::uint8_t {
  Construct,
  Connect,
  StartStreaming,
  StopStreaming,
  GetDeviceInfo,
  GetHandedness,
  GetDiagnostics,
};
inline constexpr std::size_t kGloveOpCount = 7;

/// An exception a glove operation raises.
struct Fault {
  enum class Kind : std::uint8_t {
    None,
    ConnectionLost,             ///< tactile::ConnectionLostError
    NotConnected,               ///< tactile::NotConnectedError
    ResponseTimeout,            ///< tactile::ResponseTimeoutError
    DisconnectedDuringRequest,  ///< tactile::DisconnectedDuringRequestError
    Status,                     ///< tactile::Error with `status`
    Logic,                      ///< std::invalid_argument
    Runtime,                    ///< std::runtime_error
    OutOfMemory,                ///< std::bad_alloc
  };
  Kind kind = Kind::None;
  std::uint8_t status = 0;
  std::string message = "injected fault";
};

struct GloveSpec {
  std::string serial{};
  std::uint8_t bus_number = 1;
  std::uint8_t device_address = 2;
  bool held_elsewhere = false;
  bool serial_readable = true;
  bool descriptor_readable = true;
  /// 0 left, 1 right.
  std::uint8_t handedness = 0;
  /// `serial` of the device information; empty: the USB serial.
  std::string info_serial{};
  std::array<std::uint8_t, 4> hw_revision{1, 0, 0, 0};
  std::array<std::uint8_t, 4> fw_version{1, 0, 0, 0};
  tactile::Diagnostics diagnostics{};
  double frame_rate_hz = 100.0;
  std::uint16_t first_sequence = 0;
};

/// A glove on the bus. Copies refer to the same glove. Thread-safe.
class SimGlove {
 public:
  /// The next calls of `op` raise `fault` (Kind::None clears it).
  void inject(GloveOp op, Fault fault);
  std::uint64_t frames_sent() const;
  bool streaming() const;
  bool connected() const;

 private:
  friend class Bus;
  explicit SimGlove(std::shared_ptr<detail::GloveState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::GloveState> state_;
};

/// The process's simulated bus.
class Bus {
 public:
  static Bus& instance();

  /// Empties the bus and restores every setting. Open hands and gloves keep
  /// their simulated devices until they close.
  void reset();
  /// Appends a device; USB enumeration lists devices in the order added.
  SimHand add_hand(HandSpec spec);
  SimGlove add_glove(GloveSpec spec);

  /// USB enumeration cannot start (no context) or cannot list devices.
  void set_usb_init_fails(bool fails);
  void set_usb_list_fails(bool fails);
  /// The text `Glove::connect` raises when several gloves match; empty: its own,
  /// which lists the serials after the last ':' separated by ", ".
  void set_several_match_message(std::string text);
  /// The realtime cycle rate in Hz (default 1000).
  void set_realtime_rate_hz(double rate_hz);

  /// Hands destroyed while a realtime controller was still attached.
  std::size_t misuse_count() const;

  /// Adds the devices of a JSON bus file (format above); false with `error` set
  /// when the file cannot be read or holds something else.
  bool load_json(const std::string& path, std::string& error);
};

}  // namespace kivohandcpp::sim
