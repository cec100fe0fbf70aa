#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zenoh/error.hpp"

namespace kz {

/// A link endpoint: `tcp/<host>:<port>` or `udp/<host>:<port>`; an IPv6
/// host goes in brackets (`tcp/[::1]:7447`).
struct Endpoint {
  enum class Proto : std::uint8_t { Tcp, Udp };
  Proto proto = Proto::Tcp;
  /// The host without brackets.
  std::string host;
  std::uint16_t port = 0;

  /// The text form, brackets restored for an IPv6 host.
  std::string to_string() const;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

[[nodiscard]] Result<Endpoint> parse_endpoint(std::string_view text);

}  // namespace kz
