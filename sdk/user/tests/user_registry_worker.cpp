// user_registry_worker PREFIX COUNT: creates COUNT users named PREFIX-<i>
// under $HOME; exits non-zero with the error text on the first failure.
// user_registry_worker hold: takes the registry lock, prints "held" and keeps
// it until killed (or until standard input ends).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sdk/user/registry.hpp"
#include "sdk/user/user_operations.hpp"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "hold") == 0) {
    auto lock = kivo::sdk::UserRegistry::acquire_lock();
    if (!lock) {
      std::fprintf(stderr, "%s\n", lock.error().message().c_str());
      return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
  }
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
