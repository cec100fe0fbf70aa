#pragma once

// Counts every global allocation of a benchmark program. Include it in
// exactly one source file of the program: it replaces operator new.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace kivo::bench {
inline std::atomic<std::int64_t> g_allocs{0};
}  // namespace kivo::bench

void* operator new(std::size_t n) {
  kivo::bench::g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
