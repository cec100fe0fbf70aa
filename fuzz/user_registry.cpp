// The SDK user registry, a TOML file any process of the user may have
// written, read from a scratch HOME. Every user id it yields either is
// refused before it names a directory or names one under the SDK's root;
// a registry that loads, saved as text and loaded again, is the same.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "fuzz/support.hpp"
#include "sdk/user/paths.hpp"
#include "sdk/user/registry.hpp"

namespace fs = std::filesystem;
namespace user = kivo::sdk::user;

namespace {

void write(std::string_view text) {
  std::ofstream out(user::registry_path(), std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

bool under(const fs::path& path, const fs::path& root) {
  const fs::path normal = path.lexically_normal();
  return std::mismatch(root.begin(), root.end(), normal.begin(), normal.end()).first == root.end();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("HOME", kivo::fuzz::scratch_dir().c_str(), 1);
  fs::create_directories(user::users_dir());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  write(std::string_view(reinterpret_cast<const char*>(data), size));
  auto registry = kivo::sdk::UserRegistry::load();
  if (!registry) return 0;
  const fs::path root = user::sdk_root_dir().lexically_normal();
  for (const auto& u : registry->users) {
    auto models = user::hand_models_dir(u.user_id);
    FUZZ_CHECK(models.has_value() == user::validate_user_id(u.user_id).has_value());
    if (!models) continue;
    FUZZ_CHECK(under(*models, root));
    // A named user never shares the default user's directory.
    if (!u.user_id.empty()) FUZZ_CHECK(under(*models, user::users_dir().lexically_normal()));
  }
  auto text = user::registry_to_toml(*registry);
  FUZZ_CHECK(text.has_value());
  write(*text);
  auto again = kivo::sdk::UserRegistry::load();
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *registry);
  return 0;
}
