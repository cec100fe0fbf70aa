#include "sdk/params/param_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text.hpp"
#include "sdk/error/internal_errors.hpp"
#include "sdk/user/paths.hpp"

namespace kivo::sdk::params {

namespace fs = std::filesystem;

SdkResult<fs::path> param_file_path(std::string_view user_id, std::string_view device_sn) {
  KIVO_TRY(user::validate_user_id(user_id));
  KIVO_TRY(user::validate_device_sn(device_sn));
  return user::user_base_dir(user_id) / "params" / fmt::format("{}.toml", device_sn);
}

std::expected<std::string, std::string> read_text_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::errno_text(errno));
  std::string text;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return std::unexpected(base::errno_text(error));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!base::is_valid_utf8(text)) return std::unexpected(std::string("file is not valid UTF-8"));
  return text;
}

std::expected<toml::table, std::string> parse_toml(std::string_view text, const fs::path& source) {
  try {
    return toml::parse(text, source.string());
  } catch (const toml::parse_error& e) {
    return std::unexpected(fmt::format("{} (line {}, column {})", e.description(),
                                       e.source().begin.line, e.source().begin.column));
  }
}

SdkResult<toml::table> read_param_file(std::string_view device_sn, std::string_view user_id) {
  fs::path path = KIVO_TRY(param_file_path(user_id, device_sn));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return toml::table{};
  auto text = read_text_file(path);
  if (!text) {
    return std::unexpected(internal_error::param_file_read(path, text.error()));
  }
  auto table = parse_toml(*text, path);
  if (!table) {
    return std::unexpected(internal_error::param_file_parse(path, table.error()));
  }
  return std::move(*table);
}

SdkResult<void> ensure_parent_dir(const fs::path& path) {
  fs::path dir = path.parent_path();
  if (dir.empty()) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return std::unexpected(internal_error::directory_create(dir, ec.message()));
  }
  return {};
}

}  // namespace kivo::sdk::params
