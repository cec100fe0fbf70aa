#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zenoh/codec.hpp"

/// Scouting messages.
namespace kz {

/// SCOUT.
///
///  7 6 5 4 3 2 1 0
/// +-+-+-+-+-+-+-+-+
/// |Z|X|X|  SCOUT  |
/// |    version    |
/// |zid_len|I| what| -- what: bitmap router 0b001, peer 0b010, client 0b100
/// ~      [u8]     ~ -- zid, if I==1
struct Scout {
  std::uint8_t version = kProtocolVersion;
  std::uint8_t what = 0;
  std::optional<Zid> zid;
  friend bool operator==(const Scout&, const Scout&) = default;
};

/// HELLO.
///
/// |Z|X|L|  HELLO  |
/// |    version    |
/// |zid_len|X|X|wai|
/// ~     [u8]      ~ -- zid
/// ~   <utf8;z8>   ~ -- if L==1: a z-count of locators, each a z-length text
struct Hello {
  std::uint8_t version = kProtocolVersion;
  WhatAmI whatami = WhatAmI::Peer;
  Zid zid;
  std::vector<std::string> locators;
  friend bool operator==(const Hello&, const Hello&) = default;
};

using ScoutingMessage = std::variant<Scout, Hello>;

void encode_scouting(Writer& w, const ScoutingMessage& m);
[[nodiscard]] Result<ScoutingMessage> decode_scouting(Reader& r);

}  // namespace kz
