#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/user/user_error.hpp"

/// The user-data bundle: its manifest records, the component vocabulary of
/// export, import and preview, and the manifest's JSON text form.
namespace kivo::sdk::bundle {

/// Written as "kivo_user_data"; any other kind is not a bundle.
inline constexpr std::string_view kBundleKind = "kivo_user_data";
/// The version this writer emits and the highest a reader understands.
inline constexpr std::uint32_t kManifestVersion = 3;
/// The data glove's tactile contract: rows, columns, cells.
inline constexpr std::uint16_t kTactileRows = 24;
inline constexpr std::uint16_t kTactileCols = 31;
inline constexpr std::uint32_t kTactilePixels = 744;

/// What happened to one component. A byte in memory, a word in JSON.
enum class ComponentState : std::uint8_t { Present = 0, Missing = 1, Skipped = 2 };

/// Why a component is not present.
enum class ComponentReason : std::uint8_t {
  ParamMissing = 0,
  FileMissing = 1,
  NotSdkManaged = 2,
  IncompletePair = 3,
  NoCompleteRun = 4,
  InvalidBagContract = 5,
  LegacyIkIgnored = 6,
  DefaultUserIkDisabled = 7,
};

/// "present", "missing", "skipped".
std::string_view state_word(ComponentState state);
/// "param_missing", "file_missing", ... as in the manifest.
std::string_view reason_word(ComponentReason reason);

/// Records of the manifest, fields in the order of the JSON text. Optional
/// fields are left out of the text when empty; `null` reads as empty.
struct HandModelFileMeta {
  ComponentState state = ComponentState::Missing;
  std::optional<ComponentReason> reason;
  std::optional<std::string> path;    ///< the entry name
  std::optional<std::string> sha256;  ///< of the entry, 64 lower-case hex digits
  friend bool operator==(const HandModelFileMeta&, const HandModelFileMeta&) = default;
};

struct UserHandModelsMeta {
  HandModelFileMeta left;
  HandModelFileMeta right;
  friend bool operator==(const UserHandModelsMeta&, const UserHandModelsMeta&) = default;
};

struct UserMeta {
  UserHandModelsMeta hand_models;  ///< "handModels"
  friend bool operator==(const UserMeta&, const UserMeta&) = default;
};

struct OwnerMeta {
  std::string sdk_user_id;  ///< "" for the default user
  std::string display_name;
  bool is_default = false;
  friend bool operator==(const OwnerMeta&, const OwnerMeta&) = default;
};

struct ModelMeta {
  ComponentState state = ComponentState::Missing;
  std::optional<ComponentReason> reason;
  std::optional<std::string> safetensors_sha256;
  std::optional<std::string> npz_sha256;
  friend bool operator==(const ModelMeta&, const ModelMeta&) = default;
};

struct TactileParamsMeta {
  /// Written in shortest round-trip form; a non-finite value as null.
  std::optional<double> sensitivity;
  friend bool operator==(const TactileParamsMeta&, const TactileParamsMeta&) = default;
};

struct RunMeta {
  ComponentState state = ComponentState::Present;
  std::optional<ComponentReason> reason;
  std::string name;  ///< the run directory's name
  std::optional<std::string> source_user_id;
  friend bool operator==(const RunMeta&, const RunMeta&) = default;
};

struct TactileMeta {
  std::array<std::uint16_t, 2> shape{kTactileRows, kTactileCols};  ///< rows, columns
  std::uint32_t pixels = kTactilePixels;
  ModelMeta model;
  TactileParamsMeta params;
  std::vector<RunMeta> runs;  ///< at most one from this writer
  friend bool operator==(const TactileMeta&, const TactileMeta&) = default;
};

struct BagMeta {
  std::string path;    ///< "devices/<sn>/tactile-runs/<run>/<bag file name>"
  std::string sha256;  ///< of the entry
  std::uint32_t frames = 0;
  friend bool operator==(const BagMeta&, const BagMeta&) = default;
};

struct ComponentFileMeta {
  ComponentState state = ComponentState::Missing;
  std::optional<ComponentReason> reason;
  std::optional<std::string> filename;
  std::optional<std::string> sha256;
  friend bool operator==(const ComponentFileMeta&, const ComponentFileMeta&) = default;
};

/// The legacy inverse-kinematics section of a device (version 2 or lower).
struct IkMeta {
  std::optional<std::string> active_profile;
  bool custom_override_ignored = false;
  std::map<std::string, ComponentFileMeta> profiles;  ///< keys in byte order
  friend bool operator==(const IkMeta&, const IkMeta&) = default;
};

struct DeviceManifest {
  std::string device_sn;
  std::optional<IkMeta> ik;  ///< never written by this writer
  TactileMeta tactile;
  std::vector<BagMeta> bags;  ///< the exported run's bags, in entry order
  friend bool operator==(const DeviceManifest&, const DeviceManifest&) = default;
};

/// The root record of `manifest.json`.
struct BundleManifest {
  std::string kind{kBundleKind};
  std::uint32_t manifest_version = kManifestVersion;
  std::string created_at;  ///< RFC 3339, UTC, "+00:00"
  OwnerMeta owner;
  std::optional<UserMeta> user;  ///< required from version 3
  std::vector<DeviceManifest> devices;
  friend bool operator==(const BundleManifest&, const BundleManifest&) = default;
};

/// One outcome line of an export, import or preview.
struct ComponentReport {
  std::optional<std::string> device_sn;  ///< none for user-level components
  std::string name;                      ///< "hand_model.left", "tactile.model", ...
  ComponentState state = ComponentState::Missing;
  std::optional<ComponentReason> reason;
  std::optional<std::string> path;  ///< a local path, or a run's name in a preview
  friend bool operator==(const ComponentReport&, const ComponentReport&) = default;
};

/// The manifest as pretty JSON: two-space indent, one member or element per
/// line, no newline after the closing brace, empty optionals left out.
std::string write_manifest(const BundleManifest& manifest);

/// Reads a manifest: each record as an object or an array in field order,
/// unknown keys skipped, a repeated key, a missing required key, a value of
/// the wrong kind or range and an unknown word refused. The error is the
/// reader's message with its line and column.
[[nodiscard]] std::expected<BundleManifest, user::UserDataError> read_manifest(
    std::string_view text);

}  // namespace kivo::sdk::bundle
