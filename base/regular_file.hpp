#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"

/// Reading files. A file named from outside is read with `read_regular_file`:
/// only a regular file is read, and opening never blocks (a FIFO, a device or
/// a directory is refused at once instead of freezing the reader or reading
/// without end).
namespace kivo::base {

/// Takes one chunk of a file being read; false stops the reading.
using ChunkSink = std::function<bool(std::string_view chunk)>;

/// Reads `fd` to its end a chunk at a time, again after an interrupted read,
/// until `sink` returns false. The failing read's errno.
[[nodiscard]] std::expected<void, int> read_chunks(int fd, const ChunkSink& sink);

/// Opens `path` read-only and reads it as `read_chunks` does, then closes it.
/// The errno of the failing open or read: whatever opens is read, so a
/// directory fails at its first read and a FIFO waits for a writer.
[[nodiscard]] std::expected<void, int> read_file_chunks(const std::filesystem::path& path,
                                                        const ChunkSink& sink);

/// The text of a refused file that is not a regular file.
inline constexpr const char* kNotRegularFile = "not a regular file";

/// Why a file was not read.
struct FileReadError {
  using IsDisplayError = void;
  enum class Kind : std::uint8_t {
    /// The system refused the open or a read: `os_error`.
    Os,
    /// A FIFO, a device, a directory: `kNotRegularFile`.
    NotRegular,
    /// The file is (or grew) larger than `max_size`.
    TooLarge,
  };
  Kind kind = Kind::Os;
  int os_error = 0;
  std::size_t max_size = 0;
  /// `TooLarge`: the file's size when it was opened, or what was read of it
  /// when it grew past `max_size` (then only a lower bound).
  std::uint64_t size = 0;

  /// The system's text, `kNotRegularFile`, or "larger than {max_size} bytes".
  std::string message() const;
};

/// The whole file, at most `max_size` bytes of it; a larger one is refused
/// by its size before anything is read.
[[nodiscard]] std::expected<std::string, FileReadError> read_regular_file(
    const std::filesystem::path& path, std::size_t max_size = SIZE_MAX);

/// Reads the whole file through a small buffer and keeps nothing: whether
/// every byte of it can be read. Errors as `read_regular_file`.
[[nodiscard]] std::expected<void, FileReadError> check_regular_file_readable(
    const std::filesystem::path& path);

}  // namespace kivo::base
