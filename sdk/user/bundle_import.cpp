#include "sdk/user/bundle_import.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "sdk/error/internal_errors.hpp"
#include "sdk/params/normalize.hpp"
#include "sdk/params/param_store.hpp"
#include "sdk/user/bundle_checks.hpp"
#include "sdk/user/bundle_io.hpp"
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

bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

SdkResult<void> create_dirs(const fs::path& dir) {
  std::error_code ec;
  base::create_private_directories(dir, ec);
  if (ec) {
    return std::unexpected(ie::create_failed(dir.string(), ec.message()));
  }
  return {};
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
    return row(d.device_sn, "tactile.params", ComponentState::Present, std::nullopt,
               std::nullopt);
  }
  return row(d.device_sn, "tactile.params", ComponentState::Missing,
             ComponentReason::ParamMissing, std::nullopt);
}

/// The bundle's owner as a registered user: found, or added under a free
/// display name. The current user does not change.
SdkResult<UserInfo> resolve_owner(const OwnerMeta& owner) {
  if (owner.sdk_user_id.empty()) return UserInfo::default_user();
  std::string name(base::trim_unicode_whitespace(owner.display_name));
  if (name.empty()) return std::unexpected(ie::bundle_owner_name_empty());

  auto lock = KIVO_TRY(UserRegistry::acquire_lock());
  UserRegistryFile registry = KIVO_TRY(UserRegistry::load());
  auto it = std::find_if(registry.users.begin(), registry.users.end(),
                         [&](const UserInfo& u) { return u.user_id == owner.sdk_user_id; });
  UserInfo info;
  if (it != registry.users.end()) {
    info = *it;
  } else {
    auto taken = [&](const std::string& candidate) {
      return std::any_of(registry.users.begin(), registry.users.end(),
                         [&](const UserInfo& u) { return u.display_name == candidate; });
    };
    std::string chosen = name;
    if (taken(chosen)) {
      const std::string& id = owner.sdk_user_id;
      std::string suffix = id.size() <= 8 ? id : id.substr(id.size() - 8);
      chosen = fmt::format("{} ({})", name, suffix);
      // Among users + 1 candidates one is always free.
      for (std::size_t n = 2; taken(chosen) && n <= registry.users.size() + 1; ++n) {
        chosen = fmt::format("{} ({}-{})", name, suffix, n);
      }
    }
    std::string now = user::now_rfc3339();
    info = UserInfo{owner.sdk_user_id, chosen, std::nullopt, false, now, now, std::nullopt};
    fs::path dir = user::user_dir(info.user_id);
    std::error_code ec;
    base::create_private_directories(dir, ec);
    if (ec) {
      return std::unexpected(ie::user_dir_create(dir, ec.message()));
    }
    registry.users.push_back(info);
  }
  KIVO_TRY(UserRegistry::save(registry));
  return info;
}

SdkResult<void> import_hand_models(const BundleManifest& m, const UserInfo& owner,
                                   const fs::path& staging, const ImportListeners& listeners,
                                   std::vector<ComponentReport>& rows) {
  if (m.manifest_version <= 2) {
    for (const DeviceManifest& d : m.devices) legacy_ik_rows(d, rows);
    return {};
  }
  if (!m.user) return {};
  bool default_owner = owner.is_default || owner.user_id.empty();
  for (const HandModelSide& s : hand_model_sides(*m.user)) {
    if (!is_present(s.meta.state)) continue;
    std::string component = hand_model_component_name(s.side);
    if (default_owner) {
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
      return std::unexpected(ie::read_failed(staged.string(), bytes.error()));
    }
    std::string_view content(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    fs::path written = KIVO_TRY(user::write_user_hand_model(owner.user_id, s.side, content));
    if (listeners.hand_model_written) listeners.hand_model_written(owner.user_id, s.side);
    rows.push_back(
        row(std::nullopt, component, ComponentState::Present, std::nullopt, written.string()));
  }
  return {};
}

SdkResult<void> import_model(const DeviceManifest& d, const UserInfo& owner,
                             const fs::path& staging, std::vector<ComponentReport>& rows) {
  user::TactileModelPaths paths = KIVO_TRY(user::tactile_model_paths(owner.user_id, d.device_sn));
  fs::path partial = sibling_temp_path(paths.dir, "partial");
  KIVO_TRY(create_dirs(partial));
  fs::path staged = staging / "devices" / d.device_sn / "tactile";
  for (const char* file : {"contact.npz", "contact.safetensors"}) {
    if (auto copied = io::copy_file_synced(staged / file, partial / file); !copied) {
      remove_tree(partial);
      return std::unexpected(
          ie::tactile_model_stage((staged / file).string(), partial.string(), copied.error()));
    }
  }
  base::sync_directory(partial);
  KIVO_TRY(publish_dir(partial, paths.dir));
  rows.push_back(
      row(d.device_sn, "tactile.model", ComponentState::Present, std::nullopt, paths.dir.string()));
  return {};
}

SdkResult<void> import_run(const DeviceManifest& d, const RunMeta& run, const fs::path& run_dir,
                           const fs::path& staging, std::vector<ComponentReport>& rows) {
  KIVO_TRY(user::validate_path_segment(run.name));
  std::vector<RunBag> bags = KIVO_TRY(collect_run_bags(d, staging, run.name));
  fs::path destination = run_dir / run.name;
  fs::path partial = sibling_temp_path(destination, "partial");
  KIVO_TRY(create_dirs(partial));
  for (const RunBag& bag : bags) {
    if (auto copied = io::copy_file_synced(bag.source, partial / bag.file_name); !copied) {
      remove_tree(partial);
      return std::unexpected(
          ie::run_bag_copy(bag.source.string(), partial.string(), copied.error()));
    }
  }
  base::sync_directory(partial);
  KIVO_TRY(publish_dir(partial, destination));
  rows.push_back(row(d.device_sn, "tactile.run", ComponentState::Present, std::nullopt,
                     destination.string()));
  return {};
}

/// Writes the sensitivity into the owner's parameter file of the device,
/// keeping its other parameters, and into the persisted table of every
/// connected store of that owner and device, so their next save keeps it.
SdkResult<void> import_sensitivity(const DeviceManifest& d, double value, const UserInfo& owner,
                                   const ImportListeners& listeners) {
  auto store = KIVO_TRY(SdkParamStore::load(d.device_sn, params::kDataGlove, owner.user_id));
  KIVO_TRY(store->set(kSensitivityPath, TomlValue(value)));
  KIVO_TRY(store->save(owner.user_id));
  if (listeners.stores == nullptr) return {};
  for (const auto& connected : listeners.stores->param_stores()) {
    if (connected->device_sn() != d.device_sn) continue;
    (void)connected->adopt_saved_value(owner.user_id, kSensitivityPath, TomlValue(value));
  }
  return {};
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
  UserInfo owner = KIVO_TRY(resolve_owner(m.owner));

  std::vector<ComponentReport> rows;
  KIVO_TRY(import_hand_models(m, owner, staging, listeners, rows));
  for (const DeviceManifest& d : m.devices) {
    KIVO_TRY(user::validate_path_segment(d.device_sn));
    if (is_present(d.tactile.model.state)) KIVO_TRY(import_model(d, owner, staging, rows));
    rows.push_back(params_row(d));
    fs::path run_dir = KIVO_TRY(user::tactile_run_dir(owner.user_id, d.device_sn));
    KIVO_TRY(create_dirs(run_dir));
    for (const RunMeta& run : d.tactile.runs) {
      if (is_present(run.state)) KIVO_TRY(import_run(d, run, run_dir, staging, rows));
    }
    if (d.tactile.params.sensitivity) {
      KIVO_TRY(import_sensitivity(d, *d.tactile.params.sensitivity, owner, listeners));
    }
  }
  missing_rows(m, rows);

  BundleImportSummary summary{owner.user_id, owner.display_name, {}, user::now_rfc3339(),
                              std::move(rows)};
  for (const DeviceManifest& d : m.devices) summary.device_sns.push_back(d.device_sn);
  return summary;
}

}  // namespace

fs::path sibling_temp_path(const fs::path& destination, std::string_view tag) {
  std::string name = destination.filename().string();
  if (name.empty()) name = "dir";
  return destination.parent_path() / fmt::format(".{}.{}.{}", name, tag, base::uuid_v4_hex());
}

SdkResult<void> publish_dir(const fs::path& staged, const fs::path& destination) {
  fs::path parent = destination.parent_path();
  KIVO_TRY(create_dirs(parent));
  if (!path_exists(destination)) {
    if (::rename(staged.c_str(), destination.c_str()) != 0) {
      return std::unexpected(
          ie::dir_publish(staged.string(), destination.string(), base::errno_text(errno)));
    }
    base::sync_directory(parent);
    return {};
  }
  fs::path old = sibling_temp_path(destination, "old");
  if (::rename(destination.c_str(), old.c_str()) != 0) {
    return std::unexpected(ie::dir_move_aside(destination.string(), base::errno_text(errno)));
  }
  if (::rename(staged.c_str(), destination.c_str()) != 0) {
    std::string error = base::errno_text(errno);
    bool restored = ::rename(old.c_str(), destination.c_str()) == 0;
    std::string restore_error = restored ? std::string() : base::errno_text(errno);
    remove_tree(staged);
    if (restored) {
      return std::unexpected(ie::dir_publish(staged.string(), destination.string(), error));
    }
    return std::unexpected(
        ie::dir_restore(staged.string(), destination.string(), error, old.string(), restore_error));
  }
  // The new directory's name is on disk before the old copy goes.
  base::sync_directory(parent);
  remove_tree(old);
  return {};
}

SdkResult<BundlePreview> preview_user_data(const fs::path& zip_path, const BundleLimits& limits) {
  StagingDir staging(KIVO_TRY(temp_extract_dir()));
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
  BundlePreview preview{m.owner.sdk_user_id, m.owner.display_name, {}, m.created_at,
                        std::move(rows)};
  for (const DeviceManifest& d : m.devices) preview.device_sns.push_back(d.device_sn);
  return preview;
}

SdkResult<BundleImportSummary> import_user_data(const fs::path& zip_path,
                                                const ImportListeners& listeners,
                                                const BundleLimits& limits) {
  auto op = KIVO_TRY(user::operation_lock());
  // Removed before the lock is released, whatever happens.
  StagingDir staging(KIVO_TRY(temp_extract_dir()));
  return import_staged(zip_path, staging.path(), listeners, limits);
}

}  // namespace kivo::sdk::bundle
