#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zenoh/codec.hpp"
#include "zenoh/error.hpp"

namespace kz {

/// Session settings. Set by slash-separated key with a JSON value; only the
/// keys below are taken, and a refused value leaves the settings unchanged.
class Config {
 public:
  [[nodiscard]] Result<void> insert_json5(std::string_view key, std::string_view value);

  WhatAmI mode() const { return mode_; }
  /// The configured listen endpoints, or the mode's default when none were set
  /// (an explicit empty list means none).
  std::vector<std::string> listen_endpoints() const;
  const std::vector<std::string>& connect_endpoints() const { return connect_; }
  bool lowlatency() const { return lowlatency_; }
  std::uint64_t lease_ms() const { return lease_ms_; }
  std::chrono::milliseconds open_timeout() const { return open_timeout_; }
  std::chrono::milliseconds accept_timeout() const { return accept_timeout_; }
  bool multicast_scouting() const { return multicast_scouting_; }
  /// Roles a peer autoconnects to after scouting, as a `whatami_bit` mask.
  std::uint8_t multicast_autoconnect() const { return multicast_autoconnect_; }

 private:
  WhatAmI mode_ = WhatAmI::Peer;
  bool listen_set_ = false;
  std::vector<std::string> listen_;
  std::vector<std::string> connect_;
  bool lowlatency_ = false;
  std::uint64_t lease_ms_ = 10000;
  std::chrono::milliseconds open_timeout_{10000};
  std::chrono::milliseconds accept_timeout_{10000};
  bool multicast_scouting_ = true;
  std::uint8_t multicast_autoconnect_ =
      whatami_bit(WhatAmI::Router) | whatami_bit(WhatAmI::Peer);
};

}  // namespace kz
