#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "sdk/log/defmt_format.hpp"
#include "sdk/log/device_log_decoder.hpp"

namespace kivo::sdk::log::defmt {

/// Reads one frame's bytes (rzCOBS already undone) against the decoder's
/// string table: the log level, then the message with its arguments
/// rendered. Every read is bounds-checked; nesting is bounded.
[[nodiscard]] std::expected<DecodedFrame, Reason> read_frame(const DeviceLogDecoder& decoder,
                                                             std::span<const std::uint8_t> data);

}  // namespace kivo::sdk::log::defmt
