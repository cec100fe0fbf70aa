#pragma once

#include <cstdint>

namespace kivo::base {

/// Notes the process it is made in, so that what holds it can tell, later,
/// whether it is still there or in a child forked since: a fork copies the
/// memory of every thread but runs only the forking one, so the threads that
/// process started, and whatever they held, are not in the child. Copyable;
/// `inherited` may be called from any thread.
class ForkMark {
 public:
  ForkMark() noexcept;

  /// True in a process forked (directly or through others) from the one
  /// this mark was made in, after it was made.
  bool inherited() const noexcept;

 private:
  std::uint64_t forks_;
};

}  // namespace kivo::base
