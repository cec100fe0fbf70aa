#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>

namespace kivo::base {

namespace detail {
class BlockingSection;
}

/// While it lives, the calling thread counts as blocked: on a worker of a
/// multi-thread runtime that runtime keeps a stand-in worker meanwhile (as
/// `block_on` does), so a wait for something that itself waits on that
/// runtime cannot take its last free thread. Nothing on other threads.
class BlockingScope {
 public:
  BlockingScope();
  ~BlockingScope();
  BlockingScope(const BlockingScope&) = delete;
  BlockingScope& operator=(const BlockingScope&) = delete;

 private:
  std::unique_ptr<detail::BlockingSection> section_;
};

/// Takes `lock` (a unique or shared lock that does not own its mutex yet).
/// When the mutex is taken, the wait happens inside a `BlockingScope`: for
/// mutexes whose holder may wait for work on the caller's runtime.
template <class Lock>
void lock_blocking(Lock& lock) {
  if (lock.try_lock()) return;
  BlockingScope scope;
  lock.lock();
}

/// `m` locked for writing through `lock_blocking`.
template <class Mutex>
std::unique_lock<Mutex> unique_lock_blocking(Mutex& m) {
  std::unique_lock<Mutex> lock(m, std::defer_lock);
  lock_blocking(lock);
  return lock;
}

/// `m` locked for reading through `lock_blocking`.
template <class Mutex>
std::shared_lock<Mutex> shared_lock_blocking(Mutex& m) {
  std::shared_lock<Mutex> lock(m, std::defer_lock);
  lock_blocking(lock);
  return lock;
}

}  // namespace kivo::base
