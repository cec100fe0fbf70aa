#include "sdk/telemetry/host.hpp"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include <fmt/core.h>

#include "base/text.hpp"

namespace kivo::sdk::telemetry {

namespace fs = std::filesystem;

namespace {

// KEY=value lines of an os-release file; values may be quoted.
std::optional<std::string> release_field(const std::vector<std::string>& lines,
                                         std::string_view key) {
  for (const auto& line : lines) {
    std::string_view l = line;
    if (!l.starts_with(key) || l.size() <= key.size() || l[key.size()] != '=') continue;
    std::string_view v = l.substr(key.size() + 1);
    std::string out;
    if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
      char quote = v.front();
      for (std::size_t i = 1; i < v.size() && v[i] != quote; ++i) {
        if (quote == '"' && v[i] == '\\' && i + 1 < v.size()) ++i;
        out += v[i];
      }
    } else {
      out = std::string(base::trim_unicode_whitespace(v));
    }
    return out;
  }
  return std::nullopt;
}

// Up to three dot-separated numbers, missing ones 0.
std::optional<std::string> semantic(std::string_view text) {
  std::uint64_t parts[3] = {0, 0, 0};
  std::size_t n = 0;
  while (true) {
    if (n == 3) return std::nullopt;
    auto dot = text.find('.');
    auto part = text.substr(0, dot);
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[n]);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    ++n;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return fmt::format("{}.{}.{}", parts[0], parts[1], parts[2]);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

Environment process_environment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::string os_version(const HostFiles& files) {
  for (const auto& path : files.os_release) {
    std::ifstream in(path);
    if (!in) continue;
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    auto version = release_field(lines, "VERSION_ID");
    auto build = release_field(lines, "BUILD_ID");
    bool rolling_word = version && equals_ignoring_case(*version, "rolling");
    if (version && !version->empty() && !rolling_word) {
      return semantic(*version).value_or(*version);
    }
    // Rolling distributions name a build instead of a version.
    if (rolling_word || (build && !build->empty())) {
      if (build && !build->empty() && !equals_ignoring_case(*build, "rolling")) {
        return fmt::format("Rolling Release ({})", *build);
      }
      return "Rolling Release";
    }
    return "Unknown";
  }
  return "Unknown";
}

std::string locale_name(const Environment& env) {
  std::string found;
  if (auto language = env("LANGUAGE")) {
    std::string_view rest = *language;
    while (found.empty() && !rest.empty()) {
      auto colon = rest.find(':');
      found = std::string(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (!found.empty()) break;
    if (auto value = env(name)) found = *value;
  }
  found = found.substr(0, found.find_first_of(".@"));
  for (char& c : found) {
    if (c == '_') c = '-';
  }
  return found;
}

std::string timezone_name(const HostFiles& files) {
  std::error_code ec;
  auto target = fs::read_symlink(files.localtime, ec);
  if (!ec) {
    std::string text = target.string();
    constexpr std::string_view kMarker = "zoneinfo/";
    if (auto at = text.find(kMarker); at != std::string::npos) {
      std::string name = text.substr(at + kMarker.size());
      for (std::string_view prefix : {"posix/", "right/"}) {
        if (name.starts_with(prefix)) name.erase(0, prefix.size());
      }
      if (!name.empty()) return name;
    }
  }
  std::ifstream in(files.timezone);
  std::string line;
  if (in && std::getline(in, line)) return std::string(base::trim_unicode_whitespace(line));
  return {};
}

}  // namespace kivo::sdk::telemetry
