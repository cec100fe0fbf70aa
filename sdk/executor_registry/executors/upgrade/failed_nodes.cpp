/*
 * Walks the fixed-size entries of a status payload and joins the failed ones into one readable
 * line, or gives nothing when there are none.
 */
#include "sdk/executor_registry/executors/upgrade/failed_nodes.hpp"

#include <fmt/core.h>

namespace kivo::sdk::executor_registry::executors::upgrade {

std::optional<std::string> failed_slave_nodes(std::span<const std::uint8_t> payload) {
  constexpr std::size_t kHeader = 4;
  constexpr std::size_t kEntry = 6;
  constexpr std::uint8_t kFailed = 0xF0;
  if (payload.size() < kHeader) return std::nullopt;
  std::string out;
  // With 16 bytes the entries start at 4 and 10; with 15 the second one would end at 16 and is
  // left out.
  for (std::size_t at = kHeader; at + kEntry <= payload.size(); at += kEntry) {
    const auto e = payload.subspan(at, kEntry);
    if (e[2] != kFailed) continue;
    // Low byte first: 0x0C then 0x00 gives 0x000C.
    const auto code = static_cast<unsigned>(e[4] | (e[5] << 8U));
    if (!out.empty()) out += ", ";
    out += fmt::format("B{}N{} (code=0x{:04X})", e[0], e[1], code);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace kivo::sdk::executor_registry::executors::upgrade
