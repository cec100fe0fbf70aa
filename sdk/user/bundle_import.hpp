#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/error/sdk_error.hpp"
#include "sdk/handedness.hpp"
#include "sdk/user/bundle_extract.hpp"
#include "sdk/user/bundle_manifest.hpp"
#include "sdk/user/user_operations.hpp"

namespace kivo::sdk::bundle {

/// What a bundle holds, as its manifest says; fields in the order
/// applications see them.
struct BundlePreview {
  std::string owner_user_id;
  std::string owner_display_name;  ///< as written, not trimmed
  std::vector<std::string> device_sns;
  std::string created_at;
  std::vector<ComponentReport> components;
};

/// What an import did; fields in the order applications see them.
struct BundleImportSummary {
  std::string owner_user_id;
  std::string owner_display_name;  ///< as the registry holds it afterwards
  std::vector<std::string> device_sns;
  std::string imported_at;  ///< RFC 3339, UTC, when the import finished
  std::vector<ComponentReport> components;
};

/// The parts of the running SDK an import keeps up to date.
struct ImportListeners {
  /// Stores of the connected devices: one whose current user is the owner
  /// and whose serial is a bundle device's takes up the imported
  /// sensitivity, so that its own next save keeps it. May be null.
  const ConnectedParamStores* stores = nullptr;
  /// Called after each user hand model is written; the SDK passes the
  /// glove's `mark_user_hand_urdf_updated`. May be empty.
  std::function<void(std::string_view user_id, Handedness side)> hand_model_written;
  /// Called as the import is put in place: before its journal is written,
  /// after it, after each move and after the owner is registered. Tests stop
  /// the process there; the SDK passes nothing.
  std::function<void()> step;
};

/// In the parent of `destination`: ".<final name>.<tag>.<32 hex digits>"
/// ("dir" when it has no final name).
fs::path sibling_temp_path(const fs::path& destination, std::string_view tag);

/// Reports what a bundle holds and checks that it would import; no user
/// data, registry or parameter file is read or written.
[[nodiscard]] SdkResult<BundlePreview> preview_user_data(const fs::path& zip_path,
                                                         const BundleLimits& limits = {});

/// Restores the bundle's owner (creating the user when needed) and writes
/// its hand models, tactile models, runs and sensitivities, all or nothing:
/// everything is checked and filled beside its destination first, then put
/// in place together and the owner registered last (`import_journal.hpp`).
/// A failure, or a crash, before that leaves the previous state. Finishes
/// interrupted imports and clears what dead ones left first. Holds the
/// user-operation lock.
[[nodiscard]] SdkResult<BundleImportSummary> import_user_data(const fs::path& zip_path,
                                                              const ImportListeners& listeners,
                                                              const BundleLimits& limits = {});

}  // namespace kivo::sdk::bundle
