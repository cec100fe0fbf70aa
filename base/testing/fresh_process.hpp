#pragma once

// Tests of first use or of process-wide state (a table built lazily, a line
// said once per process, a runtime started on demand) own that state only in a
// process where no earlier test touched it.

#include <gtest/gtest.h>

namespace kivo::testing {

/// Registers "Suite.Name" to run in a process of its own: the test program
/// (base/testing/test_main.cpp) forks one for it before any test runs, and
/// leaves it out of the shared run. Returns true (for a static's initializer).
bool run_in_fresh_process(const char* suite_dot_name);

}  // namespace kivo::testing

#define KIVO_FRESH_NAME_(suite, name) kivo_fresh_##suite##_##name##_

/// A TEST that sees the process as a new one does: it runs in a process of
/// its own, so the state it measures is untouched by the program's other tests.
#define KIVO_FRESH_TEST(suite, name)                                               \
  [[maybe_unused]] static const bool KIVO_FRESH_NAME_(suite, name) =              \
      ::kivo::testing::run_in_fresh_process(#suite "." #name);                     \
  TEST(suite, name)

/// KIVO_FRESH_TEST for a fixture's test.
#define KIVO_FRESH_TEST_F(fixture, name)                                           \
  [[maybe_unused]] static const bool KIVO_FRESH_NAME_(fixture, name) =            \
      ::kivo::testing::run_in_fresh_process(#fixture "." #name);                   \
  TEST_F(fixture, name)
