#pragma once

#include <filesystem>
#include <string_view>

#include "sdk/error/sdk_error.hpp"
#include "sdk/user/registry.hpp"

/// How a delete of an SDK user cannot be split by a kill. Under the
/// registry's lock, a journal naming the user and its folder (by the
/// folder's identity, so that a folder made anew under the same name later is
/// never taken for it) is written first; then the registry stops listing the
/// user; then the folder goes, and the journal last. A journal that a killed
/// delete left is finished by the next start (`finish_interrupted_deletes`,
/// which `bundle::recover_interrupted_imports` runs) or the next delete:
/// while the registry still lists its user the delete never happened and
/// only the journal goes; otherwise the folder it names goes too. Nothing
/// else is ever removed, so a folder another process is creating or
/// importing right now stays.
namespace kivo::sdk::user {

namespace fs = std::filesystem;

/// Writes the journal of a delete of `user_id` (a valid id) beside the
/// registry and returns its path; the caller holds the registry lock.
[[nodiscard]] SdkResult<fs::path> commit_delete(std::string_view user_id);

/// Removes the folder a committed delete journal names, then the journal;
/// the caller holds the registry lock, and the registry no longer lists the
/// user. A folder that cannot be removed is logged and keeps its journal,
/// for the next start to try again.
void finish_delete(const fs::path& journal);

/// Finishes the journals killed deletes left, judged against `registry`,
/// loaded under the registry lock the caller holds. Errors are logged.
void finish_interrupted_deletes(const UserRegistryFile& registry);

/// The same for the next start: takes the registry lock and loads the
/// registry only when a journal is there. Errors are logged.
void finish_interrupted_deletes();

}  // namespace kivo::sdk::user
