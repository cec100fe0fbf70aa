#pragma once

#include <filesystem>
#include <string_view>

#include "sdk/error/sdk_error.hpp"

/// Where the SDK keeps its data on disk and the rules a user id and a device
/// serial meet before either becomes a path component: below both the
/// parameter files and the user registry, which are named by them. Nothing
/// here creates a directory.
namespace kivo::sdk::storage {

namespace fs = std::filesystem;

/// `<home>/.kivo/sdk`, or `./.kivo/sdk` when no home directory is known.
fs::path sdk_root_dir();
/// `<SDK root>/users`: the registry, its lock and one directory per named user.
fs::path users_dir();
/// `<users dir>/<user_id>`; does not validate the id.
fs::path user_dir(std::string_view user_id);
/// The SDK root for the default user (""), the user directory otherwise.
fs::path user_base_dir(std::string_view user_id);

/// Empty (the default user), or 1-80 bytes of ASCII letters, digits, '-',
/// '.', '_', other than "." and "..".
[[nodiscard]] SdkResult<void> validate_user_id(std::string_view user_id);
/// 1-64 bytes of the same characters, other than "." and "..".
[[nodiscard]] SdkResult<void> validate_device_sn(std::string_view device_sn);

}  // namespace kivo::sdk::storage
