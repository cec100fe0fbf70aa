#include "sdk/user/delete_journal.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "base/atomic_file.hpp"
#include "base/file_lease.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "sdk/error/internal_errors.hpp"
#include "sdk/params/param_file.hpp"
#include "sdk/user/paths.hpp"

namespace kivo::sdk::user {

namespace {

namespace ie = internal_error;
using Json = nlohmann::json;

constexpr const char* kTarget = "kivo_sdk::user";

/// The folder as it was when the delete began.
struct FolderIdentity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
};

struct DeleteJournal {
  std::string user_id;
  std::optional<FolderIdentity> folder;  ///< none: the user had no folder
};

/// ".delete.<32 hex digits>.journal" beside the registry.
bool is_journal_name(std::string_view name) {
  return name.starts_with(".delete.") && base::is_hidden_temp_name(name, "journal");
}

std::optional<FolderIdentity> identity_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FolderIdentity{st.st_dev, st.st_ino};
}

/// The journal, or none for one that does not read or names no user that
/// may be deleted (never the default user, whose folder is the users folder's
/// parent).
std::optional<DeleteJournal> read_journal(const fs::path& path) {
  auto text = params::read_text_file(path);
  if (!text) return std::nullopt;
  Json doc = Json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto id = doc.find("user_id");
  if (id == doc.end() || !id->is_string()) return std::nullopt;
  DeleteJournal journal{id->get<std::string>(), std::nullopt};
  if (journal.user_id.empty() || !validate_user_id(journal.user_id)) return std::nullopt;
  if (auto folder = doc.find("folder"); folder != doc.end()) {
    auto dev = folder->is_object() ? folder->find("dev") : folder->end();
    auto ino = folder->is_object() ? folder->find("ino") : folder->end();
    if (dev == folder->end() || ino == folder->end() || !dev->is_number_unsigned() ||
        !ino->is_number_unsigned()) {
      return std::nullopt;
    }
    journal.folder = FolderIdentity{dev->get<std::uint64_t>(), ino->get<std::uint64_t>()};
  }
  return journal;
}

void drop_journal(const fs::path& path) {
  (void)::unlink(path.c_str());
  base::sync_directory(path.parent_path());
}

/// Removes the folder the journal names while it is still that folder, then
/// the journal; a folder that cannot be removed keeps its journal.
void finish(const fs::path& path, const DeleteJournal& journal) {
  const fs::path dir = user_dir(journal.user_id);
  auto now = identity_of(dir);
  if (journal.folder && now && now->dev == journal.folder->dev && now->ino == journal.folder->ino) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) {
      KIVO_WARN(kTarget, "Could not remove the folder {} of deleted SDK user {}: {}", dir.string(),
                journal.user_id, ec.message());
      return;
    }
  }
  drop_journal(path);
}

std::vector<fs::path> journals() {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(users_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    if (is_journal_name(it->path().filename().native()) && it->is_regular_file(ec)) {
      out.push_back(it->path());
    }
  }
  return out;
}

}  // namespace

SdkResult<fs::path> commit_delete(std::string_view user_id) {
  Json doc{{"user_id", std::string(user_id)}};
  const fs::path dir = user_dir(user_id);
  if (auto folder = identity_of(dir)) {
    doc["folder"] = {{"dev", folder->dev}, {"ino", folder->ino}};
  } else if (errno != ENOENT) {
    // A folder that cannot even be looked at could not be removed later.
    return std::unexpected(ie::user_dir_remove(dir, base::errno_text(errno)));
  }
  fs::path path = users_dir() / fmt::format(".delete.{}.journal", base::uuid_v4_hex());
  auto written = base::write_file_atomic(
      path, doc.dump(), {.temp_name = {}, .replace_existing = false, .private_file = true});
  if (!written) return std::unexpected(ie::atomic_write("delete journal", path, written.error()));
  return path;
}

void finish_delete(const fs::path& journal) {
  if (auto read = read_journal(journal)) finish(journal, *read);
}

void finish_interrupted_deletes(const UserRegistryFile& registry) {
  for (const fs::path& path : journals()) {
    auto journal = read_journal(path);
    if (!journal) {
      KIVO_WARN(kTarget, "Removing unreadable delete journal {}", path.string());
      drop_journal(path);
      continue;
    }
    const bool listed =
        std::any_of(registry.users.begin(), registry.users.end(),
                    [&](const UserInfo& u) { return u.user_id == journal->user_id; });
    if (listed) {
      // Killed before the registry let go of the user: nothing was deleted.
      drop_journal(path);
      continue;
    }
    KIVO_INFO(kTarget, "Finishing the interrupted delete of SDK user {}", journal->user_id);
    finish(path, *journal);
  }
}

void finish_interrupted_deletes() {
  if (journals().empty()) return;
  auto finish_under_lock = []() -> SdkResult<void> {
    auto lock = KIVO_TRY(UserRegistry::acquire_lock());
    finish_interrupted_deletes(KIVO_TRY(UserRegistry::load()));
    return {};
  };
  if (auto finished = finish_under_lock(); !finished) {
    KIVO_WARN(kTarget, "Could not finish an interrupted delete of an SDK user: {}",
              finished.error());
  }
}

}  // namespace kivo::sdk::user
