/*
 * Builds the display text of an SdkError from the value it holds. The switch on kind() picks the
 * wording, std::get reads the matching alternative of value_, and fmt fills in its fields; kinds
 * without details return fixed text. The kind and the stored alternative must agree, or std::get
 * throws std::bad_variant_access. The error is not changed and the string is built anew on each
 * call.
 */
#include "sdk/error/sdk_error.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/num_text.hpp"
#include "client/error.hpp"

namespace kivo::sdk {

std::string SdkError::message() const {
  namespace num = base::num;
  // A reference, so the lists and strings inside the error are not copied to be printed.
  const Value& v = value_;
  switch (kind()) {
    case Kind::DeviceNotFound:
      return "Device not found";
    case Kind::DeviceMismatch: {
      const auto& e = std::get<DeviceMismatch>(v);
      return fmt::format("Device mismatch: expected {} device, missing resource '{}'", e.expected,
                         e.resource);
    }
    // The devices are joined inside the brackets, so "a" and "b" show as [a, b]. fmt::join only
    // refers to the list, which is fine as it is used up within the same expression.
    case Kind::AmbiguousPath: {
      const auto& e = std::get<AmbiguousPath>(v);
      return fmt::format(
          "Ambiguous path '{}': multiple devices connected [{}]. Use '/device_name/...' format or "
          "operate via KivoDevice handle.",
          e.path, fmt::join(e.devices, ", "));
    }
    case Kind::InvalidPathFormat: {
      const auto& e = std::get<InvalidPathFormat>(v);
      return fmt::format("Invalid path format '{}': {}", e.path, e.reason);
    }
    case Kind::PathNotFound:
      return fmt::format("Path not found: {}", std::get<PathNotFound>(v).path);
    // Both values go through the same helper with the same arguments, so they can be compared by
    // eye.
    case Kind::SchemaMismatch: {
      const auto& e = std::get<SchemaMismatch>(v);
      return fmt::format("Schema mismatch at '{}': expected {}, got {}", e.path,
                         num::hex_lower(e.expected, 4), num::hex_lower(e.actual, 4));
    }
    case Kind::ProfileRequired: {
      const auto& e = std::get<ProfileRequired>(v);
      return fmt::format("Profile required for '{}': {}", e.path, e.reason);
    }
    case Kind::DependencyNotMet: {
      const auto& e = std::get<DependencyNotMet>(v);
      return fmt::format("Dependency not met for virtual resource '{}': missing '{}'", e.resource,
                         e.missing);
    }
    // A retargeting failure arrives with its own prefix from from_retargeting, so "no solution"
    // shows as "Algorithm error: retargeting: no solution".
    case Kind::Algorithm:
      return fmt::format("Algorithm error: {}", std::get<Algorithm>(v).message);
    case Kind::Disconnected:
      return "Device disconnected";
    // The client layer's helper words the time waited. Its text is appended with nothing in
    // between, so any separator has to come from the helper.
    case Kind::ConnectionTimeout:
      return "Connection timeout - please check: 1) Device IP is reachable (same subnet) 2) "
             "Device static IP configuration 3) Firewall settings" +
             client::connection_timeout_waited(std::get<ConnectionTimeout>(v).timeout_ms);
    case Kind::OperationTimeout:
      return "Operation timeout - device not responding";
    case Kind::Serialization:
      return "Serialization error";
    // For a client failure from_client_error stores just "from client", so the client's own detail
    // does not show here.
    case Kind::Deserialization:
      return fmt::format("Deserialization error: {}", std::get<Deserialization>(v).message);
    case Kind::NoData:
      return "No data available";
    case Kind::StreamClosed:
      return "Stream closed";
    case Kind::Unsupported:
      return fmt::format("Unsupported operation: {}", std::get<Unsupported>(v).message);
    case Kind::InvalidDeviceName: {
      const auto& e = std::get<InvalidDeviceName>(v);
      return fmt::format("Invalid device name '{}': {}", e.name, e.reason);
    }
    case Kind::AccessDenied: {
      const auto& e = std::get<AccessDenied>(v);
      return fmt::format("Access denied for '{}': resource does not support {} operation", e.path,
                         e.operation);
    }
    // Both deltas are shown because the jump lies in their difference: 5000000 and 1000 print as
    // "utc_delta=5000000us, mono_delta=1000us".
    case Kind::ClockJump: {
      const auto& e = std::get<ClockJump>(v);
      return fmt::format("Client wall clock jumped during sync: utc_delta={}us, mono_delta={}us",
                         e.utc_delta_us, e.mono_delta_us);
    }
    case Kind::InvalidConfig:
      return fmt::format("Invalid configuration: {}", std::get<InvalidConfig>(v).message);
    case Kind::InvalidData:
      return fmt::format("Invalid data: {}", std::get<InvalidData>(v).message);
    // The prefix is added here alone, so texts made in internal_errors.cpp must not bring it
    // themselves.
    case Kind::Internal:
      return fmt::format("Internal error: {}", std::get<Internal>(v).message);
    case Kind::UpgradeInProgress:
      return fmt::format(
          "Upgrade already in progress for device '{}'. Please wait for the current upgrade to "
          "complete.",
          std::get<UpgradeInProgress>(v).device);
    case Kind::Execute: {
      const auto& e = std::get<Execute>(v);
      return fmt::format("Execute error [{}] ({}): {}", e.operation, num::hex_upper(e.code, 4),
                         e.message);
    }
    case Kind::MultipleDevicesFound: {
      const auto& e = std::get<MultipleDevicesFound>(v);
      return fmt::format(
          "Multiple {} devices found via scan: [{}]. Connect by SN explicitly to disambiguate.",
          handedness_word(e.handedness), fmt::join(e.sns, ", "));
    }
    case Kind::SessionAlreadyExists:
      return "Session already exists on device (another session is active; disconnect and retry "
             "after the heartbeat timeout)";
  }
  // Reached only when kind() matches no case above, and gives an empty string. A new kind needs
  // its own case; with no default in the switch, a compiler can warn when one is missing.
  return {};
}

}  // namespace kivo::sdk
