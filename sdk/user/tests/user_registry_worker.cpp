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
    std::string name = prefix + "-" + std::to_string(i);
    // The lock wait is bounded; on a loaded machine one may run out, which is
    // not what the callers test (lost or doubled users), so such a create is
    // retried a few times.
    auto created = kivo::sdk::user::create_user(name, std::nullopt, std::nullopt);
    for (int retry = 0; retry < 20 && !created &&
                        created.error().message().find("timed out acquiring") != std::string::npos;
         ++retry) {
      created = kivo::sdk::user::create_user(name, std::nullopt, std::nullopt);
    }
    if (!created) {
      std::fprintf(stderr, "%s\n", created.error().message().c_str());
      return 1;
    }
  }
  return 0;
}
