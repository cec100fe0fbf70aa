#pragma once

// Files of this checkout that tests and benchmarks use (simulators, fixtures,
// helper programs). The build names them relative to the source or build root
// (cmake/kivo.cmake: kivo_test_paths), and the roots are linked in, never
// compiled in: the compiled test code is the same in every checkout, so a
// compiler cache serves worktrees and fresh clones alike.

namespace kivo::tree_paths {

/// `relative` under this checkout's source root, as an absolute path.
const char* source_path(const char* relative);
/// `relative` under this build tree's root, as an absolute path.
const char* build_path(const char* relative);

}  // namespace kivo::tree_paths
