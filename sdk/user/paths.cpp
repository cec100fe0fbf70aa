#include "sdk/user/paths.hpp"

#include "base/text.hpp"

namespace kivo::sdk::user {

namespace {

// Parent of `path` equals `dir`, component by component.
bool parent_is(const fs::path& path, const fs::path& dir) {
  fs::path parent = path.parent_path();
  auto components = [](const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p) {
      if (!c.empty()) out.push_back(c.string());
    }
    return out;
  };
  // A trailing separator shows up as an empty final component.
  return components(parent) == components(dir);
}

std::optional<std::string> utf8_file_name(const fs::path& path) {
  if (!path.has_filename()) return std::nullopt;
  std::string name = path.filename().string();
  if (name == "." || name == ".." || !base::is_valid_utf8(name)) return std::nullopt;
  return name;
}

}  // namespace

fs::path registry_path() { return users_dir() / "registry.toml"; }

SdkResult<fs::path> hand_models_dir(std::string_view user_id) {
  KIVO_TRY(validate_user_id(user_id));
  return user_base_dir(user_id) / "models";
}

SdkResult<fs::path> hand_model_path(std::string_view user_id, Handedness side) {
  fs::path dir = KIVO_TRY(hand_models_dir(user_id));
  return dir / (side == Handedness::Left ? "left_hand.urdf" : "right_hand.urdf");
}

SdkResult<fs::path> tactile_dir(std::string_view user_id, std::string_view device_sn) {
  KIVO_TRY(validate_user_id(user_id));
  KIVO_TRY(validate_device_sn(device_sn));
  return user_base_dir(user_id) / "tactile" / device_sn;
}

SdkResult<TactileModelPaths> tactile_model_paths(std::string_view user_id,
                                                 std::string_view device_sn) {
  fs::path dir = KIVO_TRY(tactile_dir(user_id, device_sn)) / "model";
  return TactileModelPaths{dir, dir / "contact.safetensors", dir / "contact.npz"};
}

SdkResult<fs::path> tactile_run_dir(std::string_view user_id, std::string_view device_sn) {
  return KIVO_TRY(tactile_dir(user_id, device_sn)) / "calibration-data";
}

bool is_sdk_managed_hand_model(std::string_view user_id, const fs::path& path) {
  auto dir = hand_models_dir(user_id);
  auto name = utf8_file_name(path);
  if (!dir || !name || !parent_is(path, *dir)) return false;
  return *name == "left_hand.urdf" || *name == "right_hand.urdf";
}

bool is_staged_hand_model_file(std::string_view user_id, const fs::path& path) {
  auto dir = hand_models_dir(user_id);
  auto name = utf8_file_name(path);
  if (!dir || !name || *name == "left_hand.urdf" || *name == "right_hand.urdf") return false;
  if (!parent_is(path, *dir)) return false;
  return name->find("_hand") != std::string::npos && name->ends_with(".urdf");
}

std::optional<Handedness> hand_side_from_serial(std::string_view device_sn) {
  if (device_sn.size() < 4) return std::nullopt;
  if (device_sn[3] == 'J') return Handedness::Left;
  if (device_sn[3] == 'K') return Handedness::Right;
  return std::nullopt;
}

}  // namespace kivo::sdk::user
