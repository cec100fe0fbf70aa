#include "sdk/params/param_file.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <string>

#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/regular_file.hpp"
#include "base/text.hpp"
#include "core/payload/param_toml.hpp"
#include "sdk/error/internal_errors.hpp"
#include "sdk/storage/dirs.hpp"

namespace kivo::sdk::params {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotUtf8 = "file is not valid UTF-8";

// Parameter files are user input, and the TOML parser trips over some of it
// (an assertion, unreachable code) instead of failing cleanly. This pass
// refuses what TOML never allows before the parser sees it: bytes that are
// not UTF-8, control characters other than tab, CR and LF, non-ASCII text
// outside strings and comments, and a table header broken over two lines.
std::optional<std::string> precheck_toml(std::string_view text) {
  enum class In { Code, Header, Comment, Basic, Literal, MultiBasic, MultiLiteral };
  In in = In::Code;
  In header_string_return = In::Code;
  std::size_t line = 1, column = 1;
  bool line_start = true;  // nothing but blanks before, on this line
  int depth = 0;           // open arrays and inline tables of a value
  auto fail = [&](std::string_view what) {
    return fmt::format("{} (line {}, column {})", what, line, column);
  };
  auto at = [&](std::size_t i, std::string_view s) { return text.substr(i, s.size()) == s; };
  // A byte order mark is no text of the file.
  const std::size_t start = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  for (std::size_t i = start; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    if (c >= 0x80) {
      len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      if (c < 0xC2 || c > 0xF4 || i + len > text.size() ||
          !base::is_valid_utf8(text.substr(i, len))) {
        return fail("invalid UTF-8 sequence");
      }
      if (in == In::Code || in == In::Header) {
        return fail("non-ASCII characters are only allowed in strings and comments");
      }
    } else if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7F) {
      return fail(fmt::format("control character U+{:04X} is not allowed", c));
    }
    if (c == '\n') {
      // A comment or a one-line string ends here, back where it began.
      if (in == In::Comment || in == In::Basic || in == In::Literal) in = header_string_return;
      if (in == In::Header) return fail("table header must end on its own line");
      ++line;
      column = 1;
      line_start = true;
      ++i;
      continue;
    }
    const bool was_line_start = line_start;
    if (c != ' ' && c != '\t' && c != '\r') line_start = false;
    switch (in) {
      case In::Code:
      case In::Header:
        header_string_return = in;
        if (c == '#') {
          in = In::Comment;
        } else if (at(i, R"(""")")) {
          in = In::MultiBasic;
          len = 3;
        } else if (at(i, "'''")) {
          in = In::MultiLiteral;
          len = 3;
        } else if (c == '"') {
          in = In::Basic;
        } else if (c == '\'') {
          in = In::Literal;
        } else if (in == In::Header) {
          if (c == ']') in = In::Code;
        } else if (c == '[' && depth == 0 && was_line_start) {
          in = In::Header;
        } else if (c == '[' || c == '{') {
          ++depth;
        } else if ((c == ']' || c == '}') && depth > 0) {
          --depth;
        }
        break;
      case In::Comment:
        break;
      case In::Basic:
      case In::MultiBasic:
        if (c == '\\') {
          len = i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0x80 &&
                        text[i + 1] != '\n'
                    ? 2
                    : 1;
        } else if (in == In::Basic && c == '"') {
          in = header_string_return;
        } else if (in == In::MultiBasic && at(i, R"(""")")) {
          in = In::Code;
          len = 3;
        }
        break;
      case In::Literal:
        if (c == '\'') in = header_string_return;
        break;
      case In::MultiLiteral:
        if (at(i, "'''")) {
          in = In::Code;
          len = 3;
        }
        break;
    }
    column += c >= 0x80 ? 1 : len;
    i += len;
  }
  return std::nullopt;
}

}  // namespace

SdkResult<fs::path> param_file_path(std::string_view user_id, std::string_view device_sn) {
  KIVO_TRY(storage::validate_user_id(user_id));
  KIVO_TRY(storage::validate_device_sn(device_sn));
  return storage::user_base_dir(user_id) / "params" / fmt::format("{}.toml", device_sn);
}

std::string TextFileError::message() const {
  return not_utf8() ? std::string(kNotUtf8) : base::errno_text(error);
}

std::expected<std::string, TextFileError> read_text_file(const fs::path& path) {
  std::string text;
  auto read = base::read_file_chunks(path, [&](std::string_view chunk) {
    text.append(chunk);
    return true;
  });
  if (!read) return std::unexpected(TextFileError{read.error()});
  if (!base::is_valid_utf8(text)) return std::unexpected(TextFileError{});
  return text;
}

std::expected<core::payload::ParamTable, std::string> parse_toml(std::string_view text,
                                                                 const fs::path& source) {
  if (auto refused = precheck_toml(text)) return std::unexpected(std::move(*refused));
  return core::payload::parse_toml_table(text, source.string());
}

SdkResult<core::payload::ParamTable> read_param_file(std::string_view device_sn,
                                                    std::string_view user_id) {
  fs::path path = KIVO_TRY(param_file_path(user_id, device_sn));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A device reached over the network was once known by its network key
    // ('.' as '_'); its file under that spelling is still its own. Saves
    // write the real spelling, which is read first from then on.
    std::string key(device_sn);
    std::replace(key.begin(), key.end(), '.', '_');
    if (key == device_sn) return core::payload::ParamTable{};
    path = KIVO_TRY(param_file_path(user_id, key));
    if (::stat(path.c_str(), &st) != 0) return core::payload::ParamTable{};
  }
  auto text = read_text_file(path);
  if (!text) {
    return std::unexpected(internal_error::param_file_read(path, text.error().message()));
  }
  auto table = parse_toml(*text, path);
  if (!table) {
    return std::unexpected(internal_error::param_file_parse(path, table.error()));
  }
  return std::move(*table);
}

SdkResult<void> set_aside_unparsable(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
  } else if (!S_ISREG(st.st_mode)) {
    return {};  // no user file: the replace itself fails and says so
  }
  auto text = read_text_file(path);
  std::string why;
  if (text) {
    auto table = parse_toml(*text, path);
    if (table) return {};
    why = table.error();
  } else if (text.error().not_utf8()) {
    why = text.error().message();
  } else {
    return std::unexpected(internal_error::param_file_unreadable(path, text.error().message()));
  }
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  fs::path aside = path;
  aside += fmt::format(".bad-{}", stamp);
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    return std::unexpected(
        internal_error::param_file_set_aside(path, why, aside, base::errno_text(errno)));
  }
  KIVO_WARN("kivo_sdk::params", "Param file {} failed to parse ({}); moved it to {} before saving",
            path.string(), why, aside.string());
  return {};
}

SdkResult<void> ensure_parent_dir(const fs::path& path) {
  fs::path dir = path.parent_path();
  if (dir.empty()) return {};
  std::error_code ec;
  base::create_private_directories(dir, ec);
  if (ec) {
    return std::unexpected(internal_error::directory_create(dir, ec.message()));
  }
  return {};
}

}  // namespace kivo::sdk::params
