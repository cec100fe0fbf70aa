#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "sdk/error/sdk_error.hpp"
#include "sdk/user/user_error.hpp"

/// File helpers of the bundle operations; errors are `Io`, with the system's
/// text, but for `create_dirs`.
namespace kivo::sdk::bundle::io {

/// Creates `dir` and its missing parents, private to the user; Internal
/// "failed to create {}: {}" with the directory and the system's text.
[[nodiscard]] SdkResult<void> create_dirs(const std::filesystem::path& dir);

/// The whole file.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, user::UserDataError> read_file(
    const std::filesystem::path& path);

/// Copies `from` to a new file `to` (mode 0666 before the umask) and syncs
/// it to disk, so that a rename that follows never publishes a file whose
/// data is still only in memory.
[[nodiscard]] std::expected<void, user::UserDataError> copy_file_synced(
    const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kivo::sdk::bundle::io
