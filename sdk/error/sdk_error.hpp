#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "sdk/handedness.hpp"

namespace kivo::sdk {

/// The one error type of the SDK layer: a tagged union whose variants each
/// carry their own fields; the display text is what applications see.
class SdkError {
 public:
  using IsDisplayError = void;

  struct DeviceNotFound {};
  struct DeviceMismatch {
    std::string expected;  ///< device kind the resource belongs to
    std::string resource;
  };
  struct AmbiguousPath {
    std::string path;
    std::vector<std::string> devices;  ///< names of the connected devices
  };
  struct InvalidPathFormat {
    std::string path;
    std::string reason;
  };
  struct PathNotFound {
    std::string path;
  };
  struct SchemaMismatch {
    std::string path;
    std::uint16_t expected = 0;  ///< schema type id
    std::uint16_t actual = 0;
  };
  struct ProfileRequired {
    std::string path;
    std::string reason;
  };
  struct DependencyNotMet {
    std::string resource;  ///< the virtual resource
    std::string missing;   ///< the dependency
  };
  struct Algorithm {
    std::string message;
  };
  struct Disconnected {};
  struct ConnectionTimeout {
    std::optional<std::uint64_t> timeout_ms;  ///< the request time-out waited, when known
  };
  struct OperationTimeout {};
  struct Serialization {};
  struct Deserialization {
    std::string message;
  };
  struct NoData {};
  struct StreamClosed {};
  struct Unsupported {
    std::string message;
  };
  struct InvalidDeviceName {
    std::string name;
    std::string reason;
  };
  struct AccessDenied {
    std::string path;
    std::string_view operation;  ///< fixed word such as "GET"; must be a literal
  };
  struct ClockJump {
    std::int64_t utc_delta_us = 0;
    std::int64_t mono_delta_us = 0;
  };
  struct InvalidConfig {
    /// What a parameter's rules refused a value for, which callers may
    /// branch on (the bindings raise TypeError or ValueError for the two).
    enum class Refusal : std::uint8_t {
      /// Anything else: a file, a family's own rule for the value.
      Other,
      /// Not of the parameter's type.
      WrongType,
      /// Of its type, but no value it takes: a number that is not finite.
      NotAllowed,
    };
    std::string message;
    Refusal refusal = Refusal::Other;
  };
  struct InvalidData {
    std::string message;
  };
  struct Internal {
    std::string message;
  };
  struct UpgradeInProgress {
    std::string device;  ///< device name
  };
  struct Execute {
    std::string operation;  ///< executor name, such as "calibrate"
    std::string message;
    std::uint32_t code = 0;
  };
  struct MultipleDevicesFound {
    Handedness handedness = Handedness::Left;
    std::vector<std::string> sns;  ///< serial numbers
  };
  struct SessionAlreadyExists {};

  /// Variant alternatives in declaration order; `Kind` numbers them the same way.
  using Value = std::variant<DeviceNotFound, DeviceMismatch, AmbiguousPath, InvalidPathFormat,
                             PathNotFound, SchemaMismatch, ProfileRequired, DependencyNotMet,
                             Algorithm, Disconnected, ConnectionTimeout, OperationTimeout,
                             Serialization, Deserialization, NoData, StreamClosed, Unsupported,
                             InvalidDeviceName, AccessDenied, ClockJump, InvalidConfig,
                             InvalidData, Internal, UpgradeInProgress, Execute,
                             MultipleDevicesFound, SessionAlreadyExists>;

  enum class Kind : std::uint8_t {
    DeviceNotFound,
    DeviceMismatch,
    AmbiguousPath,
    InvalidPathFormat,
    PathNotFound,
    SchemaMismatch,
    ProfileRequired,
    DependencyNotMet,
    Algorithm,
    Disconnected,
    ConnectionTimeout,
    OperationTimeout,
    Serialization,
    Deserialization,
    NoData,
    StreamClosed,
    Unsupported,
    InvalidDeviceName,
    AccessDenied,
    ClockJump,
    InvalidConfig,
    InvalidData,
    Internal,
    UpgradeInProgress,
    Execute,
    MultipleDevicesFound,
    SessionAlreadyExists,
  };

  template <class V>
    requires std::is_constructible_v<Value, V&&>
  SdkError(V&& v) : value_(std::forward<V>(v)) {}  // NOLINT: implicit from a variant struct

  /// Shorthand for the most common variant.
  static SdkError internal(std::string message) { return Internal{std::move(message)}; }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Value& value() const { return value_; }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value_);
  }

  /// The display text.
  std::string message() const;
  std::string to_string() const { return message(); }

  friend bool operator==(const SdkError& a, const SdkError& b) {
    return a.message() == b.message() && a.kind() == b.kind();
  }

 private:
  Value value_;
};

static_assert(std::variant_size_v<SdkError::Value> == 27);

/// Result type of the SDK layer.
template <class T>
using SdkResult = std::expected<T, SdkError>;

}  // namespace kivo::sdk
