// user_registry_worker PREFIX COUNT: creates COUNT users named PREFIX-<i>
// under $HOME; exits non-zero with the error text on the first failure.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sdk/user/user_operations.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::string prefix = argv[1];
  int count = std::atoi(argv[2]);
  for (int i = 0; i < count; ++i) {
    auto created = kivo::sdk::user::create_user(prefix + "-" + std::to_string(i), std::nullopt,
                                                std::nullopt);
    if (!created) {
      std::fprintf(stderr, "%s\n", created.error().message().c_str());
      return 1;
    }
  }
  return 0;
}
