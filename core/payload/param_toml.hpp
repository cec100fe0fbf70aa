#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/payload/param_value.hpp"

namespace kivo::core::payload {

/// Parses TOML text into a parameter table; on failure the parser's
/// description with "(line L, column C)". `source` names the text in the
/// parser's own records only.
[[nodiscard]] std::expected<ParamTable, std::string> parse_toml_table(std::string_view text,
                                                                      std::string_view source);

}  // namespace kivo::core::payload
