#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace kivo::client {

/// Error of the network backend's own work: the shared session, the
/// bridge's declarations, reading a capability document, configuring a
/// session, starting a watch. A failed query, put or subscribe on the
/// network is a `ZenohProxyError` instead.
struct ZenohError {
  using IsDisplayError = void;

  enum class Kind : std::uint8_t {
    /// The pub-sub stack refused (displayed "Zenoh error: {}").
    Zenoh,
    /// The device refused (displayed "Device error: {}").
    Device,
    /// A capability document or page that does not parse.
    BadDocument,
    /// A capability document that cannot be served as pages.
    Unpageable,
    /// The stack refused a configuration key.
    ConfigRefused,
    /// The liveliness watch of a device did not start.
    WatchFailed,
  };
  Kind kind = Kind::Zenoh;
  std::string text;

  static ZenohError zenoh(std::string text) { return {Kind::Zenoh, std::move(text)}; }
  static ZenohError device(std::string text) { return {Kind::Device, std::move(text)}; }
  /// Any other kind: its text alone, as it is set into the callers' texts.
  static ZenohError of(Kind kind, std::string text) { return {kind, std::move(text)}; }

  /// "Zenoh error: {}", "Device error: {}", or the text.
  std::string message() const;

  friend bool operator==(const ZenohError&, const ZenohError&) = default;
};

}  // namespace kivo::client
