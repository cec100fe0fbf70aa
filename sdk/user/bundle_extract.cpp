/*
 * Unpacks a user data bundle into a staging directory and checks it before its content is used.
 * extract_and_validate runs three steps whose order matters: entries are copied out under the size
 * limits, the manifest is parsed and its rules checked, and then the files it lists are compared
 * with their digests. The last step builds paths from serials that the second has validated.
 * temp_extract_dir supplies a private, leased staging directory that StagingDir deletes at the end
 * of its life. verify_staged_components is a lighter check that looks for staged model files
 * without hashing them.
 */
#include "sdk/user/bundle_extract.hpp"

#include <cerrno>
#include <cstdlib>
#include <set>

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/atomic_file.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "sdk/error/internal_errors.hpp"
#include "sdk/params/param_file.hpp"
#include "sdk/user/bundle_checks.hpp"
#include "sdk/user/bundle_io.hpp"
#include "sdk/user/paths.hpp"
#include "sdk/user/zip/zip_reader.hpp"

namespace kivo::sdk::bundle {

namespace {

constexpr std::size_t kCopyBuffer = 8192;

SdkError invalid(std::string text) { return SdkError::InvalidData{std::move(text)}; }
namespace ie = internal_error;

/// Copies one entry into a new file at `target`, at most `limit` + 1 bytes.
SdkResult<std::uint64_t> copy_entry(zip::ZipEntryReader& entry, const fs::path& target,
                                    std::uint64_t limit) {
  // Only ever a regular file, whatever the entry's attributes say.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return std::unexpected(ie::create_failed(target.string(), base::errno_text(errno)));
  }
  auto fail = [&](std::string text) {
    ::close(fd);
    return std::unexpected(ie::zip_extract(text));
  };
  std::uint8_t buf[kCopyBuffer];
  std::uint64_t copied = 0;
  // One byte over the limit lets the caller tell a full entry from an oversized one. With a limit
  // of 100, an entry of 100 bytes returns 100 and any larger one stops at 101, however much data
  // it would unpack to.
  std::uint64_t budget = limit + 1;
  while (copied < budget) {
    // Keeps the last read inside the budget: with a limit of 10000 the reads ask for 8192 and then
    // at most 1809 bytes.
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, budget - copied));
    auto n = entry.read(std::span(buf, want));
    if (!n) return fail(n.error().message());
    if (*n == 0) break;
    // write may take only part of the buffer, so the rest is offered again until it is all
    // written.
    for (std::size_t done = 0; done < *n;) {
      ssize_t w = ::write(fd, buf + done, *n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(base::errno_text(errno));
      }
      done += static_cast<std::size_t>(w);
    }
    copied += *n;
  }
  // Checked because a file system may report a failed write only on close; ignoring it could pass
  // a truncated file as extracted.
  if (::close(fd) != 0) {
    return std::unexpected(ie::zip_extract(base::errno_text(errno)));
  }
  return copied;
}

/// Component-wise: `path` lies inside `dir`.
bool starts_with_dir(const fs::path& path, const fs::path& dir) {
  // Comparing whole components keeps /a/bc from counting as inside /a/b, which a plain string
  // prefix would allow. Names are compared as written: ".." is not resolved here.
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

SdkResult<void> extract_entries(const fs::path& zip_path, const fs::path& staging,
                                const BundleLimits& limits) {
  int fd = ::open(zip_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      return std::unexpected(
          SdkError::PathNotFound{fmt::format("{} not found: {}", "bundle", zip_path.string())});
    }
    return std::unexpected(ie::open_failed(zip_path.string(), base::errno_text(errno)));
  }
  auto archive = zip::ZipArchive::open(fd);
  if (!archive) {
    return std::unexpected(
        invalid(fmt::format("failed to read bundle zip: {}", archive.error().message())));
  }
  std::error_code ec;
  // Fails when the staging directory does not exist, so it has to be created before extraction.
  fs::path root = fs::canonical(staging, ec);
  if (ec) {
    return std::unexpected(ie::staging_canonicalize(ec.message()));
  }
  std::uint64_t total = 0;
  const auto& entries = archive->entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto entry = archive->entry(i);
    if (!entry) {
      return std::unexpected(
          invalid(fmt::format("failed to read zip entry {}: {}", i, entry.error().message())));
    }
    const std::string& raw = entries[i].name;
    fs::path name = KIVO_TRY(safe_entry_path(raw));
    // An empty path has no first component to look at below, and nothing to create.
    if (name.empty()) continue;
    std::string first = name.begin()->string();
    // An entry outside these three top-level names fails the whole extraction; it is not merely
    // skipped.
    if (first != "manifest.json" && first != "devices" && first != "user") {
      return std::unexpected(invalid(fmt::format("unexpected zip entry: {}", raw)));
    }
    fs::path target = root / name;
    // Joining an absolute path with `/` discards the left side, so this comparison would stop such
    // a name as well.
    if (!starts_with_dir(target, root)) {
      return std::unexpected(
          invalid(fmt::format("zip entry escapes staging: {}", target.string())));
    }
    // A trailing slash marks a directory in a zip; a backslash is taken the same way.
    if (raw.ends_with('/') || raw.ends_with('\\')) {
      KIVO_TRY(io::create_dirs(target));
      continue;
    }
    // An archive need not list its directories, so the parents are created for each file.
    KIVO_TRY(io::create_dirs(target.parent_path()));
    std::uint64_t copied = KIVO_TRY(copy_entry(*entry, target, limits.max_entry_bytes));
    // Adds the bytes really unpacked, not a size the archive states. With a total limit of 250,
    // entries of 100, 100 and 60 give 260 and fail on the third.
    total += copied;
    if (copied > limits.max_entry_bytes || total > limits.max_total_bytes) {
      return std::unexpected(invalid(std::string(kSizeLimitText)));
    }
  }
  return {};
}

SdkResult<BundleManifest> read_and_check_manifest(const fs::path& staging) {
  auto text = params::read_text_file(staging / "manifest.json");
  if (!text) {
    return std::unexpected(
        invalid(fmt::format("failed to read manifest: {}", text.error().message())));
  }
  auto parsed = read_manifest(*text);
  if (!parsed) {
    return std::unexpected(invalid(fmt::format("failed to parse manifest: {}", parsed.error())));
  }
  BundleManifest& m = *parsed;
  if (m.kind != kBundleKind) {
    return std::unexpected(invalid(fmt::format("not a Kivo user data bundle: {}", m.kind)));
  }
  // Older versions are accepted and handled by the version checks that follow; only a newer one is
  // refused.
  if (m.manifest_version > kManifestVersion) {
    return std::unexpected(ie::manifest_too_new(m.manifest_version, kManifestVersion));
  }
  if (m.manifest_version == 3 && !m.user) {
    return std::unexpected(invalid("v3 bundle missing user hand model section"));
  }
  // A bundle without devices is valid as long as at least one hand model is present.
  if (m.devices.empty()) {
    bool any = m.user && (is_present(m.user->hand_models.left.state) ||
                          is_present(m.user->hand_models.right.state));
    if (!any) return std::unexpected(ie::bundle_without_devices());
  }
  // The views point into `m.devices`, which must not change while the set is in use.
  std::set<std::string_view> seen;
  for (const DeviceManifest& d : m.devices) {
    // verify_files joins the serial into a path, so it has to be a plain path segment by then.
    KIVO_TRY(user::validate_path_segment(d.device_sn));
    // Two devices with one serial would share the same staged directory.
    if (!seen.insert(d.device_sn).second) {
      return std::unexpected(invalid(fmt::format("duplicate device in bundle: {}", d.device_sn)));
    }
    // Only bundles before version 3 may carry this section; its profile names must be valid path
    // segments too.
    if (d.ik) {
      if (m.manifest_version >= 3) {
        return std::unexpected(invalid(
            fmt::format("v3 bundle device {} must not contain legacy IK entries", d.device_sn)));
      }
      if (d.ik->active_profile) KIVO_TRY(user::validate_path_segment(*d.ik->active_profile));
      for (const auto& [profile, meta] : d.ik->profiles) {
        KIVO_TRY(user::validate_path_segment(profile));
      }
    }
    const TactileMeta& t = d.tactile;
    // The pixel count is a field of its own, so it is checked beside the shape: 24 x 31 = 744.
    if (t.shape[0] != kTactileRows || t.shape[1] != kTactileCols || t.pixels != kTactilePixels) {
      return std::unexpected(
          invalid(fmt::format("bundle tactile contract for {} is not 24x31/744", d.device_sn)));
    }
  }
  return std::move(*parsed);
}

// Components not marked present are passed over, while a present one without a digest is an error,
// so no listed model goes unchecked for lack of one.
SdkResult<void> verify_files(const BundleManifest& m, const fs::path& staging) {
  if (m.manifest_version >= 3 && m.user) {
    for (const HandModelSide& s : hand_model_sides(*m.user)) {
      if (!is_present(s.meta.state)) continue;
      std::string component = hand_model_component_name(s.side);
      if (!s.meta.path)
        return std::unexpected(invalid(fmt::format("present {} has no path", component)));
      // The path comes from the manifest, so it is checked for this side before it is joined to
      // the staging directory.
      fs::path entry = KIVO_TRY(check_hand_model_entry(s.side, *s.meta.path));
      if (!s.meta.sha256) {
        return std::unexpected(invalid(fmt::format("present {} has no sha256", component)));
      }
      KIVO_TRY(verify_sha256(staging / entry, *s.meta.sha256, component));
    }
  }
  for (const DeviceManifest& d : m.devices) {
    fs::path tactile = staging / "devices" / d.device_sn / "tactile";
    const ModelMeta& model = d.tactile.model;
    if (is_present(model.state)) {
      if (!model.safetensors_sha256) {
        return std::unexpected(invalid("present tactile model missing safetensors sha"));
      }
      KIVO_TRY(verify_sha256(tactile / "contact.safetensors", *model.safetensors_sha256,
                             "contact.safetensors"));
      if (!model.npz_sha256)
        return std::unexpected(invalid("present tactile model missing npz sha"));
      KIVO_TRY(verify_sha256(tactile / "contact.npz", *model.npz_sha256, "contact.npz"));
    }
    for (const BagMeta& bag : d.bags) {
      // The same function that turned zip names into paths is applied here, so both lead to the
      // same staged file.
      fs::path staged = staging / KIVO_TRY(safe_entry_path(bag.path));
      // Read once for both the digest and the contract.
      std::vector<std::uint8_t> bytes;
      KIVO_TRY(verify_sha256(staged, bag.sha256, bag.path, &bytes));
      auto frames = check_bag_contract(bytes);
      if (!frames) {
        return std::unexpected(
            invalid(fmt::format("bag {} failed contract check: {}", bag.path, frames.error())));
      }
      // The count is taken from the bag itself: a manifest that says 120 for a bag of 119 frames
      // is refused.
      if (*frames != bag.frames) {
        return std::unexpected(invalid(
            fmt::format("bag {} frame count {} != manifest {}", bag.path, *frames, bag.frames)));
      }
    }
  }
  return {};
}

}  // namespace

SdkResult<StagingDir> temp_extract_dir() {
  const char* env = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one.
  fs::path base = env != nullptr && *env != '\0' ? fs::path(env) : fs::path("/tmp");
  auto fresh = [&] {
    return base / fmt::format("kivo-user-data-{}-{}", ::getpid(), base::uuid_v4_hex());
  };
  // Named before the base directory is created, so that `fail` has a path to report if that step
  // goes wrong.
  fs::path dir = fresh();
  auto fail = [&](std::string error) {
    return std::unexpected(ie::staging_dir_create(dir.string(), error));
  };
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) return fail(ec.message());
  // Exclusive and private: other local users must not read staged hand
  // models and tactile data, nor plant a directory of that name first.
  // Another process's clean-up may take it before it is held: then a new one.
  auto lease = base::create_leased_fresh(dir, fresh, base::LeasedKind::Directory);
  if (!lease) return fail(base::errno_text(lease.error()));
  return StagingDir(std::move(dir), std::move(*lease));
}

StagingDir::~StagingDir() {
  // An empty path means there is no directory to delete. The error_code overload below keeps a
  // failed removal from throwing out of the destructor.
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// On failure, whatever was already extracted stays in `staging`; removing it is left to the
// directory's owner.
SdkResult<BundleManifest> extract_and_validate(const fs::path& zip_path, const fs::path& staging,
                                               const BundleLimits& limits) {
  KIVO_TRY(extract_entries(zip_path, staging, limits));
  BundleManifest manifest = KIVO_TRY(read_and_check_manifest(staging));
  KIVO_TRY(verify_files(manifest, staging));
  return manifest;
}

SdkResult<void> verify_staged_components(const BundleManifest& m, const fs::path& staging) {
  if (m.manifest_version >= 3 && m.user) {
    for (const HandModelSide& s : hand_model_sides(*m.user)) {
      if (!is_present(s.meta.state)) continue;
      if (!s.meta.path) {
        return std::unexpected(ie::present_without_path(hand_model_component_name(s.side)));
      }
      fs::path staged = staging / KIVO_TRY(check_hand_model_entry(s.side, *s.meta.path));
      struct stat st {};
      if (::stat(staged.c_str(), &st) != 0) {
        return std::unexpected(ie::staged_hand_model_missing(staged.string()));
      }
    }
  }
  for (const DeviceManifest& d : m.devices) {
    // Checked before the serial is joined into a path below.
    KIVO_TRY(user::validate_device_sn(d.device_sn));
    if (is_present(d.tactile.model.state)) {
      fs::path tactile = staging / "devices" / d.device_sn / "tactile";
      for (const char* file : {"contact.npz", "contact.safetensors"}) {
        struct stat st {};
        if (::stat((tactile / file).c_str(), &st) != 0) {
          return std::unexpected(ie::staged_tactile_file_missing((tactile / file).string()));
        }
      }
    }
    for (const RunMeta& run : d.tactile.runs) {
      if (!is_present(run.state)) continue;
      KIVO_TRY(user::validate_path_segment(run.name));
      // Called only for its error: the collected bags are not kept, but a present run whose bags
      // cannot be collected fails the check.
      KIVO_TRY(collect_run_bags(d, staging, run.name));
    }
  }
  return {};
}

}  // namespace kivo::sdk::bundle
