#pragma once

#include <cerrno>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/file_lease.hpp"

namespace kivo::base {

/// Why an atomic write failed; callers turn it into their own texts.
struct AtomicWriteError {
  enum class Step {
    NoParent,    ///< the target has no parent directory
    NoFileName,  ///< the target has no file name
    Create,      ///< creating the temporary file
    Write,       ///< writing the bytes
    Sync,        ///< flushing the temporary file (or closing it)
    Rename,      ///< renaming the temporary file onto the target
  };
  Step step = Step::Create;
  std::filesystem::path temp_path;  ///< empty for NoParent and NoFileName
  std::string system_error;         ///< the operating system's text
  int os_error = 0;                 ///< the errno value (0 for NoParent and NoFileName)

  /// True when a write with `replace_existing` off found the target taken.
  bool target_exists() const { return step == Step::Rename && os_error == EEXIST; }
};

struct AtomicWriteOptions {
  /// Name of the temporary file beside the target. Empty (default): a fresh
  /// ".<file name>.<uuid>.tmp", created exclusively so that concurrent writers
  /// never share one. A fixed name is created or truncated.
  std::string temp_name;
  /// True (default): the new file replaces an existing target. False: an
  /// existing target is kept and the write fails (`target_exists()`), so
  /// that concurrent writers never overwrite each other's files.
  bool replace_existing = true;
  /// True: the new file, and its temporary from the start, are readable by
  /// their owner only (0600), also when it replaces a file others could read.
  /// False (default): 0666 before the umask.
  bool private_file = false;
};

/// Replaces `target` with `bytes` so that readers see either the old or the
/// new content (or, with `replace_existing` off, nothing and then the whole
/// new file): writes a temporary file beside it, flushes it, renames it onto
/// the target and flushes the directory (errors of that last step are
/// ignored). After a failure the temporary file is gone and the target
/// unchanged. A temporary of the default name is held (`FileLease`) while
/// it exists, and after each write those that killed processes left in the
/// directory are removed.
[[nodiscard]] std::expected<void, AtomicWriteError> write_file_atomic(
    const std::filesystem::path& target, std::string_view bytes,
    const AtomicWriteOptions& options = {});

/// A file written and synced beside its target under a fresh temporary name
/// (".<file name>.<uuid>.tmp"), held until the caller renames it onto the
/// target or drops it; a dropped one that was not renamed is left for the
/// next writer's clean-up unless the caller removes it.
struct StagedFile {
  std::filesystem::path temp;
  FileLease lease;
};

/// The first half of `write_file_atomic`, for a change of several files that
/// are put in place together later. Failures leave nothing behind.
[[nodiscard]] std::expected<StagedFile, AtomicWriteError> stage_file(
    const std::filesystem::path& target, std::string_view bytes, bool private_file);

/// `std::filesystem::create_directories` for private data: each directory it
/// creates is accessible by its owner only (0700); existing ones are kept
/// as they are.
void create_private_directories(const std::filesystem::path& dir, std::error_code& ec);

/// Flushes a directory's entries (a rename or a new file in it) to disk;
/// errors are ignored, as some file systems cannot sync a directory.
void sync_directory(const std::filesystem::path& dir);

}  // namespace kivo::base
