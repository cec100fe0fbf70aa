#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/redirect_error.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <sys/eventfd.h>
#include <unistd.h>

/// The one parking mechanism under every channel, the async mutex, the
/// cancellation token and task joins: coroutines and plain threads wait in
/// one FIFO list guarded by the owner's mutex; whoever changes the state
/// wakes them while holding that mutex.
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

/// Throws `operation_aborted` when the running task has been aborted. Call
/// under the owner's mutex before taking anything: whatever was put there
/// after the abort returned is then never taken by the aborted task.
[[noreturn, gnu::cold, gnu::noinline]] inline void throw_aborted() {
  throw asio::system_error(asio::error::operation_aborted);
}
inline void throw_if_aborted() {
  if (running_task_aborted()) throw_aborted();
}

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
        w->resume(asio::error::operation_aborted);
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

/// A hold on the runtime running the calling thread when `context` is that
/// runtime's context; null elsewhere (a plain thread, another context).
std::shared_ptr<void> hold_runtime_of(const asio::execution_context& context) noexcept;

/// A parked coroutine: its completion handler and the executor it resumes on.
/// It holds the runtime whose task it is: the other end of a wait may
/// outlive the runtime, and both the wake (a post) and the handler's
/// destruction (which posts the frame's unwinding) need its context.
template <class Handler, class Executor>
class HandlerWaiter final : public WaitList::Waiter {
 public:
  HandlerWaiter(Handler handler, Executor ex)
      : runtime_(hold_runtime_of(asio::query(ex, asio::execution::context))),
        handler_(std::move(handler)),
        ex_(std::move(ex)) {}

  void resume(std::error_code ec) override {
    asio::post(ex_, [h = std::move(handler_), ec]() mutable { std::move(h)(ec); });
  }

 private:
  // First, so that it goes last.
  std::shared_ptr<void> runtime_;
  Handler handler_;
  Executor ex_;
};

namespace park_detail {

/// Parks the calling coroutine in `list` unless `ready()` (checked under
/// `*mutex`) already holds, completing through `token` with the wake's error
/// code: none once woken, `operation_aborted` when cancelled while still
/// parked or when its task was aborted before it got here (then `ready()` is
/// not even tried). `owner` keeps mutex and list alive for the cancellation
/// handler.
template <class Ready, class Token>
auto initiate(std::shared_ptr<void> owner, std::mutex* mutex, WaitList* list, Ready ready,
              Token token) {
  auto init = [owner = std::move(owner), mutex, list, ready = std::move(ready)](auto handler) mutable {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler);
    // Runs on the task's strand inside its handler, so this is our task.
    const AbortFlag* abort = t_running_task_abort;
    std::unique_lock lock(*mutex);
    const bool aborted = abort != nullptr && raised(*abort);
    if (aborted || ready()) {
      lock.unlock();
      const std::error_code ec = aborted ? asio::error::operation_aborted : std::error_code{};
      asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
      return;
    }
    auto w = std::make_shared<HandlerWaiter<decltype(handler), decltype(ex)>>(std::move(handler),
                                                                              std::move(ex));
    if (abort != nullptr) w->abort = *abort;
    std::weak_ptr<WaitList::Waiter> weak = w;
    list->push(std::move(w));
    if (slot.is_connected()) {
      // Runs on the coroutine's executor, never concurrently with it.
      slot.assign([owner, mutex, list, weak = std::move(weak)](asio::cancellation_type) {
        std::lock_guard guard(*mutex);
        auto waiter = weak.lock();
        if (!waiter || !list->remove(*waiter)) return;
        waiter->resume(asio::error::operation_aborted);
      });
    }
  };
  return asio::async_initiate<Token, void(std::error_code)>(std::move(init), token);
}

}  // namespace park_detail

/// Suspends the calling coroutine in `list` unless `ready()` (checked under
/// `*mutex`) already holds. Completes once woken (even if the coroutine was
/// cancelled after the wake); throws `asio::system_error(operation_aborted)`
/// when cancelled while still parked, or when its task was aborted before it
/// got here (then `ready()` is not even tried). `owner` keeps mutex and list
/// alive for the cancellation handler. Used directly where a wake hands
/// something over (the async mutex); everything else uses `park`.
template <class Ready>
asio::awaitable<void> park_raw(std::shared_ptr<void> owner, std::mutex* mutex, WaitList* list,
                               Ready ready) {
  return park_detail::initiate(std::move(owner), mutex, list, std::move(ready),
                               asio::use_awaitable);
}

/// `park_raw` for waiters that re-check their condition after waking, so
/// nothing is ever handed over by a wake. A coroutine cancelled (or its task
/// aborted) after it was woken does not go on to take anything (it throws
/// `operation_aborted` instead), and passes its wake to the next waiter so
/// none is lost.
template <class Ready>
asio::awaitable<void> park(std::shared_ptr<void> owner, std::mutex* mutex, WaitList* list,
                           Ready ready) {
  co_await park_raw(owner, mutex, list, std::move(ready));
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none || running_task_aborted()) {
    {
      std::lock_guard lock(*mutex);
      list->wake_one();
    }
    throw asio::system_error(asio::error::operation_aborted);
  }
}

/// `park` for waits that only learn that something is ready and take
/// nothing (a receiver's `ready()`): a cancelled wait is a normal outcome,
/// so it returns instead of throwing, and a wake it got but can no longer
/// use passes on to the next waiter. Racing such waits against each other
/// with `||` costs no exception. Only an aborted task still throws
/// `operation_aborted`, so that the task ends.
template <class Ready>
asio::awaitable<void> park_ready(std::shared_ptr<void> owner, std::mutex* mutex, WaitList* list,
                                 Ready ready) {
  std::error_code ec;
  co_await park_detail::initiate(owner, mutex, list, std::move(ready),
                                 asio::redirect_error(asio::use_awaitable, ec));
  const bool aborted = running_task_aborted();
  auto state = co_await asio::this_coro::cancellation_state;
  const bool cancelled = state.cancelled() != asio::cancellation_type::none;
  if (!ec && (aborted || cancelled)) {
    std::lock_guard lock(*mutex);
    list->wake_one();
  }
  if (aborted) throw_aborted();
}

/// Blocks the calling thread in `list` (lock held on entry and exit) until
/// woken or `deadline`; false on timeout.
inline bool block(std::unique_lock<std::mutex>& lock, WaitList& list,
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

/// A thread's wake-up that `poll` can wait for beside other descriptors: an
/// eventfd, one per thread, kept open for as long as anyone holds it (a
/// signal that comes late only makes a later wait look once more).
class WakeFd {
 public:
  WakeFd() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~WakeFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;

  /// -1 when the eventfd could not be made.
  int fd() const { return fd_; }
  void signal() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(fd_, &one, sizeof one);
  }
  /// Takes the signals so far.
  void clear() const {
    std::uint64_t n = 0;
    [[maybe_unused]] const auto r = ::read(fd_, &n, sizeof n);
  }

 private:
  int fd_;
};

/// The calling thread's `WakeFd`.
inline const std::shared_ptr<WakeFd>& thread_wake_fd() {
  thread_local const std::shared_ptr<WakeFd> wake = std::make_shared<WakeFd>();
  return wake;
}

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
inline bool drive(std::unique_lock<std::mutex>& lock, WaitList& list,
                  std::optional<std::chrono::steady_clock::time_point> deadline,
                  BlockingDriver& driver) {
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

/// Deadline for an optional relative timeout.
inline std::optional<std::chrono::steady_clock::time_point> deadline_after(
    std::optional<std::chrono::milliseconds> timeout) {
  if (!timeout) return std::nullopt;
  return std::chrono::steady_clock::now() + *timeout;
}

}  // namespace kivo::base::detail
