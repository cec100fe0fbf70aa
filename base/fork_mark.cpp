#include "base/fork_mark.hpp"

#include <atomic>

#include <pthread.h>

namespace kivo::base {

namespace {

/// Forks between the first mark of the process's line and this process.
std::atomic<std::uint64_t> g_forks{0};

// Runs in the child alone, before fork returns there: one lock-free store.
void count_fork() noexcept { g_forks.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t forks_now() noexcept {
  // Installed before the first mark is taken, so every later fork counts.
  static const bool installed = ::pthread_atfork(nullptr, nullptr, &count_fork) == 0;
  (void)installed;
  return g_forks.load(std::memory_order_relaxed);
}

}  // namespace

ForkMark::ForkMark() noexcept : forks_(forks_now()) {}

bool ForkMark::inherited() const noexcept {
  return g_forks.load(std::memory_order_relaxed) != forks_;
}

}  // namespace kivo::base
