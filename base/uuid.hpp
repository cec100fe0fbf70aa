#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

namespace kivo::base {

/// The 16 bytes of a UUID, in the order its text shows them.
using Uuid = std::array<std::uint8_t, 16>;

/// A fresh random (version 4) UUID.
Uuid uuid_v4();

/// A fresh time-ordered (version 7) UUID: the Unix time `now` in
/// milliseconds (48 bits, 0 before the epoch), then 74 random bits.
Uuid uuid_v7(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

/// 32 lower-case hex digits, no dashes.
std::string uuid_hex(const Uuid& uuid);

/// The usual text form: 36 characters, lower-case hex digits grouped 8-4-4-4-12
/// by dashes ("0191e7c4-2c4e-7a51-8f0b-3e1d2c4b5a69").
std::string uuid_text(const Uuid& uuid);

/// A fresh random (version 4) UUID written as 32 lower-case hex digits, no dashes.
std::string uuid_v4_hex();

}  // namespace kivo::base
