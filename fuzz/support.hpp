#pragma once

// What the fuzz targets share: a check that names the broken promise, and a
// scratch directory for decoders that read files.

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace kivo::fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: broken promise: %s\n", file, line, what);
  std::abort();
}

/// A private directory under $TMPDIR (else /tmp) for the life of the
/// process, removed at exit.
inline const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "kivo-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp", __FILE__, __LINE__);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch_dir(), ec);
    });
    return std::filesystem::path(pattern);
  }();
  return dir;
}

}  // namespace kivo::fuzz

/// Aborts, so that libFuzzer keeps the input, when `cond` does not hold.
#define FUZZ_CHECK(cond) ((cond) ? void() : ::kivo::fuzz::fail(#cond, __FILE__, __LINE__))
