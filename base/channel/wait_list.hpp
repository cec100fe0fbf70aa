#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

/// The one parking mechanism under every channel, the async mutex, the
/// cancellation token and task joins: coroutines and plain threads wait in
/// one FIFO list guarded by the owner's mutex; whoever changes the state
/// wakes them while holding that mutex. Threads park here; coroutines park
/// through "base/channel/park.hpp", which needs Asio.
namespace kivo::base::detail {

/// A spawned task's abort flag, raised by `TaskHandle::abort` before it
/// posts the cancellation to the task's strand. That cancellation may queue
/// behind the task's own next step, so every wait here consults the flag
/// too: an aborted task takes no item and no lock from then on.
using AbortFlag = std::shared_ptr<const std::atomic<bool>>;

/// The flag of the task whose handler runs on this thread; the runtime sets
/// it around each handler of a spawned task (null elsewhere).
inline thread_local const AbortFlag* t_running_task_abort = nullptr;

/// Marks the running task for the lifetime of the scope (nests).
class RunningTaskScope {
 public:
  explicit RunningTaskScope(const AbortFlag* flag) noexcept
      : prev_(std::exchange(t_running_task_abort, flag)) {}
  ~RunningTaskScope() { t_running_task_abort = prev_; }
  RunningTaskScope(const RunningTaskScope&) = delete;
  RunningTaskScope& operator=(const RunningTaskScope&) = delete;

 private:
  const AbortFlag* prev_;
};

inline bool raised(const AbortFlag& flag) noexcept {
  return flag && flag->load(std::memory_order_acquire);
}

/// True when the task running on this thread has been aborted.
inline bool running_task_aborted() noexcept {
  return t_running_task_abort != nullptr && raised(*t_running_task_abort);
}

/// Asio's `operation_aborted`: what a cancelled or aborted wait ends with.
/// Made where Asio's headers are (its category is Asio's own, not the
/// standard library's system category).
std::error_code operation_aborted() noexcept;

/// Throws `asio::system_error(operation_aborted)`.
[[noreturn, gnu::cold]] void throw_aborted();

/// Throws `operation_aborted` when the running task has been aborted. Call
/// under the owner's mutex before taking anything: whatever was put there
/// after the abort returned is then never taken by the aborted task.
inline void throw_if_aborted() {
  if (running_task_aborted()) throw_aborted();
}

/// The coroutines and threads parked on one channel, in arrival order.
/// Held by the channel's state and used only under its mutex; linked
/// waiters are kept alive by the list.
class WaitList {
 public:
  /// One parked coroutine or thread, with what resumes it in the same
  /// allocation. Linked, the list keeps it alive.
  class Waiter {
   public:
    Waiter() = default;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    virtual ~Waiter() = default;

    /// Resumes the waiter: posts a coroutine's handler to its executor or
    /// signals a blocked thread. Called at most once, under the owner's mutex.
    virtual void resume(std::error_code ec) = 0;

    /// The waiting task's abort flag (none for plain threads).
    AbortFlag abort;

   private:
    friend class WaitList;
    /// Set while linked: the list's hold on the waiter.
    std::shared_ptr<Waiter> self_;
    Waiter* prev_ = nullptr;
    Waiter* next_ = nullptr;
  };

  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  /// Waiters still parked are dropped unresumed.
  ~WaitList() {
    while (head_ != nullptr) (void)unlink(*head_);
  }

  bool empty() const { return head_ == nullptr; }

  void push(std::shared_ptr<Waiter> w) {
    Waiter& raw = *w;
    raw.prev_ = tail_;
    raw.next_ = nullptr;
    (tail_ != nullptr ? tail_->next_ : head_) = &raw;
    tail_ = &raw;
    raw.self_ = std::move(w);
  }

  /// Unlinks `w`; false when it was already woken.
  bool remove(Waiter& w) {
    if (!w.self_) return false;
    (void)unlink(w);
    return true;
  }

  /// Wakes the oldest waiter whose task was not aborted; false when none
  /// waits. Aborted waiters met on the way leave with `operation_aborted`,
  /// so a wake (or a lock handed over by it) always reaches a live waiter.
  bool wake_one(std::error_code ec = {}) {
    while (head_ != nullptr) {
      auto w = unlink(*head_);
      if (raised(w->abort)) {
        w->resume(operation_aborted());
        continue;
      }
      w->resume(ec);
      return true;
    }
    return false;
  }

  void wake_all(std::error_code ec = {}) {
    while (wake_one(ec)) {
    }
  }

 private:
  /// Takes `w` out of the list; the list's hold on it passes to the caller.
  std::shared_ptr<Waiter> unlink(Waiter& w) {
    (w.prev_ != nullptr ? w.prev_->next_ : head_) = w.next_;
    (w.next_ != nullptr ? w.next_->prev_ : tail_) = w.prev_;
    w.prev_ = nullptr;
    w.next_ = nullptr;
    return std::move(w.self_);
  }

  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

/// Blocks the calling thread in `list` (lock held on entry and exit) until
/// woken or `deadline`; false on timeout.
bool block(std::unique_lock<std::mutex>& lock, WaitList& list,
           std::optional<std::chrono::steady_clock::time_point> deadline);

/// A thread's wake-up that `poll` can wait for beside other descriptors: an
/// eventfd, one per thread, kept open for as long as anyone holds it (a
/// signal that comes late only makes a later wait look once more).
class WakeFd {
 public:
  WakeFd();
  ~WakeFd();
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;

  /// -1 when the eventfd could not be made.
  int fd() const { return fd_; }
  void signal() const;
  /// Takes the signals so far.
  void clear() const;

 private:
  int fd_;
};

/// The calling thread's `WakeFd`.
const std::shared_ptr<WakeFd>& thread_wake_fd();

/// The source of a channel's items, when it can produce them on the thread
/// that waits for them (the Zenoh session reads its sockets there): a
/// receiver blocked on such a channel hands its wait to it instead of
/// sleeping until the thread that read the item wakes it.
class BlockingDriver {
 public:
  virtual ~BlockingDriver() = default;
  /// Returns once `woken` holds or `deadline` passed, producing input on
  /// this thread meanwhile where it can. `wake` turns readable when another
  /// thread wakes the receiver. Called without the channel's lock.
  virtual void wait(const std::atomic<bool>& woken, const std::shared_ptr<WakeFd>& wake,
                    std::optional<std::chrono::steady_clock::time_point> deadline) = 0;
};

/// `block` for a channel with a driver: the driver waits (lock released
/// meanwhile); false on timeout. A wake from the waiting thread itself (an
/// item it produced) costs no system call.
bool drive(std::unique_lock<std::mutex>& lock, WaitList& list,
           std::optional<std::chrono::steady_clock::time_point> deadline, BlockingDriver& driver);

/// Deadline for an optional relative timeout.
inline std::optional<std::chrono::steady_clock::time_point> deadline_after(
    std::optional<std::chrono::milliseconds> timeout) {
  if (!timeout) return std::nullopt;
  return std::chrono::steady_clock::now() + *timeout;
}

}  // namespace kivo::base::detail
