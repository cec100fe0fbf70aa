/*
 * Turns one user's hand models and per-device tactile data into a zip bundle in two phases:
 * collecting a plan, then writing it. The plan holds the manifest, with digests and frame counts
 * already worked out, plus the paths of the source files, so a bundle file is begun only once
 * collection and the size checks have passed. The entries are then streamed into a hidden
 * temporary file beside the target, which is renamed into place after it is synced. A bundle
 * already there is set aside first and put back if the swap fails. File leases tell other exports
 * which temporary files and backups are still in use, and the user-operation lock is held from
 * start to end.
 */
#include "sdk/user/bundle_export.hpp"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <set>

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/atomic_file.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "core/frame/device_kind.hpp"
#include "core/frame/messages.hpp"
#include "sdk/error/internal_errors.hpp"
#include "sdk/params/param_store.hpp"
#include "sdk/user/bundle_checks.hpp"
#include "sdk/user/bundle_io.hpp"
#include "sdk/user/import_journal.hpp"
#include "sdk/user/paths.hpp"
#include "sdk/user/zip/zip_writer.hpp"

namespace kivo::sdk::bundle {

namespace {

// export_device looks this key up in the device's parameter store and puts the number in the
// manifest; the parameter file itself is not copied into the bundle.
constexpr std::string_view kSensitivityPath = "algorithms.tactile_binary.sensitivity";

namespace ie = internal_error;

// Leaves the serial empty, which marks the report as one about the user; for_device builds on this
// and only fills the serial in.
ComponentReport for_user(std::string name, ComponentState state,
                         std::optional<ComponentReason> reason, std::optional<fs::path> path) {
  return ComponentReport{std::nullopt, std::move(name), state, reason,
                         path ? std::optional<std::string>(path->string()) : std::nullopt};
}

ComponentReport for_device(std::string_view sn, std::string name, ComponentState state,
                           std::optional<ComponentReason> reason, std::optional<fs::path> path) {
  ComponentReport r = for_user(std::move(name), state, reason, std::move(path));
  r.device_sn = std::string(sn);
  return r;
}

// Uses stat, so a link to a regular file counts. Every failure, such as a missing file or a
// directory that cannot be searched, reads as false, and the callers then report the component as
// missing instead of failing the export.
bool regular_file_at(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool directory_at(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Bytes that are not valid UTF-8 are replaced, because the result goes into entry names and the
// manifest. Files are still opened through their original path, never through this text.
std::string name_text(const fs::path& name) {
  const std::string& raw = name.native();
  return core::frame::utf8_lossy(
      std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
}

/// Visits the entries of `dir` with their own type (links not followed).
/// Errors read "failed to read <dir_what> <dir>: <error>" and
/// "failed to read <entry_what>: <error>".
SdkResult<void> list_dir(
    const fs::path& dir, std::string_view dir_what, std::string_view entry_what,
    const std::function<void(const fs::directory_entry&, fs::file_type)>& visit) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    return std::unexpected(
        ie::read_failed(fmt::format("{} {}", dir_what, dir.string()), ec.message()));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    fs::file_status status = it->symlink_status(ec);
    if (ec) break;
    visit(*it, status.type());
  }
  // A failed increment turns the iterator into the end iterator, so the loop can stop without
  // reaching the check at its top. Without this test such a listing would pass as complete.
  if (ec) return std::unexpected(ie::read_failed(entry_what, ec.message()));
  return {};
}

// Names that fail either test are dropped silently, since these directories may hold other files.
// The segment check matters because the serial later becomes part of paths and entry names. The
// set merges a serial found in several places.
void add_serial_candidate(std::set<std::string>& serials, std::string name) {
  if (name.starts_with("KG1") && user::validate_path_segment(name)) serials.insert(std::move(name));
}

SdkResult<std::set<std::string>> discover_serials(const fs::path& base) {
  std::set<std::string> serials;
  fs::path params = base / "params";
  // A user without this directory simply has no data of this kind, so it is skipped; list_dir
  // would return an error for it.
  if (directory_at(params)) {
    KIVO_TRY(list_dir(params, "params dir", "params entry",
                      [&](const fs::directory_entry& e, fs::file_type type) {
                        fs::path name = e.path().filename();
                        if (type != fs::file_type::regular || name.extension() != ".toml") return;
                        std::string stem = name.stem().string();
                        if (base::is_valid_utf8(stem)) add_serial_candidate(serials, stem);
                      }));
  }
  fs::path models = base / "models";
  if (directory_at(models)) {
    KIVO_TRY(list_dir(models, "models dir", "models entry",
                      [&](const fs::directory_entry& e, fs::file_type type) {
                        std::string name = e.path().filename().string();
                        if (type != fs::file_type::regular || !base::is_valid_utf8(name)) return;
                        // The first "_hand" counts. A name that begins with it yields an empty
                        // string, which the prefix test in add_serial_candidate rejects.
                        if (auto at = name.find("_hand"); at != std::string::npos) {
                          add_serial_candidate(serials, name.substr(0, at));
                        }
                      }));
  }
  fs::path tactile = base / "tactile";
  if (directory_at(tactile)) {
    KIVO_TRY(list_dir(tactile, "tactile dir", "tactile entry",
                      [&](const fs::directory_entry& e, fs::file_type type) {
                        std::string name = e.path().filename().string();
                        if (type == fs::file_type::directory && base::is_valid_utf8(name)) {
                          add_serial_candidate(serials, name);
                        }
                      }));
  }
  return serials;
}

// The three results of one look at the file: `meta` goes into the manifest, `file` into the zip
// and `report` to the caller. `file` is empty exactly when the state is Missing.
struct HandModelExport {
  HandModelFileMeta meta;
  std::optional<BundleFileEntry> file;
  ComponentReport report;
};

// A missing model is a normal result, not an error: the manifest still gets the entry name, with a
// reason and no digest. Only a path that cannot be built or a file that cannot be hashed fails the
// export.
SdkResult<HandModelExport> export_hand_model(std::string_view user_id, Handedness side) {
  fs::path path = KIVO_TRY(user::hand_model_path(user_id, side));
  std::string entry = hand_model_entry_name(side);
  std::string component = hand_model_component_name(side);
  if (regular_file_at(path)) {
    std::string digest = KIVO_TRY(sha256_file_hex(path));
    return HandModelExport{{ComponentState::Present, std::nullopt, entry, digest},
                           BundleFileEntry{entry, path},
                           for_user(component, ComponentState::Present, std::nullopt, path)};
  }
  return HandModelExport{
      {ComponentState::Missing, ComponentReason::FileMissing, entry, std::nullopt},
      std::nullopt,
      for_user(component, ComponentState::Missing, ComponentReason::FileMissing, path)};
}

/// A complete run found on disk: its name, directory and sorted bags.
struct RunOnDisk {
  std::string name;
  fs::path dir;
  std::vector<fs::path> bags;
};

// Newest means the greatest name in byte order, not the latest file time: of two complete runs
// called r_09 and r_10, r_10 wins. Incomplete runs are passed over, so an older complete run can
// be chosen. Nothing is returned when no run qualifies.
SdkResult<std::optional<RunOnDisk>> newest_complete_run(const fs::path& runs_dir) {
  struct stat st {};
  // Any stat failure counts as having no runs, which is the usual case for a device that never
  // recorded one.
  if (::stat(runs_dir.c_str(), &st) != 0) return std::nullopt;
  std::optional<RunOnDisk> best;
  // The visitor returns void and cannot pass an error on, so the directories are gathered first
  // and then listed in a loop where KIVO_TRY can return.
  std::vector<fs::path> run_dirs;
  KIVO_TRY(list_dir(runs_dir, "tactile runs", fmt::format("run entry under {}", runs_dir.string()),
                    [&](const fs::directory_entry& e, fs::file_type type) {
                      if (type == fs::file_type::directory) run_dirs.push_back(e.path());
                    }));
  for (const fs::path& dir : run_dirs) {
    RunOnDisk run{name_text(dir.filename()), dir, {}};
    KIVO_TRY(list_dir(dir, "run dir", fmt::format("run entry under {}", dir.string()),
                      [&](const fs::directory_entry& e, fs::file_type type) {
                        if (type == fs::file_type::regular && e.path().extension() == ".bag") {
                          run.bags.push_back(e.path());
                        }
                      }));
    // Directory order is unspecified; sorting gives the completeness check, the manifest and the
    // zip the same bag order each time.
    std::sort(run.bags.begin(), run.bags.end());
    std::vector<std::string> paths;
    for (const auto& bag : run.bags) paths.push_back(bag.string());
    if (!is_complete_run(run.name, paths)) continue;
    if (!best || run.name > best->name) best = std::move(run);
  }
  return best;
}

/// One device's share of the plan.
struct DeviceExport {
  DeviceManifest manifest;
  std::vector<ComponentReport> reports;
  std::vector<BundleFileEntry> files;
  std::vector<BundleBagFile> bags;
  // When this stays false, collect_export_plan drops the whole device, its reports included.
  bool exported = false;
};

// Gathers the model pair, the sensitivity and the newest run, each with its own report. Absent or
// unsuitable data becomes a Missing or Skipped report, while a failed read or an oversized bag
// returns an error and ends the whole export.
SdkResult<DeviceExport> export_device(const UserInfo& user, const std::string& sn,
                                      const BundleLimits& limits) {
  DeviceExport out;
  out.manifest.device_sn = sn;
  // Loaded for every candidate serial, even one known only from a model file name, so a store that
  // fails to load ends the export.
  auto store =
      KIVO_TRY(SdkParamStore::load(sn, kind_code(core::frame::DeviceKind::Glove), user.user_id));

  user::TactileModelPaths model = KIVO_TRY(user::tactile_model_paths(user.user_id, sn));
  ModelMeta& model_meta = out.manifest.tactile.model;
  // The two files are only usable as a pair. One without the other is treated like neither: both
  // are left out and the reason is IncompletePair.
  bool model_present = regular_file_at(model.safetensors) && regular_file_at(model.npz);
  if (model_present) {
    out.reports.push_back(
        for_device(sn, "tactile.model", ComponentState::Present, std::nullopt, model.dir));
    out.files.push_back({device_entry_name(sn, "tactile/contact.safetensors"), model.safetensors});
    out.files.push_back({device_entry_name(sn, "tactile/contact.npz"), model.npz});
    model_meta.state = ComponentState::Present;
    model_meta.safetensors_sha256 = KIVO_TRY(sha256_file_hex(model.safetensors));
    model_meta.npz_sha256 = KIVO_TRY(sha256_file_hex(model.npz));
  } else {
    out.reports.push_back(for_device(sn, "tactile.model", ComponentState::Missing,
                                     ComponentReason::IncompletePair, model.dir));
    model_meta.state = ComponentState::Missing;
    model_meta.reason = ComponentReason::IncompletePair;
  }

  std::optional<double> sensitivity;
  if (auto value = store->get(kSensitivityPath)) {
    // The parameter may be stored as a float or as an integer, so 2 is accepted and becomes 2.0. A
    // value of another type leaves the sensitivity empty.
    if (const auto* f = value->as_floating_point()) sensitivity = *f;
    if (const auto* i = value->as_integer()) sensitivity = static_cast<double>(*i);
  }
  // A model alone is enough to report the parameters as present, so this state does not promise
  // that the manifest carries a sensitivity; that field may still be empty.
  if (sensitivity || model_present) {
    out.reports.push_back(
        for_device(sn, "tactile.params", ComponentState::Present, std::nullopt, std::nullopt));
  } else {
    out.reports.push_back(for_device(sn, "tactile.params", ComponentState::Missing,
                                     ComponentReason::ParamMissing, std::nullopt));
  }
  out.manifest.tactile.params.sensitivity = sensitivity;

  fs::path runs_dir = KIVO_TRY(user::tactile_run_dir(user.user_id, sn));
  std::optional<RunOnDisk> run = KIVO_TRY(newest_complete_run(runs_dir));
  if (run) {
    // Bags are collected in these local lists and handed to `out` only after each one has passed.
    // One bad bag thus leaves out the whole run, and no partial run reaches the manifest. No older
    // run is tried in its place.
    std::vector<BagMeta> metas;
    std::vector<BundleBagFile> files;
    bool valid = true;
    for (const fs::path& bag : run->bags) {
      // Bags are read whole; one past the entry limit could never be
      // imported, so it is refused before it is read.
      struct stat st {};
      // A bag of exactly the limit passes. If stat fails, the read below reports the error.
      if (::stat(bag.c_str(), &st) == 0 &&
          static_cast<std::uint64_t>(st.st_size) > limits.max_entry_bytes) {
        return std::unexpected(SdkError::internal(std::string(kSizeLimitText)));
      }
      auto bytes = io::read_file(bag);
      if (!bytes) {
        return std::unexpected(ie::read_failed(bag.string(), bytes.error().message()));
      }
      auto frames = check_bag_contract(*bytes);
      if (!frames) {
        out.reports.push_back(for_device(sn, "tactile.run", ComponentState::Skipped,
                                         ComponentReason::InvalidBagContract, run->dir));
        valid = false;
        break;
      }
      if (!bag.has_filename()) return std::unexpected(ie::bag_without_file_name());
      // The entry name uses the cleaned text of the file name, while the plan keeps `bag` itself
      // as the source to open.
      std::string entry = device_entry_name(
          sn, fmt::format("{}/{}/{}", "tactile-runs", run->name, name_text(bag.filename())));
      // Hashed from the same bytes that the contract check counted, so the digest and the frame
      // count describe the same content.
      std::string digest = base::sha256_hex(std::span<const std::uint8_t>(*bytes));
      files.push_back({entry, bag, digest, *frames});
      metas.push_back({entry, digest, *frames});
    }
    if (valid) {
      out.reports.push_back(
          for_device(sn, "tactile.run", ComponentState::Present, std::nullopt, run->dir));
      out.manifest.tactile.runs.push_back(
          {ComponentState::Present, std::nullopt, run->name, user.user_id});
      out.manifest.bags = std::move(metas);
      out.bags = std::move(files);
    }
  }
  if (out.manifest.tactile.runs.empty()) {
    out.reports.push_back(
        for_device(sn, "tactile.run", ComponentState::Missing, std::nullopt, std::nullopt));
  }
  // One of the three is enough. A device known only from a parameter file without a sensitivity is
  // therefore not exported.
  out.exported = model_present || !out.manifest.tactile.runs.empty() || sensitivity.has_value();
  return out;
}

/// Export checks the sizes extraction enforces, so that it never reports
/// success for a bundle that no import accepts.
SdkResult<void> check_limits(const ExportPlan& plan, const BundleLimits& limits) {
  std::uint64_t total = 0;
  auto add = [&](std::uint64_t size) -> SdkResult<void> {
    total += size;
    if (size > limits.max_entry_bytes || total > limits.max_total_bytes) {
      return std::unexpected(SdkError::internal(std::string(kSizeLimitText)));
    }
    return {};
  };
  // The manifest counts as an entry too. With a total limit of 100, a manifest of 10 and files of
  // 60 and 40, the sum goes 10, 70, 110 and the last file is refused. A sum of exactly 100 would
  // pass.
  KIVO_TRY(add(write_manifest(plan.manifest).size()));
  auto add_file = [&](const fs::path& path) -> SdkResult<void> {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};  // the writer reports it
    return add(static_cast<std::uint64_t>(st.st_size));
  };
  for (const auto& f : plan.files) KIVO_TRY(add_file(f.source));
  for (const auto& b : plan.bags) KIVO_TRY(add_file(b.source));
  return {};
}

/// Streams one source file into the current entry, within the limits.
SdkResult<void> copy_into_entry(zip::ZipWriter& zip, const fs::path& source, std::string_view entry,
                                std::uint64_t& total, const BundleLimits& limits) {
  int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(ie::read_failed(source.string(), base::errno_text(errno)));
  }
  // Every error after the open goes through here, so the descriptor is closed on each way out.
  auto fail = [&](SdkError e) {
    ::close(fd);
    return std::unexpected(std::move(e));
  };
  auto write_error = [&](std::string_view text) { return fail(ie::zip_entry_write(entry, text)); };
  std::uint8_t buf[65536];
  std::uint64_t size = 0;
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error text is made before `fail` closes the descriptor, because close may change
      // errno.
      return write_error(base::errno_text(errno));
    }
    // Counted before writing, so the chunk that crosses a limit is refused and never reaches the
    // zip. With an entry limit of 100000, a file of 100001 bytes read in full buffers passes with
    // 65536 and fails on the next 34465.
    size += static_cast<std::uint64_t>(n);
    total += static_cast<std::uint64_t>(n);
    // The file may have grown since the limits were checked.
    if (size > limits.max_entry_bytes || total > limits.max_total_bytes) {
      return fail(SdkError::internal(std::string(kSizeLimitText)));
    }
    if (auto w = zip.write(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n))); !w) {
      return write_error(w.error().message());
    }
  }
  ::close(fd);
  return {};
}

// Writes the manifest first, then files and bags in plan order, each as start_entry followed by
// its data. On failure it leaves the zip unfinished, and write_bundle_zip closes and removes it.
SdkResult<void> write_entries(zip::ZipWriter& zip, const ExportPlan& plan,
                              const BundleLimits& limits) {
  std::string manifest = write_manifest(plan.manifest);
  if (auto r = zip.start_entry("manifest.json"); !r) {
    return std::unexpected(ie::manifest_entry_start(r.error().message()));
  }
  if (auto r = zip.write(manifest); !r) {
    return std::unexpected(ie::manifest_write(r.error().message()));
  }
  // Starts at the manifest's size and is carried by reference through each copy, so the running
  // total covers the same entries as the one in check_limits.
  std::uint64_t total = manifest.size();
  auto add = [&](const std::string& entry, const fs::path& source) -> SdkResult<void> {
    if (auto r = zip.start_entry(entry); !r) {
      return std::unexpected(ie::zip_entry_start(entry, r.error().message()));
    }
    return copy_into_entry(zip, source, entry, total, limits);
  };
  for (const auto& f : plan.files) KIVO_TRY(add(f.entry_name, f.source));
  for (const auto& b : plan.bags) KIVO_TRY(add(b.entry_name, b.source));
  auto finish = [](const zip::ZipResult<void>& r) -> SdkResult<void> {
    if (!r) {
      return std::unexpected(ie::zip_finish(r.error().message()));
    }
    return {};
  };
  // A zip ends with its central directory, so it has to be finished before the sync for the sync
  // to cover the whole file. Closing comes last, and its error counts too, since a file system may
  // report a late write failure only then.
  KIVO_TRY(finish(zip.finish()));
  // Synced before it is renamed over an older bundle, which is then deleted.
  KIVO_TRY(finish(zip.sync()));
  return finish(zip.close());
}

/// A previous export to `name` in `dir` that was killed: its temporary
/// file goes; the bundle it had set aside is put back when nothing took its
/// place, else it goes too.
void clear_dead_export(const fs::path& dir, const std::string& name, const fs::path& out_path) {
  // The exact length keeps this to files of the same bundle name. For a.zip and "tmp" it is 5 + 1
  // + 1 + 32 + 1 + 3 = 43 characters. A leftover of a.zip.b.zip also begins with ".a.zip." but has
  // 49, so it is left alone.
  auto ours = [&](std::string_view entry, std::string_view tag) {
    return entry.starts_with("." + name + ".") && base::is_hidden_temp_name(entry, tag) &&
           entry.size() == name.size() + 1 + 1 + 32 + 1 + tag.size();
  };
  base::remove_abandoned_in(dir, [&](std::string_view entry) { return ours(entry, "tmp"); });
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!ours(it->path().filename().native(), "old")) continue;
    // The lease lasts until the end of this pass, so the file stays held while it is renamed or
    // removed.
    auto held = base::try_lease_existing(it->path());
    if (!held) continue;  // a live export is swapping it
    struct stat st {};
    // lstat makes even a dangling link count as a taken name. If several bundles were set aside,
    // the first one visited is put back and the later ones then find the name taken and are
    // removed.
    if (::lstat(out_path.c_str(), &st) != 0 && errno == ENOENT &&
        ::rename(it->path().c_str(), out_path.c_str()) == 0) {
      continue;
    }
    (void)::unlink(it->path().c_str());
  }
}

// Takes over `temp`: it is either renamed to `out_path` or removed, whichever way this returns.
// `temp` and the backup must lie in the same directory as `out_path`, because rename cannot cross
// file systems.
SdkResult<void> publish_bundle(const fs::path& temp, const fs::path& out_path, const fs::path& dir,
                               const std::string& name) {
  auto drop_temp = [&] { (void)::unlink(temp.c_str()); };
  struct stat st {};
  // stat follows links, so a link to a regular file is accepted. The renames act on the link
  // itself: it is the link that gets replaced, and the file it points to stays as it was.
  bool exists = ::stat(out_path.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    drop_temp();
    return std::unexpected(ie::export_path_not_file(out_path.string()));
  }
  if (!exists) {
    if (::rename(temp.c_str(), out_path.c_str()) != 0) {
      // Saved before drop_temp, whose unlink may overwrite errno.
      std::string error = base::errno_text(errno);
      drop_temp();
      return std::unexpected(ie::bundle_publish(temp.string(), out_path.string(), error));
    }
    base::sync_directory(dir);
    return {};
  }
  // Held while it is set aside: a kill before the swap ends leaves it for the
  // next export to put back.
  auto old_bundle = base::try_lease_existing(out_path);
  // This shape must match what `ours` in clear_dead_export recognises: dot, name, dot, 32 hex
  // digits, ".old". If they drift apart, a bundle set aside by a killed export is never put back.
  fs::path backup = dir / fmt::format(".{}.{}.old", name, base::uuid_v4_hex());
  if (::rename(out_path.c_str(), backup.c_str()) != 0) {
    std::string error = base::errno_text(errno);
    drop_temp();
    return std::unexpected(ie::bundle_backup(out_path.string(), backup.string(), error));
  }
  if (::rename(temp.c_str(), out_path.c_str()) != 0) {
    std::string error = base::errno_text(errno);
    // If the old bundle cannot be put back either, it stays under its backup name, and the error
    // then names that path and both causes so that the user can recover it.
    bool restored = ::rename(backup.c_str(), out_path.c_str()) == 0;
    std::string restore_error = restored ? std::string() : base::errno_text(errno);
    drop_temp();
    if (restored) {
      return std::unexpected(ie::bundle_publish(temp.string(), out_path.string(), error));
    }
    return std::unexpected(ie::bundle_restore(temp.string(), out_path.string(), error,
                                              backup.string(), restore_error));
  }
  // The new bundle's name is on disk before the old copy goes.
  base::sync_directory(dir);
  (void)::unlink(backup.c_str());
  return {};
}

}  // namespace

SdkResult<ExportPlan> collect_export_plan(const UserInfo& user, const BundleLimits& limits) {
  ExportPlan plan;
  UserMeta user_meta;
  bool any_hand_model = false;
  // Both sides are recorded even when their files are missing, so the manifest's user section is
  // filled in every plan that is returned.
  for (Handedness side : {Handedness::Left, Handedness::Right}) {
    HandModelExport hm = KIVO_TRY(export_hand_model(user.user_id, side));
    (side == Handedness::Left ? user_meta.hand_models.left : user_meta.hand_models.right) = hm.meta;
    if (hm.file) {
      plan.files.push_back(std::move(*hm.file));
      any_hand_model = true;
    }
    plan.components.push_back(std::move(hm.report));
  }

  std::set<std::string> serials = KIVO_TRY(discover_serials(user::user_base_dir(user.user_id)));
  for (const std::string& sn : serials) {
    DeviceExport device = KIVO_TRY(export_device(user, sn, limits));
    // Dropped before its reports are added, so a serial with nothing to export does not show up in
    // the summary.
    if (!device.exported) continue;
    for (auto& r : device.reports) plan.components.push_back(std::move(r));
    for (auto& f : device.files) plan.files.push_back(std::move(f));
    for (auto& b : device.bags) plan.bags.push_back(std::move(b));
    plan.manifest.devices.push_back(std::move(device.manifest));
  }
  // One hand model or one device is enough. This mirrors read_and_check_manifest, which refuses a
  // bundle with no devices and no hand model present.
  if (!any_hand_model && plan.manifest.devices.empty()) {
    return std::unexpected(ie::no_calibration_data(user.display_name));
  }
  plan.manifest.kind = std::string(kBundleKind);
  plan.manifest.manifest_version = kManifestVersion;
  plan.manifest.created_at = user::now_rfc3339();
  plan.manifest.owner = OwnerMeta{user.user_id, user.display_name, user.is_default};
  plan.manifest.user = std::move(user_meta);
  return plan;
}

SdkResult<base::FileLease> write_bundle_zip(fs::path& temp_path,
                                            const std::function<fs::path()>& fresh,
                                            const ExportPlan& plan, const BundleLimits& limits) {
  // Another export's clean-up may take it before it is held: then a new one.
  auto lease = base::create_leased_fresh(temp_path, fresh, base::LeasedKind::File);
  // The duplicate shares the lease's open file, so what the writer writes lands in the leased
  // file.
  int fd = lease ? ::dup(lease->fd()) : -1;
  if (fd < 0) {
    // The cause is in errno if only the dup failed, and in the lease result if the file could not
    // be created. Only in the first case is there a file to remove.
    int error = lease ? errno : lease.error();
    if (lease) (void)::unlink(temp_path.c_str());
    return std::unexpected(ie::create_failed(temp_path.string(), base::errno_text(error)));
  }
  // The writer closes its own descriptor; the lock stays with the lease's.
  zip::ZipWriter zip(fd);
  auto written = write_entries(zip, plan, limits);
  if (!written) {
    (void)zip.close();
    (void)::unlink(temp_path.c_str());
    return std::unexpected(std::move(written.error()));
  }
  return std::move(*lease);
}

SdkResult<ExportSummary> export_user_data(std::string_view user_id, const fs::path& out_path,
                                          const BundleLimits& limits) {
  auto op = KIVO_TRY(user::operation_lock());
  // Must run before the plan is collected, so that the plan is not built from a user's data with
  // an import half done. It relies on the lock taken just above.
  recover_interrupted_imports();
  UserInfo user = KIVO_TRY(UserRegistry::find_user(user_id));
  ExportPlan plan = KIVO_TRY(collect_export_plan(user, limits));
  // The match is case-sensitive, so "a.ZIP" is refused. So is a file named just ".zip", because
  // std::filesystem gives such a name no extension.
  if (out_path.extension() != ".zip") {
    return std::unexpected(ie::export_path_not_zip());
  }
  // Done before the target directory is touched, so a plan that is too large creates no directory
  // and clears nothing.
  KIVO_TRY(check_limits(plan, limits));

  fs::path parent = out_path.parent_path();
  // A bare name such as a.zip has an empty parent. The current directory then stands in for it,
  // and there is nothing to create.
  fs::path dir = parent.empty() ? fs::path(".") : parent;
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
      return std::unexpected(ie::export_dir_create(parent.string(), ec.message()));
    }
  }
  std::string name = out_path.filename().string();
  // The fallback is used only in the names of temporary files and backups; the bundle itself still
  // goes to `out_path`.
  if (!base::is_valid_utf8(name)) name = "user_data.zip";
  clear_dead_export(dir, name, out_path);
  fs::path temp;
  // `held` has to outlive publish_bundle. Released earlier, the temporary file would look
  // abandoned to another export's clean-up and could vanish before the rename.
  base::FileLease held = KIVO_TRY(write_bundle_zip(
      temp, [&] { return dir / fmt::format(".{}.{}.tmp", name, base::uuid_v4_hex()); }, plan,
      limits));
  // Written private; published with the bits any new file of the user gets.
  (void)::fchmod(held.fd(), static_cast<mode_t>(0666u & ~base::process_umask()));
  KIVO_TRY(publish_bundle(temp, out_path, dir, name));

  ExportSummary summary{
      out_path.string(), user.user_id, user.display_name, {}, std::move(plan.components)};
  for (const auto& d : plan.manifest.devices) summary.device_sns.push_back(d.device_sn);
  return summary;
}

}  // namespace kivo::sdk::bundle
