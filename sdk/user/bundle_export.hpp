#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/error/sdk_error.hpp"
#include "sdk/user/bundle_extract.hpp"
#include "sdk/user/bundle_manifest.hpp"
#include "sdk/user/registry.hpp"

namespace kivo::sdk::bundle {

/// A file copied into the bundle as it is.
struct BundleFileEntry {
  std::string entry_name;
  fs::path source;
};

/// A bag of an exported run: read once for its digest and frame count.
struct BundleBagFile {
  std::string entry_name;
  fs::path source;
  std::string sha256;
  std::uint32_t frames = 0;
};

/// Everything an export writes: the manifest and the files behind its entries.
struct ExportPlan {
  BundleManifest manifest;
  std::vector<ComponentReport> components;
  std::vector<BundleFileEntry> files;  ///< hand models, then each device's model pair
  std::vector<BundleBagFile> bags;     ///< each device's run, in manifest order
};

/// What an export did; fields in the order applications see them.
struct ExportSummary {
  std::string out_path;
  std::string owner_user_id;
  std::string owner_display_name;
  std::vector<std::string> device_sns;  ///< in manifest order
  std::vector<ComponentReport> components;
};

/// Collects a user's hand models and, for every "KG1" glove with data, its
/// tactile model, sensitivity and newest complete run into a plan. A bag
/// past the entry limit is refused before it is read.
[[nodiscard]] SdkResult<ExportPlan> collect_export_plan(const UserInfo& user,
                                                        const BundleLimits& limits = {});

/// Writes the plan as a zip to a new file (0600) named by `fresh`, made as
/// `base::create_leased_fresh` makes one, and syncs it; `temp_path` names
/// it, and the file is removed on failure. The file is returned held, so
/// that no clean-up takes it for a dead export's before it is renamed.
[[nodiscard]] SdkResult<base::FileLease> write_bundle_zip(fs::path& temp_path,
                                                          const std::function<fs::path()>& fresh,
                                                          const ExportPlan& plan,
                                                          const BundleLimits& limits = {});

/// Exports one SDK user ("" is the default user) into a bundle at
/// `out_path`, which must end in ".zip"; an existing file there is replaced
/// only once the new bundle is complete. What a killed export to the same
/// path left (its temporary file; the previous bundle set aside, which is
/// put back when nothing replaced it) is cleared first, and interrupted
/// imports are finished. Holds the user-operation lock.
[[nodiscard]] SdkResult<ExportSummary> export_user_data(std::string_view user_id,
                                                        const fs::path& out_path,
                                                        const BundleLimits& limits = {});

}  // namespace kivo::sdk::bundle
