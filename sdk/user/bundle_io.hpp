#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "sdk/user/user_error.hpp"

/// File helpers of the bundle operations; errors are `Io`, with the system's text.
namespace kivo::sdk::bundle::io {

/// The whole file.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, user::UserDataError> read_file(
    const std::filesystem::path& path);

/// Copies `from` to a new file `to` (mode 0666 before the umask) and syncs
/// it to disk, so that a rename that follows never publishes a file whose
/// data is still only in memory.
[[nodiscard]] std::expected<void, user::UserDataError> copy_file_synced(
    const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kivo::sdk::bundle::io
