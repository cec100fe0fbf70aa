#pragma once

#include <filesystem>

namespace kivo::base {

/// Home directory of the process's user: `HOME` when set and not empty,
/// otherwise the entry of the process's user id in the user database.
/// Empty when neither gives one.
std::filesystem::path home_dir();

}  // namespace kivo::base
