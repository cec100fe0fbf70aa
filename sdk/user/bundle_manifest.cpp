#include "sdk/user/bundle_manifest.hpp"

#include <charconv>
#include <tuple>
#include <type_traits>

#include "base/num_text.hpp"
#include "core/payload/json_reader.hpp"
#include "core/payload/json_writer.hpp"

namespace kivo::sdk::bundle {
namespace {

constexpr std::array<std::pair<ComponentState, std::string_view>, 3> kStateWords{{
    {ComponentState::Present, "present"},
    {ComponentState::Missing, "missing"},
    {ComponentState::Skipped, "skipped"},
}};

constexpr std::array<std::pair<ComponentReason, std::string_view>, 8> kReasonWords{{
    {ComponentReason::ParamMissing, "param_missing"},
    {ComponentReason::FileMissing, "file_missing"},
    {ComponentReason::NotSdkManaged, "not_sdk_managed"},
    {ComponentReason::IncompletePair, "incomplete_pair"},
    {ComponentReason::NoCompleteRun, "no_complete_run"},
    {ComponentReason::InvalidBagContract, "invalid_bag_contract"},
    {ComponentReason::LegacyIkIgnored, "legacy_ik_ignored"},
    {ComponentReason::DefaultUserIkDisabled, "default_user_ik_disabled"},
}};

}  // namespace

std::string_view state_word(ComponentState state) {
  return kStateWords[static_cast<std::size_t>(state)].second;
}

std::string_view reason_word(ComponentReason reason) {
  return kReasonWords[static_cast<std::size_t>(reason)].second;
}

}  // namespace kivo::sdk::bundle

// The manifest records described for the record JSON engine of core, so that
// the manifest follows the same reading rules as every record payload.
namespace kivo::core::schema {

namespace b = kivo::sdk::bundle;

template <>
struct EnumTraits<b::ComponentState> {
  static constexpr auto variants = b::kStateWords;
};
template <>
struct EnumTraits<b::ComponentReason> {
  static constexpr auto variants = b::kReasonWords;
};

// Optional fields may be absent; "null" marks them so for the reader.
#define KIVO_BUNDLE_RECORD(Type, count, ...)                                   \
  template <>                                                                  \
  struct RecordTraits<b::Type> {                                               \
    static constexpr std::string_view json_name = "struct " #Type;             \
    static constexpr std::string_view struct_len_text =                        \
        "struct " #Type " with " #count " elements";                           \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__);               \
  }

KIVO_BUNDLE_RECORD(HandModelFileMeta, 4,
                   field("state", &b::HandModelFileMeta::state, ""),
                   field("reason", &b::HandModelFileMeta::reason, "", "null"),
                   field("path", &b::HandModelFileMeta::path, "", "null"),
                   field("sha256", &b::HandModelFileMeta::sha256, "", "null"));
KIVO_BUNDLE_RECORD(UserHandModelsMeta, 2, field("left", &b::UserHandModelsMeta::left, ""),
                   field("right", &b::UserHandModelsMeta::right, ""));
KIVO_BUNDLE_RECORD(UserMeta, 1, field("handModels", &b::UserMeta::hand_models, ""));
KIVO_BUNDLE_RECORD(OwnerMeta, 3, field("sdkUserId", &b::OwnerMeta::sdk_user_id, ""),
                   field("displayName", &b::OwnerMeta::display_name, ""),
                   field("isDefault", &b::OwnerMeta::is_default, ""));
KIVO_BUNDLE_RECORD(ModelMeta, 4, field("state", &b::ModelMeta::state, ""),
                   field("reason", &b::ModelMeta::reason, "", "null"),
                   field("safetensorsSha256", &b::ModelMeta::safetensors_sha256, "", "null"),
                   field("npzSha256", &b::ModelMeta::npz_sha256, "", "null"));
KIVO_BUNDLE_RECORD(TactileParamsMeta, 1,
                   field("sensitivity", &b::TactileParamsMeta::sensitivity, "", "null"));
KIVO_BUNDLE_RECORD(RunMeta, 4, field("state", &b::RunMeta::state, ""),
                   field("reason", &b::RunMeta::reason, "", "null"),
                   field("name", &b::RunMeta::name, ""),
                   field("sourceUserId", &b::RunMeta::source_user_id, "", "null"));
KIVO_BUNDLE_RECORD(TactileMeta, 5, field("shape", &b::TactileMeta::shape, ""),
                   field("pixels", &b::TactileMeta::pixels, ""),
                   field("model", &b::TactileMeta::model, ""),
                   field("params", &b::TactileMeta::params, ""),
                   field("runs", &b::TactileMeta::runs, ""));
KIVO_BUNDLE_RECORD(BagMeta, 3, field("path", &b::BagMeta::path, ""),
                   field("sha256", &b::BagMeta::sha256, ""),
                   field("frames", &b::BagMeta::frames, ""));
KIVO_BUNDLE_RECORD(ComponentFileMeta, 4, field("state", &b::ComponentFileMeta::state, ""),
                   field("reason", &b::ComponentFileMeta::reason, "", "null"),
                   field("filename", &b::ComponentFileMeta::filename, "", "null"),
                   field("sha256", &b::ComponentFileMeta::sha256, "", "null"));
KIVO_BUNDLE_RECORD(IkMeta, 3, field("activeProfile", &b::IkMeta::active_profile, "", "null"),
                   field("customOverrideIgnored", &b::IkMeta::custom_override_ignored, ""),
                   field("profiles", &b::IkMeta::profiles, ""));
KIVO_BUNDLE_RECORD(DeviceManifest, 4, field("deviceSn", &b::DeviceManifest::device_sn, ""),
                   field("ik", &b::DeviceManifest::ik, "", "null"),
                   field("tactile", &b::DeviceManifest::tactile, ""),
                   field("bags", &b::DeviceManifest::bags, ""));
KIVO_BUNDLE_RECORD(BundleManifest, 6, field("kind", &b::BundleManifest::kind, ""),
                   field("manifestVersion", &b::BundleManifest::manifest_version, ""),
                   field("createdAt", &b::BundleManifest::created_at, ""),
                   field("owner", &b::BundleManifest::owner, ""),
                   field("user", &b::BundleManifest::user, "", "null"),
                   field("devices", &b::BundleManifest::devices, ""));

#undef KIVO_BUNDLE_RECORD

}  // namespace kivo::core::schema

namespace kivo::sdk::bundle {

using core::payload::JsonReader;
using core::payload::JsonResult;

/// The profile map of `ik`: a JSON object keyed by profile name. Found by
/// argument-dependent lookup from the record engine, which has no maps.
/// A repeated profile name keeps the last value, as a map would.
JsonResult<void> json_read(JsonReader& r, std::map<std::string, ComponentFileMeta>& out) {
  if (r.peek() != '{') return std::unexpected(r.type_error("a map"));
  KIVO_TRY(r.begin_record("a map"));
  std::string scratch;
  out.clear();
  for (bool first = true;; first = false) {
    auto key = KIVO_TRY(r.object_next_key(first, scratch));
    if (!key) return {};
    std::string name(*key);
    KIVO_TRY(r.object_colon());
    KIVO_TRY(core::payload::json_read(r, out[name]));
  }
}

namespace {

// --- Pretty writer ------------------------------------------------------------

void newline(std::string& out, int indent) {
  out += '\n';
  out.append(static_cast<std::size_t>(indent), ' ');
}

template <class T>
void pretty(std::string& out, const T& v, int indent);

template <class Range>
void pretty_array(std::string& out, const Range& items, int indent) {
  if (std::empty(items)) {
    out += "[]";
    return;
  }
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    newline(out, indent + 2);
    pretty(out, item, indent + 2);
  }
  newline(out, indent);
  out += ']';
}

template <class T>
void pretty(std::string& out, const T& v, int indent) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
  } else if constexpr (std::is_same_v<T, double>) {
    base::num::append_json_float(out, v);  // null when not finite
  } else if constexpr (std::is_same_v<T, std::string>) {
    core::payload::append_json_string(out, v);
  } else if constexpr (std::is_enum_v<T>) {
    core::payload::json_write(out, v);
  } else if constexpr (core::schema::is_vector<T>::value ||
                       core::schema::is_std_array<T>::value) {
    pretty_array(out, v, indent);
  } else if constexpr (std::is_same_v<T, std::map<std::string, ComponentFileMeta>>) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (const auto& [key, value] : v) {
      if (!first) out += ',';
      first = false;
      newline(out, indent + 2);
      core::payload::append_json_string(out, key);
      out += ": ";
      pretty(out, value, indent + 2);
    }
    newline(out, indent);
    out += '}';
  } else {
    static_assert(core::schema::Record<T>);
    bool empty = true;
    out += '{';
    core::schema::for_each_field<T>([&](const auto& fd) {
      const auto& member = v.*(fd.member);
      using M = std::remove_cvref_t<decltype(member)>;
      if constexpr (core::schema::is_optional<M>::value) {
        if (!member) return;  // "omitted when none", never null
      }
      if (!empty) out += ',';
      empty = false;
      newline(out, indent + 2);
      out += '"';
      out += fd.name;  // field names need no escapes
      out += "\": ";
      if constexpr (core::schema::is_optional<M>::value) {
        pretty(out, *member, indent + 2);
      } else {
        pretty(out, member, indent + 2);
      }
    });
    if (empty) {
      out += '}';
      return;
    }
    newline(out, indent);
    out += '}';
  }
}

}  // namespace

std::string write_manifest(const BundleManifest& manifest) {
  std::string out;
  pretty(out, manifest, 0);
  return out;
}

std::expected<BundleManifest, user::UserDataError> read_manifest(std::string_view text) {
  auto manifest = core::payload::json_decode<BundleManifest>(text);
  if (!manifest) return std::unexpected(user::UserDataError::manifest(manifest.error().message()));
  return std::move(*manifest);
}

}  // namespace kivo::sdk::bundle
