#include "sdk/user/import_journal.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "sdk/error/internal_errors.hpp"
#include "sdk/params/param_file.hpp"
#include "sdk/user/delete_journal.hpp"
#include "sdk/user/paths.hpp"

namespace kivo::sdk::bundle {

namespace {

namespace ie = internal_error;
using Json = nlohmann::json;

constexpr const char* kTarget = "kivo_sdk::user";
constexpr std::string_view kJournalTag = "journal";
/// Staging directories of bundle extraction: "kivo-user-data-<pid>-<uuid>".
constexpr std::string_view kStagingPrefix = "kivo-user-data-";

bool present(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

/// ".<name>.<tag>.<32 hex digits>" with tag "partial" or "old": a directory
/// an import fills or sets aside beside its destination.
bool is_sibling_temp_name(std::string_view name) {
  constexpr std::size_t kHex = 32;
  if (name.size() < kHex + 4 || name[0] != '.') return false;
  std::string_view id = name.substr(name.size() - kHex);
  if (id.find_first_not_of("0123456789abcdef") != std::string_view::npos) return false;
  std::string_view rest = name.substr(0, name.size() - kHex);
  return rest.size() > 1 + 1 && (rest.ends_with(".partial.") || rest.ends_with(".old."));
}

bool is_temp_file_name(std::string_view name) { return base::is_hidden_temp_name(name, "tmp"); }

/// Sub-directories of `dir` (links not followed).
std::vector<fs::path> subdirs(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) out.push_back(it->path());
  }
  return out;
}

/// What dead importers and writers left in one user's data.
void sweep_user_base(const fs::path& base) {
  base::remove_abandoned_in(base / "models", is_temp_file_name);
  base::remove_abandoned_in(base / "params", is_temp_file_name);
  for (const fs::path& device : subdirs(base / "tactile")) {
    base::remove_abandoned_in(device, is_sibling_temp_name);
    base::remove_abandoned_in(device / "calibration-data", is_sibling_temp_name);
  }
}

void sweep() {
  const char* env = std::getenv("TMPDIR");
  fs::path tmp = env != nullptr && *env != '\0' ? fs::path(env) : fs::path("/tmp");
  base::remove_abandoned_in(tmp,
                            [](std::string_view name) { return name.starts_with(kStagingPrefix); });
  const fs::path root = user::sdk_root_dir();
  base::remove_abandoned_in(root, is_temp_file_name);
  base::remove_abandoned_in(user::users_dir(), is_temp_file_name);
  sweep_user_base(root);
  for (const fs::path& dir : subdirs(user::users_dir())) sweep_user_base(dir);
}

/// `from` and `aside` lie beside `to`, hidden: a journal never moves
/// anything elsewhere.
bool beside(const JournalMove& m) {
  auto ok = [&](const fs::path& p) {
    return p.is_absolute() && p.parent_path() == m.to.parent_path() &&
           p.filename().string().starts_with('.') && p != m.to;
  };
  return m.to.is_absolute() && m.to.has_filename() && ok(m.from) && (!m.aside || ok(*m.aside));
}

SdkResult<void> apply_move(const JournalMove& m) {
  if (present(m.from)) {
    if (m.aside && present(m.to) && ::rename(m.to.c_str(), m.aside->c_str()) != 0) {
      return std::unexpected(ie::dir_move_aside(m.to.string(), base::errno_text(errno)));
    }
    if (::rename(m.from.c_str(), m.to.c_str()) != 0) {
      std::string error = base::errno_text(errno);
      if (m.aside && present(*m.aside) && !present(m.to) &&
          ::rename(m.aside->c_str(), m.to.c_str()) != 0) {
        return std::unexpected(ie::dir_restore(m.from.string(), m.to.string(), error,
                                               m.aside->string(), base::errno_text(errno)));
      }
      return std::unexpected(ie::dir_publish(m.from.string(), m.to.string(), error));
    }
    // The new name is on disk before the old copy goes.
    base::sync_directory(m.to.parent_path());
  }
  if (m.aside) {
    std::error_code ec;
    fs::remove_all(*m.aside, ec);
  }
  return {};
}

/// The owner as registered: found, or added under a free display name.
SdkResult<UserInfo> register_owner(const PendingOwner& owner) {
  auto lock = KIVO_TRY(UserRegistry::acquire_lock());
  UserRegistryFile registry = KIVO_TRY(UserRegistry::load());
  auto it = std::find_if(registry.users.begin(), registry.users.end(),
                         [&](const UserInfo& u) { return u.user_id == owner.user_id; });
  UserInfo info;
  if (it != registry.users.end()) {
    info = *it;
  } else {
    auto taken = [&](const std::string& candidate) {
      return std::any_of(registry.users.begin(), registry.users.end(),
                         [&](const UserInfo& u) { return u.display_name == candidate; });
    };
    std::string chosen = owner.display_name;
    if (taken(chosen)) {
      const std::string& id = owner.user_id;
      std::string suffix = id.size() <= 8 ? id : id.substr(id.size() - 8);
      chosen = fmt::format("{} ({})", owner.display_name, suffix);
      // Among users + 1 candidates one is always free.
      for (std::size_t n = 2; taken(chosen) && n <= registry.users.size() + 1; ++n) {
        chosen = fmt::format("{} ({}-{})", owner.display_name, suffix, n);
      }
    }
    info = UserInfo{owner.user_id,    chosen,           std::nullopt, false,
                    owner.created_at, owner.created_at, std::nullopt};
    fs::path dir = user::user_dir(info.user_id);
    std::error_code ec;
    base::create_private_directories(dir, ec);
    if (ec) return std::unexpected(ie::user_dir_create(dir, ec.message()));
    registry.users.push_back(info);
  }
  KIVO_TRY(UserRegistry::save(registry));
  return info;
}

/// Applies one journal that its importer left, then removes it.
bool roll_forward(const fs::path& path) {
  auto held = base::try_lease_existing(path);
  if (!held) return held.error() != EWOULDBLOCK;  // a live importer is still at it
  auto text = params::read_text_file(path);
  std::optional<ImportJournal> journal = text ? parse_journal(*text) : std::nullopt;
  if (!journal) {
    KIVO_WARN(kTarget, "Removing unreadable import journal {}", path.string());
    (void)::unlink(path.c_str());
    return true;
  }
  if (auto applied = apply_journal(*journal); !applied) {
    KIVO_WARN(kTarget, "Could not finish the interrupted import of {}: {}", path.string(),
              applied.error());
    return false;
  }
  KIVO_INFO(kTarget, "Finished an interrupted user data import ({})", path.string());
  (void)::unlink(path.c_str());
  base::sync_directory(path.parent_path());
  return true;
}

}  // namespace

std::string journal_text(const ImportJournal& journal) {
  Json moves = Json::array();
  for (const JournalMove& m : journal.moves) {
    Json move{{"from", m.from.string()}, {"to", m.to.string()}};
    if (m.aside) move["aside"] = m.aside->string();
    moves.push_back(std::move(move));
  }
  Json doc{{"moves", std::move(moves)}};
  if (journal.owner) {
    doc["owner"] = {{"user_id", journal.owner->user_id},
                    {"display_name", journal.owner->display_name},
                    {"created_at", journal.owner->created_at}};
  }
  return doc.dump();
}

std::optional<ImportJournal> parse_journal(std::string_view text) {
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto string_at = [](const Json& object, const char* key) -> std::optional<std::string> {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  ImportJournal journal;
  auto moves = doc.find("moves");
  if (moves == doc.end() || !moves->is_array()) return std::nullopt;
  for (const Json& m : *moves) {
    if (!m.is_object()) return std::nullopt;
    auto from = string_at(m, "from");
    auto to = string_at(m, "to");
    if (!from || !to) return std::nullopt;
    JournalMove move{*from, *to, std::nullopt};
    if (m.contains("aside")) {
      auto aside = string_at(m, "aside");
      if (!aside) return std::nullopt;
      move.aside = fs::path(*aside);
    }
    if (!beside(move)) return std::nullopt;
    journal.moves.push_back(std::move(move));
  }
  if (auto owner = doc.find("owner"); owner != doc.end()) {
    if (!owner->is_object()) return std::nullopt;
    auto id = string_at(*owner, "user_id");
    auto name = string_at(*owner, "display_name");
    auto at = string_at(*owner, "created_at");
    if (!id || !name || !at || !user::validate_user_id(*id) || id->empty()) return std::nullopt;
    journal.owner = PendingOwner{*id, *name, *at};
  }
  return journal;
}

SdkResult<base::FileLease> commit_journal(const ImportJournal& journal, fs::path& written) {
  const fs::path root = user::sdk_root_dir();
  std::error_code ec;
  base::create_private_directories(root, ec);
  if (ec) return std::unexpected(ie::create_failed(root.string(), ec.message()));
  written = root / fmt::format(".import.{}.{}", base::uuid_v4_hex(), kJournalTag);
  auto staged = base::stage_file(written, journal_text(journal), true);
  if (!staged) return std::unexpected(ie::atomic_write("import journal", written, staged.error()));
  // Renamed while held: the journal is never free for another process to
  // roll forward while this one still applies it.
  if (::rename(staged->temp.c_str(), written.c_str()) != 0) {
    int error = errno;
    (void)::unlink(staged->temp.c_str());
    return std::unexpected(
        ie::atomic_write("import journal", written,
                         base::AtomicWriteError{base::AtomicWriteError::Step::Rename, staged->temp,
                                                base::errno_text(error), error}));
  }
  base::sync_directory(root);
  return std::move(staged->lease);
}

SdkResult<UserInfo> apply_journal(const ImportJournal& journal, const std::function<void()>& step) {
  for (const JournalMove& m : journal.moves) {
    KIVO_TRY(apply_move(m));
    if (step) step();
  }
  UserInfo owner = UserInfo::default_user();
  if (journal.owner) owner = KIVO_TRY(register_owner(*journal.owner));
  if (step) step();
  return owner;
}

void recover_interrupted_imports() {
  const fs::path root = user::sdk_root_dir();
  std::vector<fs::path> journals;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (base::is_hidden_temp_name(it->path().filename().native(), kJournalTag)) {
      journals.push_back(it->path());
    }
  }
  bool settled = true;
  for (const fs::path& journal : journals) settled = roll_forward(journal) && settled;
  // The siblings of a journal still being applied are held by nobody.
  if (settled) sweep();
  user::finish_interrupted_deletes();
}

}  // namespace kivo::sdk::bundle
