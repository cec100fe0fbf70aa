#include "zenoh/endpoint.hpp"

#include <charconv>

#include <fmt/core.h>

namespace kz {

std::string Endpoint::to_string() const {
  const char* proto_text = proto == Proto::Tcp ? "tcp" : "udp";
  if (host.find(':') != std::string::npos) return fmt::format("{}/[{}]:{}", proto_text, host, port);
  return fmt::format("{}/{}:{}", proto_text, host, port);
}

Result<Endpoint> parse_endpoint(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return fail(ErrorKind::BadEndpoint, fmt::format("'{}': {}", text, why));
  };
  Endpoint ep;
  std::string_view rest;
  if (text.starts_with("tcp/")) {
    ep.proto = Endpoint::Proto::Tcp;
  } else if (text.starts_with("udp/")) {
    ep.proto = Endpoint::Proto::Udp;
  } else {
    return bad("only tcp/<host>:<port> and udp/<host>:<port> are supported");
  }
  rest = text.substr(4);
  std::string_view port_text;
  if (rest.starts_with('[')) {
    std::size_t close = rest.find(']');
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
      return bad("an IPv6 host goes in brackets followed by ':<port>'");
    }
    ep.host = std::string(rest.substr(1, close - 1));
    port_text = rest.substr(close + 2);
  } else {
    std::size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port");
    ep.host = std::string(rest.substr(0, colon));
    if (ep.host.find(':') != std::string::npos) return bad("an IPv6 host goes in brackets");
    port_text = rest.substr(colon + 1);
  }
  if (ep.host.empty()) return bad("missing host");
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text.empty() ||
      port > 65535) {
    return bad("invalid port");
  }
  ep.port = static_cast<std::uint16_t>(port);
  return ep;
}

}  // namespace kz
