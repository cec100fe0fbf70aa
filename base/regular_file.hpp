#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

/// Reading a file named from outside: only a regular file is read, and opening
/// never blocks (a FIFO, a device or a directory is refused at once instead of
/// freezing the reader or reading without end).
namespace kivo::base {

/// The text of a refused file that is not a regular file.
inline constexpr const char* kNotRegularFile = "not a regular file";

/// The whole file; the error is the system's text, `kNotRegularFile`, or
/// "larger than {max_size} bytes" for a file that is (or grows) larger.
[[nodiscard]] std::expected<std::string, std::string> read_regular_file(
    const std::filesystem::path& path, std::size_t max_size = SIZE_MAX);

/// Reads the whole file through a small buffer and keeps nothing: whether
/// every byte of it can be read. Errors as `read_regular_file`.
[[nodiscard]] std::expected<void, std::string> check_regular_file_readable(
    const std::filesystem::path& path);

}  // namespace kivo::base
