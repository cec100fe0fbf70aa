#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/algorithms/baseline_mlp_fast.hpp"
#include "sdk/error/sdk_error.hpp"

namespace kivo::sdk {
class SdkParamStore;
}

/// A glove's learned no-contact baseline: where its files are, how they are
/// read and checked, the defaults without them, and the watch through which
/// a running handler sees a new model or another SDK user.
///
/// The files travel between machines in user-data bundles, so they are read
/// as hostile input: at most `kMaxFileBytes` per file and per archive entry,
/// every size checked before use.
namespace kivo::sdk::algorithms::contact_baseline {

namespace fs = std::filesystem;

inline constexpr std::string_view kTarget = "kivo_sdk::algorithms::contact_baseline";
inline constexpr std::size_t kTaxels = 744;
inline constexpr std::size_t kStateDim = 40;
/// Files, and archive entries once inflated, larger than this are refused.
inline constexpr std::size_t kMaxFileBytes = 64U << 20U;

struct ContactCalibration {
  std::vector<float> z_threshold;        ///< 744
  std::vector<std::uint8_t> valid_mask;  ///< 744
  std::vector<double> state_mean;        ///< 40
  std::vector<double> state_std;         ///< 40
  std::vector<float> bias_offset;        ///< 744
  float thr_scale_user = 1.0F;           ///< within [0.3, 2.0]
};

struct ContactModel {
  ContactCalibration calibration;
  std::shared_ptr<const baseline_mlp_fast::BaselineMlpWeights> weights;
};

/// Thresholds +inf (never in contact), mask 0, mean 0, std 1, bias 0, scale 1.
ContactCalibration default_calibration();
/// The default calibration and all-zero weights.
ContactModel default_model();

/// `<user base>/tactile/<sn>/model` of the store's current user; none when no
/// user is bound or the user id or serial number is refused.
std::optional<fs::path> model_dir(const SdkParamStore& store);

/// (contact.safetensors, contact.npz) in `dir`; none unless `dir` is an
/// absolute path.
std::optional<std::pair<fs::path, fs::path>> model_files(const std::optional<fs::path>& dir);

/// The calibration in the bytes of a contact.npz (Internal errors).
[[nodiscard]] SdkResult<ContactCalibration> load_npz(std::span<const std::uint8_t> bytes);

/// A load's result and whether the handler must publish nothing: set only
/// when both files are present and current but cannot be used.
template <class T>
struct Loaded {
  T value;
  bool fail_closed = false;
};

/// The whole model, for the residual handler (its INCOMPATIBLE error and
/// its stale-files warning are logged here).
Loaded<ContactModel> load_safetensors(const std::optional<fs::path>& dir, std::string_view sn);
/// The calibration alone, for the binary handler (likewise, with its texts).
Loaded<ContactCalibration> load_calibration(const std::optional<fs::path>& dir,
                                            std::string_view sn);

/// A file's modification time; none when its metadata cannot be read.
struct FileTime {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  friend bool operator==(const FileTime&, const FileTime&) = default;
  friend auto operator<=>(const FileTime&, const FileTime&) = default;
};

/// What a handler last loaded from, checked every 30th poll.
struct ModelWatch {
  std::optional<fs::path> dir;
  std::optional<FileTime> weights_time;
  std::uint32_t calls = 0;
};

ModelWatch new_watch(const std::optional<fs::path>& dir);

/// A change the watch saw: the directory to load from now (none: defaults).
struct ModelChange {
  std::optional<fs::path> dir;
};

/// Counts one frame; on the 30th call since the last check resolves the
/// directory afresh and compares it and its contact.safetensors time with
/// the stored ones. None: unchanged.
std::optional<ModelChange> poll_model_change(ModelWatch& watch, const SdkParamStore& store);

/// `None` or `Some("/the/path")`, as the reload lines print a directory.
std::string debug_dir(const std::optional<fs::path>& dir);

}  // namespace kivo::sdk::algorithms::contact_baseline
