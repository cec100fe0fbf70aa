#pragma once

#include <cstdint>
#include <filesystem>

#include "base/file_lease.hpp"
#include "sdk/error/sdk_error.hpp"
#include "sdk/user/bundle_manifest.hpp"

/// Unpacking a bundle into a private staging directory and checking it
/// before anyone looks at its data; shared by import and preview.
namespace kivo::sdk::bundle {

namespace fs = std::filesystem;

/// The amounts a bundle may hold; export checks the same before writing.
struct BundleLimits {
  std::uint64_t max_entry_bytes = 64ull << 20;  ///< per entry, decompressed (64 MiB)
  std::uint64_t max_total_bytes = 2ull << 30;   ///< all entries together (2 GiB)
};

/// Text of the error for data beyond `BundleLimits`.
inline constexpr std::string_view kSizeLimitText = "zip entry exceeds user data bundle size limits";

/// A staging directory: removed with everything in it when it goes, and held
/// (`base::FileLease`) while it lives, so that the next import's clean-up of
/// directories that dead processes left never takes it.
class StagingDir {
 public:
  StagingDir(fs::path path, base::FileLease lease)
      : path_(std::move(path)), lease_(std::move(lease)) {}
  StagingDir(StagingDir&&) = default;
  StagingDir& operator=(StagingDir&&) = delete;
  ~StagingDir();
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  base::FileLease lease_;
};

/// Creates "kivo-user-data-<pid>-<uuid>" under $TMPDIR (else /tmp): missing
/// parents as needed, the directory itself exclusively and private (0700).
[[nodiscard]] SdkResult<StagingDir> temp_extract_dir();

/// Unpacks `zip_path` into `staging` (names checked before anything is
/// written, only regular files and directories made, sizes bounded), then
/// reads the manifest and checks it and every file it marks present against
/// its digest and, for bags, the bag contract. What was extracted before a
/// failure stays in `staging`.
[[nodiscard]] SdkResult<BundleManifest> extract_and_validate(const fs::path& zip_path,
                                                             const fs::path& staging,
                                                             const BundleLimits& limits = {});

/// Checks that the files import will copy are staged, and every present
/// run's bags; run right after `extract_and_validate`.
[[nodiscard]] SdkResult<void> verify_staged_components(const BundleManifest& manifest,
                                                       const fs::path& staging);

}  // namespace kivo::sdk::bundle
