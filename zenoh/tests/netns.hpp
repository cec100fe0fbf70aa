#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

/// Runs a test inside a network namespace of its own, where only loopback
/// exists and carries multicast, so scouting never leaves the test.
namespace kz::test {

inline constexpr const char* kNetnsEnv = "KZ_TEST_NETNS";

enum class Netns : std::uint8_t { Inside, Ran, Unavailable };

/// Inside the namespace: go on with the test. Outside it, runs the current
/// test again in a new namespace and reports its result (`Ran`).
inline Netns enter_netns() {
  if (std::getenv(kNetnsEnv) != nullptr) return Netns::Inside;
  if (std::system("unshare -rn true >/dev/null 2>&1") != 0) return Netns::Unavailable;
  std::array<char, 4096> self{};
  ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  EXPECT_GT(n, 0);
  if (n <= 0) return Netns::Ran;
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  std::string cmd = fmt::format(
      "unshare -rn sh -c 'ip link set lo up && ip link set lo multicast on && "
      "ip route add 224.0.0.0/4 dev lo && {}=1 exec \"$0\" --gtest_filter=\"$1\"' '{}' '{}.{}'",
      kNetnsEnv, self.data(), info->test_suite_name(), info->name());
  EXPECT_EQ(std::system(cmd.c_str()), 0) << "in the namespace: " << cmd;
  return Netns::Ran;
}

}  // namespace kz::test

/// First statement of a test that must run in its own network namespace.
#define KZ_IN_NETNS()                                                      \
  do {                                                                     \
    switch (::kz::test::enter_netns()) {                                   \
      case ::kz::test::Netns::Inside:                                      \
        break;                                                             \
      case ::kz::test::Netns::Ran:                                         \
        return;                                                            \
      case ::kz::test::Netns::Unavailable:                                 \
        GTEST_SKIP() << "no network namespaces here (unshare -rn failed)"; \
    }                                                                      \
  } while (false)

namespace kz::test {}  // namespace kz::test
