#include "sdk/params/param_store.hpp"

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <fmt/core.h>
#include <unistd.h>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"
#include "sdk/error/internal_errors.hpp"
#include "sdk/params/normalize.hpp"
#include "sdk/params/param_file.hpp"
#include "sdk/params/toml_path.hpp"
#include "sdk/params/toml_writer.hpp"

namespace kivo::sdk {

namespace {

constexpr std::string_view kTarget = "kivo_sdk::params";

/// The rule of `device_kind`'s own that keeps `path` to named users, or none.
const params::NamedUserParam* named_user_rule(std::uint8_t device_kind, std::string_view path) {
  const params::ParamRules* rules = params::rules_for_kind(device_kind);
  if (rules == nullptr) return nullptr;
  for (const auto& param : rules->named_user_only) {
    if (param.path == path) return &param;
  }
  return nullptr;
}

}  // namespace

SdkParamStore::SdkParamStore(std::string device_sn, std::uint8_t device_kind,
                             std::optional<std::string> user_id, ParamTable table)
    : device_sn_(std::move(device_sn)),
      device_kind_(device_kind),
      current_user_(std::move(user_id)),
      persisted_(std::move(table)) {
  dirty_.store(params::normalize_param_table(device_kind_, persisted_));
}

SdkResult<std::shared_ptr<SdkParamStore>> SdkParamStore::load(std::string device_sn,
                                                              std::uint8_t device_kind,
                                                              std::string user_id) {
  ParamTable table = KIVO_TRY(params::read_param_file(device_sn, user_id));
  return std::make_shared<SdkParamStore>(std::move(device_sn), device_kind, std::move(user_id),
                                         std::move(table));
}

std::optional<ParamValue> SdkParamStore::get(std::string_view path) const {
  std::shared_lock persisted(persisted_mutex_);
  std::shared_lock runtime(runtime_mutex_);
  if (const ParamValue* node = toml_path::find_by_path(runtime_, path)) return *node;
  if (const ParamValue* node = toml_path::find_by_path(persisted_, path)) return *node;
  return std::nullopt;
}

std::optional<ParamValue> SdkParamStore::get_checked(std::string_view path) const {
  auto value = get(path);
  if (!value) return value;
  const params::KnownParam* param = params::known_param(device_kind_, path);
  if (param == nullptr) return value;
  auto checked = params::check_value(*param, *value);
  if (checked) return value;
  {
    std::lock_guard lock(refused_mutex_);
    if (std::ranges::find(refused_, path) != refused_.end()) return std::nullopt;
    refused_.emplace_back(path);
  }
  std::string file = "the parameter file";
  if (const auto user = current_user()) {
    if (auto named = params::param_file_path(*user, device_sn_)) file = named->string();
  }
  KIVO_WARN(kTarget, "Ignoring {} in {}: {}; its default applies", path, file,
            checked.error().message);
  return std::nullopt;
}

SdkResult<void> SdkParamStore::refuse_default_user(const params::NamedUserParam* rule) const {
  if (rule == nullptr) return {};
  std::shared_lock user(current_user_mutex_);
  if (current_user_ && current_user_->empty()) {
    return std::unexpected(SdkError::Unsupported{std::string(rule->reason)});
  }
  return {};
}

void SdkParamStore::forget_refused(std::string_view path) const {
  std::lock_guard lock(refused_mutex_);
  if (path.empty()) {
    refused_.clear();
  } else {
    std::erase(refused_, path);
  }
}

SdkResult<void> SdkParamStore::set(std::string_view path, ParamValue value) {
  KIVO_TRY(check_param_defined(device_kind_, path));
  const params::NamedUserParam* named_user_only = named_user_rule(device_kind_, path);
  // The default user is refused before the value is judged, and again with
  // the table locked against a user switch; the value's own rule may look
  // at files, so it runs with no lock held.
  KIVO_TRY(refuse_default_user(named_user_only));
  value = KIVO_TRY(params::admit_value(device_kind_, path, std::move(value)));
  forget_refused(path);
  {
    std::unique_lock persisted(persisted_mutex_);
    KIVO_TRY(refuse_default_user(named_user_only));
    if (params::is_runtime_only_param(device_kind_, path)) {
      (void)toml_path::remove_by_path(persisted_, path);
      std::unique_lock runtime(runtime_mutex_);
      auto done = toml_path::set_by_path(runtime_, path, std::move(value));
      if (!done) return std::unexpected(SdkError::internal(done.error().message()));
      return {};
    }
    auto done = toml_path::set_by_path(persisted_, path, std::move(value));
    if (!done) return std::unexpected(SdkError::internal(done.error().message()));
    // Marked while still locked, so a save that follows cannot miss the change.
    dirty_.store(true);
  }
  if (auto derived = state(); derived && derived->depends_on(path)) derived->invalidate();
  return {};
}

bool SdkParamStore::remove(std::string_view path) {
  bool removed = false;
  {
    std::unique_lock persisted(persisted_mutex_);
    if (toml_path::remove_by_path(persisted_, path)) {
      removed = true;
      dirty_.store(true);
    }
  }
  {
    std::unique_lock runtime(runtime_mutex_);
    if (toml_path::remove_by_path(runtime_, path)) removed = true;
  }
  return removed;
}

SdkResult<std::string> SdkParamStore::current_user_id() const {
  std::shared_lock lock(current_user_mutex_);
  if (!current_user_) return std::unexpected(internal_error::user_not_available());
  return *current_user_;
}

std::optional<std::string> SdkParamStore::current_user() const {
  std::shared_lock lock(current_user_mutex_);
  return current_user_;
}

SdkResult<void> SdkParamStore::check_user_may_set(std::string_view path) const {
  const params::NamedUserParam* rule = params::named_user_param(path);
  if (rule == nullptr) return {};
  std::string user = KIVO_TRY(current_user_id());
  if (user.empty()) return std::unexpected(SdkError::Unsupported{std::string(rule->reason)});
  return {};
}

SdkResult<void> SdkParamStore::check_param_defined(std::uint8_t device_kind,
                                                   std::string_view path) {
  const params::ParamRules* rules = params::rules_for_kind(device_kind);
  if (rules == nullptr) return {};
  for (const auto& known : rules->known) {
    if (known.name == path) return {};
  }
  return std::unexpected(SdkError::PathNotFound{
      fmt::format("SDK parameter '{}' is not defined for this device", path)});
}

SdkResult<void> SdkParamStore::check_user_unchanged(std::string_view expected_user_id) const {
  std::string current = KIVO_TRY(current_user_id());
  if (current != expected_user_id) {
    return std::unexpected(internal_error::user_changed(expected_user_id, current));
  }
  return {};
}

SdkResult<void> SdkParamStore::save(std::string_view expected_user_id) {
  // Held through the write: a user switch waits, so the check below stays true.
  std::unique_lock persisted(persisted_mutex_);
  KIVO_TRY(check_user_unchanged(expected_user_id));
  if (!dirty_.load()) return {};
  return write_param_file(expected_user_id);
}

bool SdkParamStore::adopt_saved_value(std::string_view user_id, std::string_view path,
                                      ParamValue value) {
  std::unique_lock persisted(persisted_mutex_);
  std::shared_lock user(current_user_mutex_);
  if (!current_user_ || *current_user_ != user_id) return false;
  return toml_path::set_by_path(persisted_, path, std::move(value)).has_value();
}

SdkResult<std::pair<std::filesystem::path, std::optional<std::string>>> SdkParamStore::file_content(
    std::string_view user_id) {
  std::unique_lock persisted(persisted_mutex_);
  return render_file(user_id);
}

SdkResult<std::pair<std::filesystem::path, std::optional<std::string>>> SdkParamStore::render_file(
    std::string_view user_id) {
  (void)params::normalize_param_table(device_kind_, persisted_);
  if (auto meta = persisted_.find("meta"); meta != persisted_.end()) persisted_.erase(meta);
  (void)toml_path::prune_empty_tables(persisted_);
  std::filesystem::path path = KIVO_TRY(params::param_file_path(user_id, device_sn_));
  if (persisted_.empty()) return std::pair{std::move(path), std::optional<std::string>()};
  ParamTable meta;
  meta.emplace("device_sn", device_sn_);
  meta.emplace("last_modified", base::now_rfc3339_utc());
  persisted_.insert_or_assign("meta", std::move(meta));
  auto text = toml_writer::document(persisted_);
  if (!text) {
    return std::unexpected(internal_error::params_serialize(text.error().message()));
  }
  return std::pair{std::move(path), std::optional<std::string>(std::move(*text))};
}

SdkResult<void> SdkParamStore::write_param_file(std::string_view user_id) {
  auto [path, text] = KIVO_TRY(render_file(user_id));
  KIVO_TRY(params::set_aside_unparsable(path));
  if (!text) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(internal_error::param_file_remove(path, base::errno_text(errno)));
    }
    dirty_.store(false);
    return {};
  }
  KIVO_TRY(params::ensure_parent_dir(path));
  auto written = base::write_file_atomic(
      path, *text, {.temp_name = {}, .replace_existing = true, .private_file = true});
  if (!written) {
    return std::unexpected(internal_error::atomic_write("param file", path, written.error()));
  }
  dirty_.store(false);
  return {};
}

void SdkParamStore::reload_for_user(std::string_view user_id, ParamReloads tables) {
  for (auto& [store, table] : tables) {
    bool changed = params::normalize_param_table(store->device_kind_, table);
    {
      std::unique_lock persisted(store->persisted_mutex_);
      std::unique_lock user(store->current_user_mutex_);
      std::unique_lock runtime(store->runtime_mutex_);
      store->persisted_ = std::move(table);
      store->current_user_ = std::string(user_id);
      store->runtime_.clear();
      runtime.unlock();
      store->dirty_.store(changed);
    }
    store->forget_refused({});
    store->invalidate_family_state();
  }
}

std::shared_ptr<FamilyState> SdkParamStore::family_state(
    std::shared_ptr<FamilyState> (*make)()) const {
  std::lock_guard lock(state_mutex_);
  if (!state_) state_ = make();
  return state_;
}

std::shared_ptr<FamilyState> SdkParamStore::state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

void SdkParamStore::invalidate_family_state() const {
  if (auto derived = state()) derived->invalidate();
}

}  // namespace kivo::sdk
