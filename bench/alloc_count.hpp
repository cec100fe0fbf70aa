#pragma once

// Counts every global allocation of a benchmark program. Include it in
// exactly one source file of the program: it replaces operator new and
// aligned_alloc, which asio takes its handler and coroutine-frame blocks
// from.
#include <malloc.h>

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

void* operator new(std::size_t n, std::align_val_t align) {
  kivo::bench::g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = ::memalign(static_cast<std::size_t>(align), n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

extern "C" void* aligned_alloc(std::size_t align, std::size_t n) noexcept {
  kivo::bench::g_allocs.fetch_add(1, std::memory_order_relaxed);
  return ::memalign(align, n);
}
