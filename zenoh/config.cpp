#include "zenoh/config.hpp"

#include <limits>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "zenoh/endpoint.hpp"

namespace kz {

namespace {

using Json = nlohmann::json;

Result<void> bad(std::string_view key, std::string_view why) {
  return fail(ErrorKind::BadConfig, fmt::format("{}: {}", key, why));
}

Result<bool> as_bool(std::string_view key, const Json& j) {
  if (!j.is_boolean()) return std::unexpected(bad(key, "expected true or false").error());
  return j.get<bool>();
}

Result<std::uint64_t> as_positive(std::string_view key, const Json& j) {
  if (!j.is_number_unsigned() || j.get<std::uint64_t>() == 0) {
    return std::unexpected(bad(key, "expected a whole number above 0").error());
  }
  return j.get<std::uint64_t>();
}

Result<std::chrono::milliseconds> as_ms(std::string_view key, const Json& j) {
  auto v = as_positive(key, j);
  if (!v) return std::unexpected(v.error());
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  if (*v > kMax) return std::unexpected(bad(key, "too large").error());
  return std::chrono::milliseconds(static_cast<std::int64_t>(*v));
}

// `allow_any_port`: a listen endpoint may ask for port 0, meaning any free port.
Result<std::vector<std::string>> as_endpoints(std::string_view key, const Json& j,
                                              bool allow_any_port) {
  if (!j.is_array()) return std::unexpected(bad(key, "expected a list of endpoints").error());
  std::vector<std::string> out;
  for (const Json& e : j) {
    if (!e.is_string()) return std::unexpected(bad(key, "an endpoint must be a string").error());
    const auto& text = e.get_ref<const std::string&>();
    auto ep = parse_endpoint(text);
    if (!ep) return std::unexpected(bad(key, ep.error().message()).error());
    if (ep->port == 0 && !allow_any_port) {
      return std::unexpected(bad(key, fmt::format("'{}': port must be 1 to 65535", text)).error());
    }
    out.push_back(text);
  }
  return out;
}

Result<std::uint8_t> as_roles(std::string_view key, const Json& j) {
  if (!j.is_array()) return std::unexpected(bad(key, "expected a list of roles").error());
  std::uint8_t mask = 0;
  for (const Json& e : j) {
    if (!e.is_string()) return std::unexpected(bad(key, "a role must be a string").error());
    const auto& r = e.get_ref<const std::string&>();
    if (r == "router") {
      mask |= whatami_bit(WhatAmI::Router);
    } else if (r == "peer") {
      mask |= whatami_bit(WhatAmI::Peer);
    } else if (r == "client") {
      mask |= whatami_bit(WhatAmI::Client);
    } else {
      return std::unexpected(bad(key, fmt::format("unknown role '{}'", r)).error());
    }
  }
  return mask;
}

}  // namespace

std::vector<std::string> Config::listen_endpoints() const {
  if (listen_set_) return listen_;
  switch (mode_) {
    case WhatAmI::Router:
      return {"tcp/[::]:7447"};
    case WhatAmI::Peer:
      return {"tcp/[::]:0"};
    case WhatAmI::Client:
      return {};
  }
  return {};
}

Result<void> Config::insert_json5(std::string_view key, std::string_view value) {
  Json j = Json::parse(value, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return bad(key, fmt::format("not valid JSON: {}", value));

  // Each branch validates fully before it assigns, so a refusal changes nothing.
  if (key == "mode") {
    if (!j.is_string()) return bad(key, "expected a string");
    const auto& m = j.get_ref<const std::string&>();
    if (m == "router") {
      mode_ = WhatAmI::Router;
    } else if (m == "peer") {
      mode_ = WhatAmI::Peer;
    } else if (m == "client") {
      mode_ = WhatAmI::Client;
    } else {
      return bad(key, fmt::format("unknown mode '{}'", m));
    }
    return {};
  }
  if (key == "listen/endpoints") {
    auto eps = KIVO_TRY(as_endpoints(key, j, true));
    listen_ = std::move(eps);
    listen_set_ = true;
    return {};
  }
  if (key == "connect/endpoints") {
    auto eps = KIVO_TRY(as_endpoints(key, j, false));
    connect_ = std::move(eps);
    return {};
  }
  if (key == "transport/unicast/lowlatency") {
    auto b = KIVO_TRY(as_bool(key, j));
    lowlatency_ = b;
    return {};
  }
  if (key == "transport/unicast/qos/enabled") {
    auto b = KIVO_TRY(as_bool(key, j));
    if (b) return bad(key, "QoS priorities are not supported; only false is taken");
    return {};
  }
  if (key == "transport/link/tx/lease") {
    auto v = KIVO_TRY(as_ms(key, j));
    lease_ms_ = static_cast<std::uint64_t>(v.count());
    return {};
  }
  if (key == "transport/unicast/open_timeout") {
    auto v = KIVO_TRY(as_ms(key, j));
    open_timeout_ = v;
    return {};
  }
  if (key == "transport/unicast/accept_timeout") {
    auto v = KIVO_TRY(as_ms(key, j));
    accept_timeout_ = v;
    return {};
  }
  if (key == "scouting/multicast/enabled") {
    auto b = KIVO_TRY(as_bool(key, j));
    multicast_scouting_ = b;
    return {};
  }
  if (key == "scouting/multicast/autoconnect") {
    auto m = KIVO_TRY(as_roles(key, j));
    multicast_autoconnect_ = m;
    return {};
  }
  if (key == "scouting/gossip/autoconnect") {
    // Checked and accepted; this stack does no gossip scouting.
    KIVO_TRY(as_roles(key, j));
    return {};
  }
  return bad(key, "unknown key");
}

}  // namespace kz
