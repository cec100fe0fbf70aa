#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/payload/param_value.hpp"
#include "sdk/error/sdk_error.hpp"
#include "sdk/params/rules.hpp"

namespace kivo::sdk {

using core::payload::ParamArray;
using core::payload::ParamTable;
using core::payload::ParamValue;

/// What a device's family derives from its store's parameters and its user's
/// files and keeps with the store. The store drops it when its user changes
/// or a parameter it depends on is set; the family drops it when it knows of
/// another change.
class FamilyState {
 public:
  virtual ~FamilyState() = default;
  /// Drops what was derived; any thread.
  virtual void invalidate() = 0;
  /// Whether it is derived from the parameter at `path`.
  virtual bool depends_on(std::string_view path) const = 0;
};

/// Host-side parameters of one connected device: a persisted table that
/// belongs to one SDK user and is saved to that user's parameter file, a
/// runtime table consulted first and never saved, and the state the
/// device's family derives from them. Shared by reference; every member may
/// be called from any thread.
///
/// Lock order wherever more than one is held: persisted table, current user,
/// runtime table. The family state's lock is never taken while another is
/// held.
class SdkParamStore;

/// Tables read for another user, each beside the store it is for; what
/// `SdkParamStore::reload_for_user` installs.
using ParamReloads = std::vector<std::pair<std::shared_ptr<SdkParamStore>, ParamTable>>;

/// One device's parameter table for one user, saved to the user's
/// parameter file. Shared by the device's handles and the hub; thread-safe.
class SdkParamStore {
 public:
  /// A store for `user_id` (empty: the default user; none: unknown, which
  /// makes every save fail) holding `table` after normalisation; dirty when
  /// normalisation changed it.
  SdkParamStore(std::string device_sn, std::uint8_t device_kind, std::optional<std::string> user_id,
                ParamTable table);

  /// Reads the user's parameter file for the device and builds the store.
  [[nodiscard]] static SdkResult<std::shared_ptr<SdkParamStore>> load(std::string device_sn,
                                                                      std::uint8_t device_kind,
                                                                      std::string user_id);

  const std::string& device_sn() const { return device_sn_; }
  std::uint8_t device_kind() const { return device_kind_; }

  /// The value at `path`: the runtime table's if it has one, else the
  /// persisted table's. A copy; no lock is held after the lookup.
  std::optional<ParamValue> get(std::string_view path) const;

  /// `get`, for a reader that uses the value: a value the kind's rules
  /// would refuse to `set` (of another type, or a number not finite, as a
  /// file written before those rules may hold) is none, as if unset, so the
  /// reader's default applies; a warning names the parameter file and the
  /// key, once until the key is set again or the tables are reloaded.
  std::optional<ParamValue> get_checked(std::string_view path) const;

  /// Stores `value` at `path`: runtime-only paths in the runtime table,
  /// everything else in the persisted table (marking it dirty). A path the
  /// kind's rules list takes only what they admit (`params::admit_value`):
  /// a value of its type with finite numbers, as its family's own rule
  /// keeps it; anything else is `InvalidConfig` and changes nothing.
  [[nodiscard]] SdkResult<void> set(std::string_view path, ParamValue value);

  /// Removes `path` from the persisted and the runtime table (missing nodes
  /// are no error); true when something was removed, which marks the store
  /// changed.
  bool remove(std::string_view path);

  /// The current user id, or Internal when it is unknown.
  [[nodiscard]] SdkResult<std::string> current_user_id() const;
  /// The current user id, none when unknown.
  std::optional<std::string> current_user() const;

  /// For a path some kind's rules keep to named users (whatever this store's
  /// kind): succeeds for a named current user, fails for the default one
  /// (Unsupported, with the rule's reason) or an unknown one. Any other path
  /// passes.
  [[nodiscard]] SdkResult<void> check_user_may_set(std::string_view path) const;
  /// A kind with parameter rules accepts only their known parameters; other
  /// kinds accept any path.
  [[nodiscard]] static SdkResult<void> check_param_defined(std::uint8_t device_kind,
                                                           std::string_view path);
  /// Succeeds when the current user is `expected_user_id`.
  [[nodiscard]] SdkResult<void> check_user_unchanged(std::string_view expected_user_id) const;

  /// Writes the persisted table to the expected user's file when dirty.
  [[nodiscard]] SdkResult<void> save(std::string_view expected_user_id);

  /// The parameter file a save would leave for `user_id`: its path, and its
  /// text, or none when the table is empty (a save deletes the file then).
  /// Normalises the persisted table and adds its `meta` as a save does, but
  /// writes nothing; for a change of several files that is put in place
  /// together.
  [[nodiscard]] SdkResult<std::pair<std::filesystem::path, std::optional<std::string>>>
  file_content(std::string_view user_id);

  /// Puts `value` at `path` of the persisted table when the current user is
  /// `user_id`, for a value just written to that user's file by someone
  /// else: nothing else changes, the dirty flag included. Returns whether it
  /// was taken up.
  bool adopt_saved_value(std::string_view user_id, std::string_view path, ParamValue value);

  /// Installs tables read for another user: for each (store, table) the
  /// persisted table is replaced, the current user set, the runtime table
  /// emptied and the family state invalidated. Unsaved changes are lost.
  static void reload_for_user(std::string_view user_id, ParamReloads tables);

  bool dirty() const { return dirty_.load(); }

  /// The family's state kept with this store, made by `make` at the first
  /// call; until then nothing was derived, so nothing is invalidated.
  std::shared_ptr<FamilyState> family_state(std::shared_ptr<FamilyState> (*make)()) const;
  /// Invalidates the family state, if there is one.
  void invalidate_family_state() const;

 private:
  [[nodiscard]] SdkResult<void> write_param_file(std::string_view user_id);
  /// `Unsupported` with the rule's reason while the current user is the
  /// default one; nothing without a rule.
  [[nodiscard]] SdkResult<void> refuse_default_user(const params::NamedUserParam* rule) const;
  /// Warns again of a refused value at `path` (every path when empty).
  void forget_refused(std::string_view path) const;
  std::shared_ptr<FamilyState> state() const;
  /// `file_content` with the persisted table's write lock held.
  [[nodiscard]] SdkResult<std::pair<std::filesystem::path, std::optional<std::string>>> render_file(
      std::string_view user_id);

  const std::string device_sn_;
  const std::uint8_t device_kind_;
  mutable std::shared_mutex current_user_mutex_;
  std::optional<std::string> current_user_;
  mutable std::shared_mutex persisted_mutex_;
  ParamTable persisted_;
  mutable std::shared_mutex runtime_mutex_;
  ParamTable runtime_;
  mutable std::mutex state_mutex_;
  mutable std::shared_ptr<FamilyState> state_;
  std::atomic<bool> dirty_{false};
  /// The keys whose refused value `get_checked` has warned of.
  mutable std::mutex refused_mutex_;
  mutable std::vector<std::string> refused_;
};

}  // namespace kivo::sdk
