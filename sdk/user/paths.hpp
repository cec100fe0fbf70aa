#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "sdk/error/sdk_error.hpp"
#include "sdk/handedness.hpp"
#include "sdk/storage/dirs.hpp"

/// Where SDK user data lives and the rules a user id and a device serial meet
/// before either becomes a path component. Nothing here creates a directory.
namespace kivo::sdk::user {

namespace fs = std::filesystem;

using storage::sdk_root_dir;
using storage::user_base_dir;
using storage::user_dir;
using storage::users_dir;
using storage::validate_device_sn;
using storage::validate_user_id;

/// `<users dir>/registry.toml`.
fs::path registry_path();

/// `<user base dir>/models`.
[[nodiscard]] SdkResult<fs::path> hand_models_dir(std::string_view user_id);
/// `<models>/left_hand.urdf` or `<models>/right_hand.urdf`.
[[nodiscard]] SdkResult<fs::path> hand_model_path(std::string_view user_id, Handedness side);
/// `<user base dir>/tactile/<device_sn>`.
[[nodiscard]] SdkResult<fs::path> tactile_dir(std::string_view user_id, std::string_view device_sn);

struct TactileModelPaths {
  fs::path dir;          ///< `<tactile dir>/model`
  fs::path safetensors;  ///< `<dir>/contact.safetensors`
  fs::path npz;          ///< `<dir>/contact.npz`
};
[[nodiscard]] SdkResult<TactileModelPaths> tactile_model_paths(std::string_view user_id,
                                                               std::string_view device_sn);
/// `<tactile dir>/calibration-data`.
[[nodiscard]] SdkResult<fs::path> tactile_run_dir(std::string_view user_id,
                                                  std::string_view device_sn);

/// `path` is the user's own left_hand.urdf or right_hand.urdf.
bool is_sdk_managed_hand_model(std::string_view user_id, const fs::path& path);
/// `path` is another "*_hand*.urdf" file directly in the user's models directory.
bool is_staged_hand_model_file(std::string_view user_id, const fs::path& path);

/// Left when the fourth byte is 'J', right when it is 'K', otherwise none.
std::optional<Handedness> hand_side_from_serial(std::string_view device_sn);

}  // namespace kivo::sdk::user
