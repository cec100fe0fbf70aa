#pragma once

#include <filesystem>
#include <string_view>

#include "core/payload/param_value.hpp"
#include "sdk/error/sdk_error.hpp"

namespace kivo::sdk::params {

/// `<user base dir>/params/<device_sn>.toml`, after validating the user id
/// and then the serial.
[[nodiscard]] SdkResult<std::filesystem::path> param_file_path(std::string_view user_id,
                                                               std::string_view device_sn);

/// The table of the user's parameter file for the device; a file that does
/// not exist reads as an empty table.
[[nodiscard]] SdkResult<core::payload::ParamTable> read_param_file(std::string_view device_sn,
                                                     std::string_view user_id);

/// Guards a parameter file that a save is about to replace or remove: a file
/// that does not parse holds values the store never saw, so it is moved aside
/// to `<file>.bad-<UTC time>` with a warning naming both paths. A file that
/// cannot be read or moved fails the save instead.
[[nodiscard]] SdkResult<void> set_aside_unparsable(const std::filesystem::path& path);

/// Creates the parent directory of `path` with every missing ancestor.
[[nodiscard]] SdkResult<void> ensure_parent_dir(const std::filesystem::path& path);

/// Parses TOML text; on failure the reason, with its line and column.
[[nodiscard]] std::expected<core::payload::ParamTable, std::string> parse_toml(
    std::string_view text, const std::filesystem::path& source);

/// Why a text file could not be read.
struct TextFileError {
  using IsDisplayError = void;
  /// The `errno` of the failed open or read; 0 for text that is not UTF-8.
  int error = 0;
  bool not_utf8() const { return error == 0; }
  /// The system's text, or "file is not valid UTF-8".
  std::string message() const;
};

/// Reads a whole file as UTF-8 text.
[[nodiscard]] std::expected<std::string, TextFileError> read_text_file(
    const std::filesystem::path& path);

}  // namespace kivo::sdk::params
