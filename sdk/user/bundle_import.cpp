#include "sdk/user/bundle_import.hpp"

#include <algorithm>
#include <cerrno>

#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/atomic_file.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "core/frame/device_kind.hpp"
#include "sdk/error/internal_errors.hpp"
#include "sdk/params/param_file.hpp"
#include "sdk/params/param_store.hpp"
#include "sdk/user/bundle_checks.hpp"
#include "sdk/user/bundle_io.hpp"
#include "sdk/user/import_journal.hpp"
#include "sdk/user/paths.hpp"
#include "sdk/user/registry.hpp"

namespace kivo::sdk::bundle {

namespace {

constexpr std::string_view kSensitivityPath = "algorithms.tactile_binary.sensitivity";

namespace ie = internal_error;

ComponentReport row(std::optional<std::string> sn, std::string name, ComponentState state,
                    std::optional<ComponentReason> reason, std::optional<std::string> path) {
  return ComponentReport{std::move(sn), std::move(name), state, reason, std::move(path)};
}

void remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

/// Rows of the legacy IK profiles a version 2 bundle carries: shown as
/// skipped, never imported.
void legacy_ik_rows(const DeviceManifest& d, std::vector<ComponentReport>& rows) {
  if (!d.ik) return;
  for (const auto& [profile, meta] : d.ik->profiles) {
    if (!is_present(meta.state)) continue;
    rows.push_back(row(d.device_sn, fmt::format("hand_model.legacy.{}", profile),
                       ComponentState::Skipped, ComponentReason::LegacyIkIgnored, meta.filename));
  }
}

ComponentReport params_row(const DeviceManifest& d) {
  if (d.tactile.params.sensitivity || is_present(d.tactile.model.state)) {
    return row(d.device_sn, "tactile.params", ComponentState::Present, std::nullopt, std::nullopt);
  }
  return row(d.device_sn, "tactile.params", ComponentState::Missing, ComponentReason::ParamMissing,
             std::nullopt);
}

/// What an import has filled so far: the journal's moves, with their
/// sources held until the moves are made, and what to tell the running SDK
/// afterwards. Until it is committed, dropping it removes what it filled.
class Prepared {
 public:
  Prepared() = default;
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
  ~Prepared() {
    if (committed_) return;
    leases_.clear();
    for (const JournalMove& m : journal.moves) remove_tree(m.from);
  }

  void add(JournalMove move, base::FileLease lease) {
    journal.moves.push_back(std::move(move));
    leases_.push_back(std::move(lease));
  }
  /// From now on the moves happen, whoever makes them.
  void commit() { committed_ = true; }

  ImportJournal journal;
  std::vector<Handedness> hand_models;
  std::vector<std::pair<std::string, double>> sensitivities;

 private:
  std::vector<base::FileLease> leases_;
  bool committed_ = false;
};

/// The bundle's owner before anything is written: the default user, or the
/// id and trimmed name to register once the data is in place. A new owner's
/// directory is made now, unregistered, to fill its data in.
SdkResult<std::optional<PendingOwner>> prepare_owner(const OwnerMeta& owner) {
  if (owner.sdk_user_id.empty()) return std::nullopt;
  std::string name(base::trim_unicode_whitespace(owner.display_name));
  if (name.empty()) return std::unexpected(ie::bundle_owner_name_empty());
  {
    // The registry must be usable before anything is written.
    auto lock = KIVO_TRY(UserRegistry::acquire_lock());
    (void)KIVO_TRY(UserRegistry::load());
  }
  fs::path dir = user::user_dir(owner.sdk_user_id);
  std::error_code ec;
  base::create_private_directories(dir, ec);
  if (ec) return std::unexpected(ie::user_dir_create(dir, ec.message()));
  return PendingOwner{owner.sdk_user_id, std::move(name), user::now_rfc3339()};
}

/// A filled sibling directory "partial" of `destination`, held; `fill`
/// copies into it and names its own failure.
template <class Fill>
SdkResult<void> stage_dir(const fs::path& destination, Prepared& prepared, Fill fill) {
  fs::path partial;
  KIVO_TRY(io::create_dirs(destination.parent_path()));
  // Another process's clean-up may take it before it is held: then a new one.
  auto lease = base::create_leased_fresh(
      partial, [&] { return sibling_temp_path(destination, "partial"); },
      base::LeasedKind::Directory);
  if (!lease) {
    return std::unexpected(ie::create_failed(partial.string(), base::errno_text(lease.error())));
  }
  if (auto filled = fill(partial); !filled) {
    remove_tree(partial);
    return filled;
  }
  base::sync_directory(partial);
  prepared.add({partial, destination, sibling_temp_path(destination, "old")}, std::move(*lease));
  return {};
}

SdkResult<void> prepare_hand_models(const BundleManifest& m, std::string_view owner_id,
                                    const fs::path& staging, Prepared& prepared,
                                    std::vector<ComponentReport>& rows) {
  if (m.manifest_version <= 2) {
    for (const DeviceManifest& d : m.devices) legacy_ik_rows(d, rows);
    return {};
  }
  if (!m.user) return {};
  for (const HandModelSide& s : hand_model_sides(*m.user)) {
    if (!is_present(s.meta.state)) continue;
    std::string component = hand_model_component_name(s.side);
    if (owner_id.empty()) {
      rows.push_back(row(std::nullopt, component, ComponentState::Skipped,
                         ComponentReason::DefaultUserIkDisabled, std::nullopt));
      continue;
    }
    if (!s.meta.path) {
      return std::unexpected(ie::present_without_path(component));
    }
    fs::path staged = staging / KIVO_TRY(check_hand_model_entry(s.side, *s.meta.path));
    auto bytes = io::read_file(staged);
    if (!bytes) {
      return std::unexpected(ie::read_failed(staged.string(), bytes.error().message()));
    }
    std::string_view content(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    fs::path target = KIVO_TRY(user::hand_model_path(owner_id, s.side));
    KIVO_TRY(params::ensure_parent_dir(target));
    auto file = base::stage_file(target, content, true);
    if (!file) return std::unexpected(ie::hand_model_write(target, file.error()));
    prepared.add({file->temp, target, std::nullopt}, std::move(file->lease));
    prepared.hand_models.push_back(s.side);
    rows.push_back(
        row(std::nullopt, component, ComponentState::Present, std::nullopt, target.string()));
  }
  return {};
}

SdkResult<void> prepare_model(const DeviceManifest& d, std::string_view owner_id,
                              const fs::path& staging, Prepared& prepared,
                              std::vector<ComponentReport>& rows) {
  user::TactileModelPaths paths = KIVO_TRY(user::tactile_model_paths(owner_id, d.device_sn));
  fs::path staged = staging / "devices" / d.device_sn / "tactile";
  KIVO_TRY(stage_dir(paths.dir, prepared, [&](const fs::path& partial) -> SdkResult<void> {
    for (const char* file : {"contact.npz", "contact.safetensors"}) {
      if (auto copied = io::copy_file_synced(staged / file, partial / file); !copied) {
        return std::unexpected(ie::tactile_model_stage((staged / file).string(), partial.string(),
                                                       copied.error().message()));
      }
    }
    return {};
  }));
  rows.push_back(
      row(d.device_sn, "tactile.model", ComponentState::Present, std::nullopt, paths.dir.string()));
  return {};
}

SdkResult<void> prepare_run(const DeviceManifest& d, const RunMeta& run, const fs::path& run_dir,
                            const fs::path& staging, Prepared& prepared,
                            std::vector<ComponentReport>& rows) {
  KIVO_TRY(user::validate_path_segment(run.name));
  std::vector<RunBag> bags = KIVO_TRY(collect_run_bags(d, staging, run.name));
  fs::path destination = run_dir / run.name;
  KIVO_TRY(stage_dir(destination, prepared, [&](const fs::path& partial) -> SdkResult<void> {
    for (const RunBag& bag : bags) {
      if (auto copied = io::copy_file_synced(bag.source, partial / bag.file_name); !copied) {
        return std::unexpected(
            ie::run_bag_copy(bag.source.string(), partial.string(), copied.error().message()));
      }
    }
    return {};
  }));
  rows.push_back(
      row(d.device_sn, "tactile.run", ComponentState::Present, std::nullopt, destination.string()));
  return {};
}

/// The owner's parameter file of the device with the sensitivity set and
/// its other parameters kept, filled beside the file.
SdkResult<void> prepare_sensitivity(const DeviceManifest& d, double value,
                                    std::string_view owner_id, Prepared& prepared) {
  auto store = KIVO_TRY(SdkParamStore::load(d.device_sn, kind_code(core::frame::DeviceKind::Glove),
                                            std::string(owner_id)));
  KIVO_TRY(store->set(kSensitivityPath, ParamValue(value)));
  auto [path, text] = KIVO_TRY(store->file_content(owner_id));
  KIVO_TRY(params::ensure_parent_dir(path));
  auto file = base::stage_file(path, text.value_or(std::string()), true);
  if (!file) return std::unexpected(ie::atomic_write("param file", path, file.error()));
  prepared.add({file->temp, path, std::nullopt}, std::move(file->lease));
  prepared.sensitivities.emplace_back(d.device_sn, value);
  return {};
}

/// Tells the running SDK what the import changed: the hub of each hand
/// model, and every connected store of the owner and a bundle device of its
/// sensitivity, so that their own next save keeps it.
void notify(const Prepared& prepared, const UserInfo& owner, const ImportListeners& listeners) {
  if (listeners.hand_model_written) {
    for (Handedness side : prepared.hand_models) listeners.hand_model_written(owner.user_id, side);
  }
  if (listeners.stores == nullptr) return;
  for (const auto& [sn, value] : prepared.sensitivities) {
    for (const auto& connected : listeners.stores->param_stores()) {
      if (connected->device_sn() != sn) continue;
      (void)connected->adopt_saved_value(owner.user_id, kSensitivityPath, ParamValue(value));
    }
  }
}

void missing_rows(const BundleManifest& m, std::vector<ComponentReport>& rows) {
  if (m.user) {
    for (const HandModelSide& s : hand_model_sides(*m.user)) {
      if (s.meta.state != ComponentState::Missing) continue;
      rows.push_back(row(std::nullopt, hand_model_component_name(s.side), ComponentState::Missing,
                         s.meta.reason, std::nullopt));
    }
  }
  for (const DeviceManifest& d : m.devices) {
    const ModelMeta& model = d.tactile.model;
    if (model.state == ComponentState::Missing) {
      rows.push_back(
          row(d.device_sn, "tactile.model", ComponentState::Missing, model.reason, std::nullopt));
    }
    for (const RunMeta& run : d.tactile.runs) {
      if (run.state != ComponentState::Missing) continue;
      rows.push_back(
          row(d.device_sn, "tactile.run", ComponentState::Missing, run.reason, std::nullopt));
    }
    if (d.tactile.runs.empty()) {
      rows.push_back(
          row(d.device_sn, "tactile.run", ComponentState::Missing, std::nullopt, std::nullopt));
    }
  }
}

SdkResult<BundleImportSummary> import_staged(const fs::path& zip_path, const fs::path& staging,
                                             const ImportListeners& listeners,
                                             const BundleLimits& limits) {
  BundleManifest m = KIVO_TRY(extract_and_validate(zip_path, staging, limits));
  KIVO_TRY(verify_staged_components(m, staging));
  KIVO_TRY(user::validate_user_id(m.owner.sdk_user_id));

  // Everything is filled beside its destination first; nothing the user
  // sees changes until the journal commits it all.
  Prepared prepared;
  prepared.journal.owner = KIVO_TRY(prepare_owner(m.owner));
  const std::string& owner_id = m.owner.sdk_user_id;
  std::vector<ComponentReport> rows;
  KIVO_TRY(prepare_hand_models(m, owner_id, staging, prepared, rows));
  for (const DeviceManifest& d : m.devices) {
    KIVO_TRY(user::validate_path_segment(d.device_sn));
    if (is_present(d.tactile.model.state)) {
      KIVO_TRY(prepare_model(d, owner_id, staging, prepared, rows));
    }
    rows.push_back(params_row(d));
    fs::path run_dir = KIVO_TRY(user::tactile_run_dir(owner_id, d.device_sn));
    KIVO_TRY(io::create_dirs(run_dir));
    for (const RunMeta& run : d.tactile.runs) {
      if (is_present(run.state)) {
        KIVO_TRY(prepare_run(d, run, run_dir, staging, prepared, rows));
      }
    }
    if (d.tactile.params.sensitivity) {
      KIVO_TRY(prepare_sensitivity(d, *d.tactile.params.sensitivity, owner_id, prepared));
    }
  }
  missing_rows(m, rows);

  if (listeners.step) listeners.step();
  fs::path journal_path;
  base::FileLease journal = KIVO_TRY(commit_journal(prepared.journal, journal_path));
  prepared.commit();
  if (listeners.step) listeners.step();
  // A failure from here on leaves the journal for the next recovery to finish.
  UserInfo owner = KIVO_TRY(apply_journal(prepared.journal, listeners.step));
  (void)::unlink(journal_path.c_str());
  base::sync_directory(journal_path.parent_path());
  journal.release();
  notify(prepared, owner, listeners);

  BundleImportSummary summary{
      owner.user_id, owner.display_name, {}, user::now_rfc3339(), std::move(rows)};
  for (const DeviceManifest& d : m.devices) summary.device_sns.push_back(d.device_sn);
  return summary;
}

}  // namespace

fs::path sibling_temp_path(const fs::path& destination, std::string_view tag) {
  std::string name = destination.filename().string();
  if (name.empty()) name = "dir";
  return destination.parent_path() / fmt::format(".{}.{}.{}", name, tag, base::uuid_v4_hex());
}

SdkResult<BundlePreview> preview_user_data(const fs::path& zip_path, const BundleLimits& limits) {
  StagingDir staging = KIVO_TRY(temp_extract_dir());
  BundleManifest m = KIVO_TRY(extract_and_validate(zip_path, staging.path(), limits));
  KIVO_TRY(verify_staged_components(m, staging.path()));

  std::vector<ComponentReport> rows;
  if (m.manifest_version >= 3 && m.user) {
    for (const HandModelSide& s : hand_model_sides(*m.user)) {
      rows.push_back(row(std::nullopt, hand_model_component_name(s.side), s.meta.state,
                         s.meta.reason, s.meta.path));
    }
  }
  for (const DeviceManifest& d : m.devices) {
    if (m.manifest_version <= 2) legacy_ik_rows(d, rows);
    rows.push_back(row(d.device_sn, "tactile.model", d.tactile.model.state, d.tactile.model.reason,
                       std::nullopt));
    rows.push_back(params_row(d));
    for (const RunMeta& run : d.tactile.runs) {
      rows.push_back(row(d.device_sn, "tactile.run", run.state, run.reason, run.name));
    }
    if (d.tactile.runs.empty()) {
      rows.push_back(
          row(d.device_sn, "tactile.run", ComponentState::Missing, std::nullopt, std::nullopt));
    }
  }
  BundlePreview preview{
      m.owner.sdk_user_id, m.owner.display_name, {}, m.created_at, std::move(rows)};
  for (const DeviceManifest& d : m.devices) preview.device_sns.push_back(d.device_sn);
  return preview;
}

SdkResult<BundleImportSummary> import_user_data(const fs::path& zip_path,
                                                const ImportListeners& listeners,
                                                const BundleLimits& limits) {
  auto op = KIVO_TRY(user::operation_lock());
  recover_interrupted_imports();
  // Removed before the lock is released, whatever happens.
  StagingDir staging = KIVO_TRY(temp_extract_dir());
  return import_staged(zip_path, staging.path(), listeners, limits);
}

}  // namespace kivo::sdk::bundle
