#include "python/module/privacy.hpp"

#include <fstream>
#include <unistd.h>
#include <iterator>
#include <system_error>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "python/build_settings.hpp"

namespace kivo::python {

std::filesystem::path storage_file(const std::filesystem::path& home) {
  return home / ".kivo" / "sdk" / "storage.json";
}

std::string privacy_notice_text(bool styled) {
  return fmt::format(
      "\n"
      "{}Privacy Notice{}\n"
      "Kivo SDK collects anonymous usage data to improve the product.\n"
      "No personal or sensitive information is collected.\n"
      "Privacy Policy: {}\n"
      "\n",
      styled ? "\x1b[1m" : "", styled ? "\x1b[0m" : "", kPrivacyPolicyUrl);
}

namespace {

nlohmann::json read_storage(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nlohmann::json::object();
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Invalid UTF-8 makes the parser throw as well, which counts as empty.
  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return nlohmann::json::object();
  return value;
}

}  // namespace

void show_privacy_notice_once(const std::filesystem::path& home, std::FILE* out) {
  if (home.empty()) return;
  auto path = storage_file(home);
  auto value = read_storage(path);
  if (value.is_object()) {
    auto it = value.find("privacy_notice_shown");
    if (it != value.end() && it->is_boolean() && it->get<bool>()) return;
  }
  // Escape codes only for a terminal, never into pipes and files.
  auto text = privacy_notice_text(isatty(fileno(out)) == 1);
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);

  // A top level that cannot take the key (null, array, number, text) is
  // replaced by an object holding only the key.
  if (!value.is_object()) value = nlohmann::json::object();
  value["privacy_notice_shown"] = true;
  std::error_code ec;
  base::create_private_directories(path.parent_path(), ec);
  // Keys come out sorted: nlohmann's object is an ordered map of std::string.
  auto body = value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  // Whole or not at all: a file cut short would show the notice again and
  // lose the other keys. Failing to store it only means showing it again.
  (void)base::write_file_atomic(path, body, {.temp_name = {}, .replace_existing = true, .private_file = true});
}

}  // namespace kivo::python
