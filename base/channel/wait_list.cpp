#include "base/channel/wait_list.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <sys/eventfd.h>
#include <unistd.h>

namespace kivo::base::detail {

bool block(std::unique_lock<std::mutex>& lock, WaitList& list,
           std::optional<std::chrono::steady_clock::time_point> deadline) {
  struct Parked final : WaitList::Waiter {
    bool woken = false;
    std::condition_variable cv;
    void resume(std::error_code) override {
      woken = true;
      cv.notify_one();
    }
  };
  auto w = std::make_shared<Parked>();
  Parked& parked = *w;
  list.push(w);
  if (deadline) {
    parked.cv.wait_until(lock, *deadline, [&] { return parked.woken; });
  } else {
    parked.cv.wait(lock, [&] { return parked.woken; });
  }
  if (!parked.woken) list.remove(parked);
  return parked.woken;
}

WakeFd::WakeFd() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeFd::~WakeFd() {
  if (fd_ >= 0) ::close(fd_);
}

void WakeFd::signal() const {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(fd_, &one, sizeof one);
}

void WakeFd::clear() const {
  std::uint64_t n = 0;
  [[maybe_unused]] const auto r = ::read(fd_, &n, sizeof n);
}

const std::shared_ptr<WakeFd>& thread_wake_fd() {
  thread_local const std::shared_ptr<WakeFd> wake = std::make_shared<WakeFd>();
  return wake;
}

bool drive(std::unique_lock<std::mutex>& lock, WaitList& list,
           std::optional<std::chrono::steady_clock::time_point> deadline, BlockingDriver& driver) {
  struct Driven final : WaitList::Waiter {
    std::atomic<bool> woken{false};
    bool signalled = false;
    std::thread::id owner = std::this_thread::get_id();
    std::shared_ptr<WakeFd> wake = thread_wake_fd();
    void resume(std::error_code) override {
      woken.store(true, std::memory_order_release);
      if (std::this_thread::get_id() != owner) {
        signalled = true;
        wake->signal();
      }
    }
  };
  auto w = std::make_shared<Driven>();
  Driven& driven = *w;
  if (driven.wake->fd() < 0) return block(lock, list, deadline);
  list.push(w);
  lock.unlock();
  driver.wait(driven.woken, driven.wake, deadline);
  lock.lock();
  // `resume` runs under the lock: after it, nothing more signals.
  const bool woken = driven.woken.load(std::memory_order_acquire);
  if (!woken) list.remove(driven);
  if (driven.signalled) driven.wake->clear();
  return woken;
}

}  // namespace kivo::base::detail
