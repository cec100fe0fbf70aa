#include "sdk/storage/dirs.hpp"

#include "base/home.hpp"
#include "sdk/error/internal_errors.hpp"

namespace kivo::sdk::storage {
namespace {

bool is_safe_name(std::string_view s) {
  if (s == "." || s == "..") return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

fs::path sdk_root_dir() {
  fs::path home = base::home_dir();
  if (home.empty()) return fs::path(".") / ".kivo" / "sdk";
  return home / ".kivo" / "sdk";
}

fs::path users_dir() { return sdk_root_dir() / "users"; }

fs::path user_dir(std::string_view user_id) { return users_dir() / user_id; }

fs::path user_base_dir(std::string_view user_id) {
  return user_id.empty() ? sdk_root_dir() : user_dir(user_id);
}

SdkResult<void> validate_user_id(std::string_view user_id) {
  if (user_id.empty() || (user_id.size() <= 80 && is_safe_name(user_id))) return {};
  return std::unexpected(internal_error::invalid_user_id(user_id));
}

SdkResult<void> validate_device_sn(std::string_view device_sn) {
  if (!device_sn.empty() && device_sn.size() <= 64 && is_safe_name(device_sn)) return {};
  return std::unexpected(internal_error::invalid_device_sn(device_sn));
}

}  // namespace kivo::sdk::storage
