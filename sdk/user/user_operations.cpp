/*
 * Carries out the operations on users: listing, creating, changing, deleting and switching them,
 * and saving files that belong to them. Changes to the user list follow one pattern: take the
 * registry lock, load the registry, check and edit the loaded copy, then save it, so a failed
 * check leaves the file as it was. Deleting and switching also take the operation lock, before the
 * registry lock. They read the parameter tables the connected stores will need before they change
 * the registry, and hand them to the stores only after the save. An empty user id stands for the
 * default user.
 */
#include "sdk/user/user_operations.hpp"

#include <algorithm>

#include <unistd.h>

#include "base/atomic_file.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "sdk/error/internal_errors.hpp"
#include "sdk/params/param_file.hpp"
#include "sdk/user/delete_journal.hpp"
#include "sdk/user/import_journal.hpp"
#include "sdk/user/paths.hpp"

namespace kivo::sdk {

namespace fs = std::filesystem;

std::string UpdateUserError::message() const {
  // The error holds one of two types; what is not an argument error has to be an SdkError, or
  // std::get would throw.
  if (const auto* arg = std::get_if<UserArgumentError>(&error)) return arg->message();
  return std::get<SdkError>(error).message();
}

namespace user {

// Reads each store's file for the user without touching the stores. One unreadable file fails the
// whole call, so callers run it before they change anything. Each table is paired with its shared
// pointer, which keeps the store alive until the reload.
SdkResult<ParamReloads> read_param_stores(
    std::string_view user_id, const std::vector<std::shared_ptr<SdkParamStore>>& stores) {
  ParamReloads out;
  for (const auto& store : stores) {
    ParamTable table = KIVO_TRY(params::read_param_file(store->device_sn(), user_id));
    out.emplace_back(store, std::move(table));
  }
  return out;
}

// An import that a crash interrupted after it was committed is finished
// before anyone looks at the users, so they see it whole.
SdkResult<std::vector<UserInfo>> list_users() {
  bundle::recover_interrupted_imports();
  return KIVO_TRY(UserRegistry::load()).users;
}

SdkResult<UserInfo> current_user() {
  bundle::recover_interrupted_imports();
  return UserRegistry::current_user_info();
}

SdkResult<UserInfo> create_user(std::string_view display_name,
                                std::optional<std::string_view> description,
                                std::optional<std::string_view> external_id) {
  // Trimmed before it is compared and stored, so " Ann " clashes with an existing "Ann", and a
  // name of only white space counts as empty.
  std::string name(base::trim_unicode_whitespace(display_name));
  if (name.empty()) return std::unexpected(internal_error::display_name_empty());
  auto external = normalize_optional_text(external_id);

  // Held from the load to the save. Without it two processes could both find a name free and each
  // add it, or one save could overwrite the other's new user.
  auto lock = KIVO_TRY(UserRegistry::acquire_lock());
  UserRegistryFile registry = KIVO_TRY(UserRegistry::load());
  auto taken = [&](auto pred) {
    return std::any_of(registry.users.begin(), registry.users.end(), pred);
  };
  if (taken([&](const UserInfo& u) { return u.display_name == name; })) {
    return std::unexpected(internal_error::display_name_taken(name));
  }
  // The test for a set value matters: two empty optionals compare equal, so without it a user with
  // no external id would clash with any other that has none.
  if (external && taken([&](const UserInfo& u) { return u.external_id == external; })) {
    return std::unexpected(internal_error::external_id_bound(*external));
  }
  std::string id;
  // Draws again until no listed user has the id.
  do {
    id = "u_" + base::uuid_v4_hex();
  } while (taken([&](const UserInfo& u) { return u.user_id == id; }));

  std::string now = now_rfc3339();
  UserInfo info{id, name, normalize_optional_text(description), false, now, now, external};
  fs::path dir = user_dir(id);
  std::error_code ec;
  // The folder is made before the registry names the user, so a failure here returns with the
  // registry unchanged.
  base::create_private_directories(dir, ec);
  if (ec) {
    return std::unexpected(internal_error::user_dir_create(dir, ec.message()));
  }
  registry.users.push_back(info);
  KIVO_TRY(UserRegistry::save(registry));
  return info;
}

// Checks the arguments before taking the lock, then gathers the changes in the loaded copy and
// writes them with one save. An error in any field therefore means that no field is changed on
// disk.
std::expected<UserInfo, UpdateUserError> update_user(std::string_view user_id,
                                                     const UserUpdate& update) {
  // Wraps SDK errors by hand, as this function reports UpdateUserError, which can also hold an
  // argument error.
  auto fail = [](SdkError e) { return std::unexpected(UpdateUserError{std::move(e)}); };
  if (update.external_id && update.clear_external_id) {
    return std::unexpected(UpdateUserError{
        UserArgumentError{"external_id and clear_external_id cannot be used together"}});
  }
  if (update.description && update.clear_description) {
    return std::unexpected(UpdateUserError{
        UserArgumentError{"description and clear_description cannot be used together"}});
  }
  if (user_id.empty()) return fail(internal_error::default_user_unmodifiable());

  // Each optional field: outer none = leave alone, inner none = remove.
  std::optional<std::optional<std::string>> external;
  // emplace(std::nullopt) sets the outer optional and leaves the inner one empty, which means
  // remove. Assigning std::nullopt would empty the outer one and mean leave alone.
  if (update.clear_external_id) external.emplace(std::nullopt);
  if (update.external_id) external.emplace(normalize_optional_text(*update.external_id));
  std::optional<std::optional<std::string>> description;
  if (update.clear_description) description.emplace(std::nullopt);
  if (update.description) description.emplace(normalize_optional_text(*update.description));

  auto lock = UserRegistry::acquire_lock();
  if (!lock) return fail(lock.error());
  auto loaded = UserRegistry::load();
  if (!loaded) return fail(loaded.error());
  UserRegistryFile& registry = *loaded;

  std::optional<std::string> name;
  if (update.display_name) {
    name = std::string(base::trim_unicode_whitespace(*update.display_name));
    if (name->empty()) return fail(internal_error::display_name_empty());
    for (const auto& u : registry.users) {
      // The user's own entry is skipped, so setting the name it already has is not a clash.
      if (u.user_id != user_id && u.display_name == *name) {
        return fail(internal_error::display_name_taken(*name));
      }
    }
  }
  // Only a new value can clash. Leaving the id alone fails the first test, removing it fails the
  // second.
  if (external && *external) {
    for (const auto& u : registry.users) {
      if (u.user_id != user_id && u.external_id == **external) {
        return fail(internal_error::external_id_bound(**external));
      }
    }
  }
  auto it = std::find_if(registry.users.begin(), registry.users.end(),
                         [&](const UserInfo& u) { return u.user_id == user_id; });
  // Comes after the clash checks, so an unknown id together with a taken name reports the name.
  if (it == registry.users.end()) return fail(internal_error::user_not_found(user_id));
  if (name) it->display_name = *name;
  if (external) it->external_id = *external;
  if (description) it->description = *description;
  // Set even when the update names no field.
  it->updated_at = now_rfc3339();
  UserInfo updated = *it;
  if (auto saved = UserRegistry::save(registry); !saved) return fail(saved.error());
  return updated;
}

// Removes the user from the registry and then its folder, and moves the affected stores to the
// default user's parameters. The callback, if there is one, runs after the journal is written,
// after the registry is saved and after the folder step, so a caller can act at each point between
// the stages.
SdkResult<void> delete_user(std::string_view user_id, const ConnectedParamStores& connected,
                            const std::function<void()>& step) {
  auto op = KIVO_TRY(operation_lock());
  UserInfo current = KIVO_TRY(UserRegistry::current_user_info());
  bool is_current = current.user_id == user_id;
  // Stores of this process may still hold the user even when another process
  // made someone else current; left alone they would re-create its directory
  // on their next save.
  std::vector<std::shared_ptr<SdkParamStore>> affected;
  for (auto& store : connected.param_stores()) {
    // If the user is current, all connected stores are affected; otherwise only those that still
    // hold this user.
    if (is_current || store->current_user() == user_id) affected.push_back(std::move(store));
  }
  ParamReloads defaults;
  // Read while nothing has changed yet: if a default file cannot be read, the deletion ends here
  // with the user intact.
  if (!affected.empty()) defaults = KIVO_TRY(read_param_stores("", affected));
  if (user_id.empty()) return std::unexpected(internal_error::default_user_undeletable());

  {
    auto lock = KIVO_TRY(UserRegistry::acquire_lock());
    UserRegistryFile registry = KIVO_TRY(UserRegistry::load());
    // Deletions left over from an earlier run are dealt with first, before the list is searched
    // for this user.
    finish_interrupted_deletes(registry);
    bool listed = std::any_of(registry.users.begin(), registry.users.end(),
                              [&](const UserInfo& u) { return u.user_id == user_id; });
    if (!listed) return std::unexpected(internal_error::user_not_found(user_id));
    // An id from a hand-edited registry (such as "..") must never name the
    // directory that is removed.
    KIVO_TRY(validate_user_id(user_id));
    // The registry lets go of the user before its folder goes, and a journal
    // written first lets a kill anywhere in between be finished later.
    fs::path journal = KIVO_TRY(commit_delete(user_id));
    if (step) step();
    std::erase_if(registry.users, [&](const UserInfo& u) { return u.user_id == user_id; });
    // An empty id makes the default user current; otherwise the registry would go on naming a user
    // it no longer lists.
    if (registry.current_user_id == user_id) registry.current_user_id.clear();
    // The user is still registered when the save fails, so the journal has to go as well. If it
    // stayed, a later run would take the deletion as committed and finish it.
    if (auto saved = UserRegistry::save(registry); !saved) {
      (void)::unlink(journal.c_str());
      return saved;
    }
    if (step) step();
    finish_delete(journal);
    if (step) step();
  }
  // Runs after the block that holds the registry lock, but still under the operation lock. The
  // tables were read earlier, so no file error can come up here once the user is gone.
  if (!defaults.empty()) SdkParamStore::reload_for_user("", std::move(defaults));
  return {};
}

// Keeps the registry lock across both the check and the save. delete_user takes the same lock, so
// it cannot remove the user in between and have this save bring the folder back.
SdkResult<void> save_params_of_user(SdkParamStore& store, std::string_view user_id) {
  auto lock = KIVO_TRY(UserRegistry::acquire_lock());
  auto registry = UserRegistry::load();
  if (!registry) return std::unexpected(internal_error::user_not_available(registry.error()));
  bool listed = std::any_of(registry->users.begin(), registry->users.end(),
                            [&](const UserInfo& u) { return u.user_id == user_id; });
  if (!listed) return std::unexpected(internal_error::user_not_found(user_id));
  return store.save(user_id);
}

SdkResult<UserInfo> switch_user(std::string_view user_id, const ConnectedParamStores& connected) {
  auto op = KIVO_TRY(operation_lock());
  bundle::recover_interrupted_imports();
  // Turns away an unknown user before any parameter file is read. The lookup is repeated below,
  // because the registry lock is not held by this function until then.
  KIVO_TRY(UserRegistry::find_user(user_id));
  ParamReloads tables = KIVO_TRY(read_param_stores(user_id, connected.param_stores()));
  UserInfo found;
  {
    auto lock = KIVO_TRY(UserRegistry::acquire_lock());
    UserRegistryFile registry = KIVO_TRY(UserRegistry::load());
    auto it = std::find_if(registry.users.begin(), registry.users.end(),
                           [&](const UserInfo& u) { return u.user_id == user_id; });
    if (it == registry.users.end()) return std::unexpected(internal_error::user_not_found(user_id));
    found = *it;
    registry.current_user_id = std::string(user_id);
    KIVO_TRY(UserRegistry::save(registry));
  }
  // Reached only after the registry was saved; until then the stores keep the parameters they had,
  // so a failed switch does not leave them on the new user.
  SdkParamStore::reload_for_user(user_id, std::move(tables));
  return found;
}

// Takes the same path as any other switch, so the loaded user list must have an entry with the
// empty id, or the result is a user-not-found error.
SdkResult<UserInfo> switch_to_default_user(const ConnectedParamStores& connected) {
  return switch_user("", connected);
}

SdkResult<std::string> tactile_dir_text(std::string_view user_id, std::string_view device_sn) {
  return KIVO_TRY(tactile_dir(user_id, device_sn)).string();
}

SdkResult<std::string> tactile_run_dir_text(std::string_view user_id,
                                            std::string_view device_sn) {
  return KIVO_TRY(tactile_run_dir(user_id, device_sn)).string();
}

// Gives the paths as text under the fixed keys "dir", "safetensors" and "npz". It builds them only
// and does not check that the files exist.
SdkResult<std::map<std::string, std::string>> tactile_model_paths_map(std::string_view user_id,
                                                                      std::string_view device_sn) {
  TactileModelPaths paths = KIVO_TRY(tactile_model_paths(user_id, device_sn));
  return std::map<std::string, std::string>{{"dir", paths.dir.string()},
                                            {"safetensors", paths.safetensors.string()},
                                            {"npz", paths.npz.string()}};
}

SdkResult<fs::path> write_user_hand_model(std::string_view user_id, Handedness side,
                                          std::string_view content) {
  fs::path target = KIVO_TRY(hand_model_path(user_id, side));
  // The folder has to exist before the write, as the first model of a user may be the first file
  // in it.
  KIVO_TRY(params::ensure_parent_dir(target));
  // The atomic write keeps a reader from seeing half a model, and an existing model for the same
  // hand is replaced.
  auto written = base::write_file_atomic(
      target, content, {.temp_name = {}, .replace_existing = true, .private_file = true});
  if (!written) return std::unexpected(internal_error::hand_model_write(target, written.error()));
  return target;
}

}  // namespace user
}  // namespace kivo::sdk
