#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/payload/param_value.hpp"

/// Our TOML writer: files it writes read back (with `params::parse_toml`) to
/// the same table. Pretty layout: plain keys first, then each table under its own
/// header, arrays of tables as `[[...]]`, arrays of several elements one
/// element per line. Keys keep the table's (byte-wise) order.
namespace kivo::sdk::toml_writer {

/// Why a table cannot be written as TOML that reads back.
struct WriteError {
  using IsDisplayError = void;
  enum class Kind : std::uint8_t { TextNotUtf8, KeyNotUtf8 };
  Kind kind;
  std::string message() const;
};

/// A key, bare when it only holds A-Z a-z 0-9 '_' '-', otherwise quoted
/// (the empty key too).
std::string key(std::string_view k);

/// A value on one line (arrays and tables inline). Fails on text that is not
/// UTF-8, which no TOML reader would take back.
[[nodiscard]] std::expected<std::string, WriteError> inline_value(const core::payload::ParamValue& value);

/// A whole document.
[[nodiscard]] std::expected<std::string, WriteError> document(const core::payload::ParamTable& table);

}  // namespace kivo::sdk::toml_writer
