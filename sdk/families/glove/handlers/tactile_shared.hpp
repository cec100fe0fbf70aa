#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/schema/records.hpp"

/// The tactile grid every tactile handler shares: its layout and the length
/// check each one applies before computing.
namespace kivo::sdk::families::glove::handlers::shared {

/// 24 rows of 31 taxels, row by row: taxel (r, c) is at r * 31 + c.
inline constexpr std::size_t kTactileRows = 24;
inline constexpr std::size_t kTactileCols = 31;
inline constexpr std::size_t kTactileLen = kTactileRows * kTactileCols;  // 744
/// Older firmware and its recordings; refused, never converted.
inline constexpr std::size_t kLegacyTactileLen = 768;

enum class TactileLenClass : std::uint8_t { Ok = 0, Legacy768 = 1, Corrupt = 2 };

/// 744: Ok, 768: Legacy768, anything else: Corrupt.
constexpr TactileLenClass classify_tactile_len(std::size_t len) {
  return len == kTactileLen         ? TactileLenClass::Ok
         : len == kLegacyTactileLen ? TactileLenClass::Legacy768
                                    : TactileLenClass::Corrupt;
}

/// Records `cls` as the newest class of device `sn` (one entry per serial
/// number, shared by every tactile handler, so that a length refused by one
/// of them is reported once per change of the device's class); true when
/// the entry is new or held another class. It carries no stream data: only
/// whether the warning was already given.
bool note_tactile_len_class(std::string_view sn, TactileLenClass cls);

/// Whether a tactile vector of `actual_len` values may be used. A refused
/// class logs its error (target `shared`) only when the device's class just
/// changed; the entry is updated whether or not error logs are enabled.
bool check_tactile_len(std::string_view topic, std::uint16_t schema_id, TactileLenClass cls,
                       std::size_t actual_len, std::string_view sn);

}  // namespace kivo::sdk::families::glove::handlers::shared
