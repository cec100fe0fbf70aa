#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/telemetry/capture_event.hpp"

/// The on-disk event queue: one gzip file per batch of events, named by its
/// creation time in epoch milliseconds ("M", then "M_1" ... "M_99" when
/// taken). Files appear under their final name only once complete (written
/// hidden, then moved without replacing), so every process of the user may
/// list, read and delete them at any time. Log target `kivo_sdk::telemetry::store`.
namespace kivo::sdk::telemetry::store {

/// Total bytes of queue files kept in one directory.
inline constexpr std::uint64_t kSizeLimit = 10 * 1024 * 1024;
/// Numbered names tried after the plain one.
inline constexpr int kNameRetries = 99;

/// Why a store operation failed.
struct StoreError {
  using IsDisplayError = void;
  enum class Kind : std::uint8_t {
    /// A file system call failed: `op` on `path`, the system's text.
    Io,
    /// "M" and "M_1" to "M_99" were all taken.
    NoUniqueName,
    /// Not one complete gzip member.
    BadGzip,
    /// The content ended before the count or inside a record.
    Truncated,
    /// A record's text is not UTF-8.
    BadUtf8,
  };
  Kind kind = Kind::Io;
  std::string op;
  std::filesystem::path path;
  std::string detail;

  std::string message() const;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

/// The uncompressed content of a queue file: the record count, then each
/// event's four texts, every number a little-endian u64 byte length.
std::string encode_content(std::span<const CaptureEvent> events);

/// Reads content written by `encode_content`; bytes after the last record
/// are ignored. Counts and lengths are checked against the bytes present
/// before anything is allocated for them.
[[nodiscard]] StoreResult<std::vector<CaptureEvent>> decode_content(std::string_view content);

/// One gzip member (RFC 1952) at the fastest level: flags 0, time 0, extra
/// flags 4, operating system 255.
[[nodiscard]] StoreResult<std::string> gzip(std::string_view content);

/// The content of the first gzip member of `file` (bytes after it are ignored).
[[nodiscard]] StoreResult<std::string> gunzip(std::string_view file);

/// Writes `events` as one queue file in `dir` (created with its ancestors),
/// named by `now`; gives the file's path. A failed write leaves no file.
[[nodiscard]] StoreResult<std::filesystem::path> write_queue_file(
    const std::filesystem::path& dir, std::span<const CaptureEvent> events,
    std::chrono::system_clock::time_point now);

/// The events of one queue file.
[[nodiscard]] StoreResult<std::vector<CaptureEvent>> read_queue_file(
    const std::filesystem::path& path);

/// The queue files of `dir` (regular files whose names do not begin with
/// "."), ascending by name byte by byte; empty when `dir` does not exist.
[[nodiscard]] StoreResult<std::vector<std::filesystem::path>> list_queue_files(
    const std::filesystem::path& dir);

/// Deletes the oldest queue files until the rest take at most `limit` bytes
/// (failed deletions are logged and skipped), and hidden temporary files of
/// writers that died while writing, once older than `stale_after`.
[[nodiscard]] StoreResult<void> enforce_size_limit(
    const std::filesystem::path& dir, std::chrono::system_clock::time_point now,
    std::uint64_t limit = kSizeLimit, std::chrono::seconds stale_after = std::chrono::hours(1));

}  // namespace kivo::sdk::telemetry::store
