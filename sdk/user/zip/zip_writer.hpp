#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/user/zip/zip_error.hpp"

namespace kivo::zip {

/// How an entry is written. Every entry is deflated.
struct ZipEntryOptions {
  int level = 6;                  ///< zlib compression level, 0-9
  std::uint16_t dos_time = 0;     ///< MS-DOS time; 0 is 00:00:00
  std::uint16_t dos_date = 0x21;  ///< MS-DOS date; 0x21 is 1980-01-01, the zip epoch
  std::uint32_t unix_mode = 0100644;  ///< file type and permissions, kept in the external attributes
};

/// Writes a zip archive front to back into a seekable file: each entry is
/// streamed through deflate, then its CRC-32 and sizes are patched into its
/// local header (no data descriptors); the central directory follows the
/// last entry. No zip64: an entry, offset or directory at or past 4 GiB, or
/// more than 65535 entries, is an error. Names are stored as given (UTF-8),
/// with flag bit 11 when they are not ASCII; "made by" is Unix, so the mode
/// lands in the external attributes. No directory entries and no comment
/// are written unless the caller asks for them.
///
/// Takes ownership of `fd`. The first failure is sticky: later calls return
/// it again. `close()` is idempotent; the destructor only closes the file.
/// Not thread-safe.
class ZipWriter {
 public:
  explicit ZipWriter(int fd);
  ~ZipWriter();
  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) = delete;
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  /// Ends the current entry, if any, and begins a new one.
  [[nodiscard]] ZipResult<void> start_entry(std::string_view name,
                                            const ZipEntryOptions& options = {});
  /// Appends uncompressed bytes to the current entry.
  [[nodiscard]] ZipResult<void> write(std::span<const std::uint8_t> bytes);
  [[nodiscard]] ZipResult<void> write(std::string_view bytes);
  /// Ends the current entry and writes the central directory; the file stays
  /// open so that the caller may sync it.
  [[nodiscard]] ZipResult<void> finish();
  /// Flushes the file's data to disk (fsync).
  [[nodiscard]] ZipResult<void> sync();
  /// Closes the file; a close error is returned.
  [[nodiscard]] ZipResult<void> close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::zip
