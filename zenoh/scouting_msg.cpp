/*
 * Turns Scout and Hello messages into bytes and back. Both start with a header byte holding the
 * message id and flags, then a version, then a byte that packs small fields together with the
 * length of the zid. Decoding reads the fields in the order encoding writes them and stops with an
 * error at the first one that fails, so the two functions must change together.
 */
#include "zenoh/scouting_msg.hpp"

#include <fmt/core.h>

namespace kz {

namespace {
constexpr std::uint8_t kScoutId = 0x01;
constexpr std::uint8_t kHelloId = 0x02;
// Tested in the packed third byte, whereas kFlagL sits in the header.
constexpr std::uint8_t kFlagI = 0x08;  // SCOUT: zid present
constexpr std::uint8_t kFlagL = 0x20;  // HELLO: locators present
constexpr std::size_t kMaxLocators = 256;

// The upper four bits of b hold the length less one, so 0 means 1 byte and 15 means 16.
Result<Zid> read_zid(Reader& r, std::uint8_t b) {
  base::Bytes zid = KIVO_TRY(r.bytes(static_cast<std::size_t>((b >> 4) + 1)));
  return Zid::from_bytes(zid.span());
}

Result<void> no_exts(Reader& r, std::uint8_t h) {
  if ((h & kFlagZ) == 0) return {};
  return read_exts(r, [](const Ext&) -> Result<bool> { return false; });
}
}  // namespace

void encode_scouting(Writer& w, const ScoutingMessage& m) {
  if (const auto* s = std::get_if<Scout>(&m)) {
    w.u8(kScoutId);
    w.u8(s->version);
    // Masked to three bits so it cannot spill into the flag or the length. A what of 3 with a
    // 16-byte zid gives 0x03 | 0x08 | 0xF0 = 0xFB.
    std::uint8_t b = static_cast<std::uint8_t>(s->what & 0x07);
    if (s->zid) b = static_cast<std::uint8_t>(b | kFlagI | ((s->zid->size() - 1) << 4));
    w.u8(b);
    if (s->zid) w.bytes(s->zid->bytes());
    return;
  }
  const auto& hello = std::get<Hello>(m);
  // An empty list is shown by leaving the flag out, since the decoder rejects a count of 0.
  w.u8(static_cast<std::uint8_t>(kHelloId | (hello.locators.empty() ? 0 : kFlagL)));
  w.u8(hello.version);
  w.u8(static_cast<std::uint8_t>(((hello.zid.size() - 1) << 4) |
                                 static_cast<unsigned>(hello.whatami)));
  w.bytes(hello.zid.bytes());
  if (!hello.locators.empty()) {
    w.zint(hello.locators.size());
    for (const auto& l : hello.locators) w.zstring(l);
  }
}

Result<ScoutingMessage> decode_scouting(Reader& r) {
  std::uint8_t h = KIVO_TRY(r.u8());
  switch (h & kIdMask) {
    case kScoutId: {
      Scout s;
      s.version = KIVO_TRY(r.u8());
      std::uint8_t b = KIVO_TRY(r.u8());
      s.what = static_cast<std::uint8_t>(b & 0x07);
      if ((b & kFlagI) != 0) s.zid = KIVO_TRY(read_zid(r, b));
      KIVO_TRY(no_exts(r, h));
      return ScoutingMessage(std::move(s));
    }
    case kHelloId: {
      Hello hello;
      hello.version = KIVO_TRY(r.u8());
      std::uint8_t b = KIVO_TRY(r.u8());
      // Two bits can hold four values, and 3 stands for no role.
      if ((b & 0x03) == 0x03) return fail(ErrorKind::BadField, "whatami");
      hello.whatami = static_cast<WhatAmI>(b & 0x03);
      hello.zid = KIVO_TRY(read_zid(r, b));
      if ((h & kFlagL) != 0) {
        std::uint64_t n = KIVO_TRY(r.zint());
        // Checked before the loop, so a huge count from the sender cannot drive it.
        if (n == 0 || n > kMaxLocators) return fail(ErrorKind::BadField, "locator count");
        for (std::uint64_t i = 0; i < n; ++i) hello.locators.push_back(KIVO_TRY(r.zstring(8)));
      }
      KIVO_TRY(no_exts(r, h));
      return ScoutingMessage(std::move(hello));
    }
    default:
      return fail(ErrorKind::UnknownMessage, fmt::format("scouting message 0x{:02x}", h & kIdMask));
  }
}

}  // namespace kz
