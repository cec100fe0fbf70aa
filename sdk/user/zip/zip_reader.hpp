#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sdk/user/zip/zip_error.hpp"

namespace kivo::zip {

/// Compression methods the reader decodes.
inline constexpr std::uint16_t kMethodStored = 0;
inline constexpr std::uint16_t kMethodDeflate = 8;
inline constexpr std::uint16_t kMethodBzip2 = 12;
inline constexpr std::uint16_t kMethodZstd = 93;

/// One entry of the central directory, zip64 values already applied.
struct ZipEntryInfo {
  /// UTF-8: the stored bytes when flag bit 11 is set, else decoded from
  /// CP437. Kept whole, NUL bytes included; callers check it.
  std::string name;
  std::uint16_t version_made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t dos_time = 0;
  std::uint16_t dos_date = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;  ///< from the start of the archive's own data
  std::uint32_t external_attributes = 0;
};

/// Decoder of one entry's compressed bytes (stored, deflate, bzip2, zstd).
class EntryDecoder;

/// Decompressed bytes of one entry, pulled through the caller's buffer.
/// Reads the archive's file by offset, so it borrows the `ZipArchive` it
/// came from, which must outlive it. Not thread-safe.
class ZipEntryReader {
 public:
  ZipEntryReader(ZipEntryReader&&) noexcept;
  ZipEntryReader& operator=(ZipEntryReader&&) noexcept;
  ~ZipEntryReader();

  /// Fills `out` with up to its size in decompressed bytes. 0 means the end
  /// of the entry, reached only after its size and CRC-32 matched the
  /// central directory; a mismatch, damaged data or data beyond the recorded
  /// size is an error. Interrupted reads are retried.
  [[nodiscard]] ZipResult<std::size_t> read(std::span<std::uint8_t> out);

 private:
  friend class ZipArchive;
  ZipEntryReader(int fd, const ZipEntryInfo& info, std::uint64_t data_offset,
                 std::unique_ptr<EntryDecoder> decoder);

  [[nodiscard]] ZipResult<void> refill();
  [[nodiscard]] ZipResult<void> finish();

  int fd_;
  std::uint64_t next_offset_;     ///< file offset of the next compressed byte
  std::uint64_t remaining_in_;    ///< compressed bytes not yet read from the file
  std::uint64_t expected_size_;
  std::uint32_t expected_crc_;
  std::uint64_t produced_ = 0;
  std::uint32_t crc_ = 0;
  bool done_ = false;
  std::unique_ptr<EntryDecoder> decoder_;
  std::vector<std::uint8_t> in_;  ///< compressed bytes read ahead
  std::size_t in_pos_ = 0;
  std::size_t in_len_ = 0;
};

/// A zip archive opened for reading: the central directory is read once,
/// entries are decompressed on demand. Accepts zip64 records and extra
/// fields, data descriptors (sizes come from the central directory) and data
/// prepended to the archive; refuses multi-disk archives and offsets that
/// point outside it. `entry` may be called from several threads at once.
class ZipArchive {
 public:
  /// Takes ownership of `fd` (closed on failure too) and reads the central
  /// directory.
  [[nodiscard]] static ZipResult<ZipArchive> open(int fd);

  ZipArchive(ZipArchive&& other) noexcept;
  ZipArchive& operator=(ZipArchive&&) = delete;
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;
  ~ZipArchive();

  /// Central-directory entries in archive order.
  const std::vector<ZipEntryInfo>& entries() const { return entries_; }

  /// Opens entry `index`: checks its local header, refuses encryption and
  /// methods other than stored, deflate, bzip2 and zstd.
  [[nodiscard]] ZipResult<ZipEntryReader> entry(std::size_t index) const;

 private:
  ZipArchive(int fd, std::uint64_t data_start, std::uint64_t data_end,
             std::vector<ZipEntryInfo> entries);

  int fd_;
  std::uint64_t data_start_;  ///< where the archive's offset 0 lies in the file
  std::uint64_t data_end_;    ///< start of the central directory in the file
  std::vector<ZipEntryInfo> entries_;
};

/// CP437 bytes as UTF-8, the way zip tools read names without flag bit 11.
std::string cp437_to_utf8(std::string_view bytes);

}  // namespace kivo::zip
