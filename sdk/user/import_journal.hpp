#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/file_lease.hpp"
#include "sdk/error/sdk_error.hpp"
#include "sdk/user/registry.hpp"

/// How an import becomes all or nothing. Everything it writes is first
/// filled in hidden siblings of the destinations, each held by the importer
/// (`base::FileLease`); then one journal file listing the moves and the
/// owner to register is written atomically, which commits the import; then
/// the moves are made and the owner registered last. A crash before the
/// journal leaves the previous state and abandoned siblings; a crash after
/// it is rolled forward by `recover_interrupted_imports`, which the next
/// import, export, save and user listing run first.
namespace kivo::sdk::bundle {

namespace fs = std::filesystem;

/// One move of a committed import: a filled sibling takes the place of its
/// destination. Directories go through `aside`, which holds the replaced
/// one until the new one is in place.
struct JournalMove {
  fs::path from;
  fs::path to;
  std::optional<fs::path> aside;  ///< set for directories
};

/// A new owner registered once the moves are made; resolved against the
/// registry as it is then.
struct PendingOwner {
  std::string user_id;
  std::string display_name;  ///< trimmed, as the bundle gives it
  std::string created_at;
};

struct ImportJournal {
  std::optional<PendingOwner> owner;  ///< none for the default user
  std::vector<JournalMove> moves;
};

/// Writes the journal beside the SDK's other data and returns it held: from
/// now on the import happens, whoever finishes it.
[[nodiscard]] SdkResult<base::FileLease> commit_journal(const ImportJournal& journal,
                                                        fs::path& written);

/// Makes the moves and registers the owner; repeatable after a crash at any
/// point. The owner as the registry holds it afterwards (the default user
/// when the journal names none). `step` is called after each move and after
/// the registration.
[[nodiscard]] SdkResult<UserInfo> apply_journal(const ImportJournal& journal,
                                                const std::function<void()>& step = {});

/// Finishes the imports whose importer died after committing, then removes
/// what dead importers and writers left: staging directories in the
/// temporary directory, and hidden siblings and temporaries in the user data;
/// last, finishes the deletes of users that a kill cut short
/// (`user::finish_interrupted_deletes`). Errors are logged; nothing held by
/// a live process is touched.
void recover_interrupted_imports();

/// The journal as text, and back; a journal whose moves leave their
/// directories is refused.
std::string journal_text(const ImportJournal& journal);
[[nodiscard]] std::optional<ImportJournal> parse_journal(std::string_view text);

}  // namespace kivo::sdk::bundle
