#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/error/sdk_error.hpp"
#include "sdk/handedness.hpp"
#include "sdk/user/bundle_manifest.hpp"
#include "sdk/user/user_error.hpp"

namespace kivo::sdk::user {

/// Succeeds when `segment` may be one file or directory name: not empty, no
/// control characters (U+0000-U+001F, U+007F-U+009F), no '/' or '\\', not "."
/// or "..", valid UTF-8. Otherwise InvalidData "unsafe path segment: " and
/// the segment quoted.
[[nodiscard]] SdkResult<void> validate_path_segment(std::string_view segment);

}  // namespace kivo::sdk::user

/// The small rules that decide whether names and files taken from a bundle
/// are safe and sound. None of them writes anything.
namespace kivo::sdk::bundle {

namespace fs = std::filesystem;

/// Bag files of a tactile calibration run: 20 joint positions per frame,
/// four motion steps per run.
inline constexpr std::uint32_t kJointPositions = 20;
inline constexpr int kMotionSteps = 4;
inline constexpr std::string_view kBagSchema = "kivohand_nc";

/// Whether the manifest holds a component.
inline bool is_present(ComponentState state) { return state == ComponentState::Present; }

/// One side's hand model in the user's manifest.
struct HandModelSide {
  Handedness side;
  const HandModelFileMeta& meta;
};

/// Both sides' hand models, left first.
inline std::array<HandModelSide, 2> hand_model_sides(const UserMeta& user) {
  return {HandModelSide{Handedness::Left, user.hand_models.left},
          HandModelSide{Handedness::Right, user.hand_models.right}};
}

/// A zip entry name or manifest path as a relative path that cannot leave
/// its base: '/'-separated, "." parts dropped; a leading '/', a ".." part or
/// a NUL byte refuse it with InvalidData "unsafe zip entry: " and the name.
/// May be empty (".", "./", "").
[[nodiscard]] SdkResult<fs::path> safe_entry_path(std::string_view name);

/// "hand_model.left" or "hand_model.right".
std::string hand_model_component_name(Handedness side);
/// "user/hand-models/left_hand.urdf" or "user/hand-models/right_hand.urdf".
std::string hand_model_entry_name(Handedness side);
/// "devices/<sn>/<relative path>".
std::string device_entry_name(std::string_view device_sn, std::string_view relative);

/// The manifest's hand-model path, normalised; it must name the side's
/// fixed entry.
[[nodiscard]] SdkResult<fs::path> check_hand_model_entry(Handedness side,
                                                         std::string_view manifest_path);

/// SHA-256 of a whole file, streamed; Internal "failed to read {}: {}".
[[nodiscard]] SdkResult<std::string> sha256_file_hex(const fs::path& path);

/// The staged file exists and its digest equals `expected` exactly. With
/// `contents`, the file is read whole into it, for a caller that checks the
/// bytes further, so that they are read only once.
[[nodiscard]] SdkResult<void> verify_sha256(const fs::path& path, std::string_view expected,
                                            std::string_view component,
                                            std::vector<std::uint8_t>* contents = nullptr);

/// A bag of a run as staged: where it lies and its own file name.
struct RunBag {
  fs::path source;
  std::string file_name;
  friend bool operator==(const RunBag&, const RunBag&) = default;
};

/// The bags the manifest lists for one present run of `device`, checked to
/// lie under the device's own run directories and to make a complete run.
[[nodiscard]] SdkResult<std::vector<RunBag>> collect_run_bags(const DeviceManifest& device,
                                                              const fs::path& staging,
                                                              std::string_view run_name);

/// A run is complete when its name starts with "run_", does not end with
/// ".partial", and for each step 1-4 some bag's file name starts with
/// "step<i>_" and ends with ".bag".
bool is_complete_run(std::string_view run_name, std::span<const std::string> bag_paths);

/// Decodes the bag record (bounds-checked, no values kept) and checks its
/// contract; the frame count, or a plain message for the caller to wrap.
[[nodiscard]] std::expected<std::uint32_t, user::UserDataError> check_bag_contract(
    std::span<const std::uint8_t> bytes);

}  // namespace kivo::sdk::bundle
