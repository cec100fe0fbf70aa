#include "telvar/api/ik_pool.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "base/thread_name.hpp"

namespace kivo::telvar::api {

namespace {

constexpr std::uint64_t kPinned = std::uint64_t{1} << 31;
constexpr int kIdShift = 32;
constexpr std::size_t kMaxWorkers = 31;
// How long the caller polls for the last tasks before it sleeps: they run
// on workers that are awake, so they end within about one task's time,
// and sleeping would add a wake-up of the caller to the run.
constexpr auto kDoneSpin = std::chrono::microseconds(20);

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

// Sleeps while `word` holds `expected` (or until a spurious wake-up).
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
            nullptr, nullptr, 0);
}

// Wakes at most `count` threads sleeping on `word`.
void futex_wake(std::atomic<std::uint32_t>& word, int count) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count,
            nullptr, nullptr, 0);
}

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

IkPool::IkPool(std::size_t workers, const std::string& name_prefix)
    : bells_(std::make_unique<Bell[]>(workers)), errors_(workers) {
  if (workers > kMaxWorkers) throw std::invalid_argument("IkPool: at most 31 workers");
  threads_.reserve(workers);
  try {
    for (std::size_t i = 0; i < workers; ++i) {
      threads_.emplace_back(&IkPool::worker_loop, this, i, name_prefix + std::to_string(i));
    }
  } catch (...) {
    stop();
    throw;
  }
  // Return only once every worker runs under its name.
  std::unique_lock lock(start_mutex_);
  started_cv_.wait(lock, [&] { return started_ == workers; });
}

IkPool::~IkPool() { stop(); }

void IkPool::stop() {
  stopping_.store(true);
  for (std::size_t i = 0; i < threads_.size(); ++i) ring(i);
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void IkPool::ring(std::size_t worker) {
  Bell& bell = bells_[worker];
  bell.rung.fetch_add(1, std::memory_order_release);
  futex_wake(bell.rung, 1);
}

void IkPool::start(const std::function<void(std::size_t)>& task, bool pinned) {
  task_ = &task;
  for (std::exception_ptr& e : errors_) e = nullptr;
  done_.store(0, std::memory_order_relaxed);
  // Id 0 is no run: a worker that has run no pinned task holds it.
  if (++run_id_ == 0) ++run_id_;
  claim_.store((std::uint64_t{run_id_} << kIdShift) | (pinned ? kPinned : 0),
               std::memory_order_release);
  // A shared run leaves worker 0 asleep: its home task is the caller's.
  for (std::size_t i = pinned ? 0 : 1; i < threads_.size(); ++i) ring(i);
}

bool IkPool::finish_one(std::size_t index) {
  std::exception_ptr error;
  try {
    (*task_)(index);
  } catch (...) {
    error = std::current_exception();
  }
  errors_[index] = std::move(error);
  return done_.fetch_add(1, std::memory_order_acq_rel) + 1 == threads_.size();
}

bool IkPool::try_claim(std::uint32_t id, std::size_t index) {
  const std::uint64_t bit = std::uint64_t{1} << index;
  std::uint64_t c = claim_.load(std::memory_order_acquire);
  for (;;) {
    // A later run, or taken: a successful claim keeps the run from ending,
    // so the task and its slot stay valid while it runs.
    if ((c >> kIdShift) != id || (c & bit) != 0) return false;
    if (claim_.compare_exchange_weak(c, c | bit, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
      return true;
    }
  }
}

void IkPool::claim_tasks(std::uint32_t id, std::size_t home) {
  const std::size_t n = threads_.size();
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t index = (home + k) % n;
    if (try_claim(id, index) && finish_one(index)) done_.notify_one();
  }
}

void IkPool::wait_all_done() {
  const std::uint32_t n = static_cast<std::uint32_t>(threads_.size());
  std::uint32_t done = done_.load(std::memory_order_acquire);
  const auto until = std::chrono::steady_clock::now() + kDoneSpin;
  for (int i = 0; done < n; ++i) {
    relax();
    done = done_.load(std::memory_order_acquire);
    if (i % 64 == 63 && std::chrono::steady_clock::now() > until) break;
  }
  while (done < n) {
    done_.wait(done, std::memory_order_acquire);
    done = done_.load(std::memory_order_acquire);
  }
  task_ = nullptr;
  for (std::exception_ptr& e : errors_) {
    if (e) std::rethrow_exception(std::exchange(e, nullptr));
  }
}

void IkPool::run(const std::function<void(std::size_t)>& task) {
  start(task, true);
  wait_all_done();
}

void IkPool::run_shared(const std::function<void(std::size_t)>& task) {
  start(task, false);
  claim_tasks(run_id_, 0);
  wait_all_done();
}

void IkPool::worker_loop(std::size_t index, std::string name) {
  base::set_current_thread_name(name);
  {
    std::lock_guard lock(start_mutex_);
    ++started_;
  }
  started_cv_.notify_all();
  Bell& bell = bells_[index];
  std::uint32_t seen = 0;
  std::uint32_t pinned_done = 0;
  for (;;) {
    std::uint32_t now = bell.rung.load(std::memory_order_acquire);
    while (now == seen) {
      futex_wait(bell.rung, seen);
      now = bell.rung.load(std::memory_order_acquire);
    }
    seen = now;
    if (stopping_.load()) return;
    const std::uint64_t c = claim_.load(std::memory_order_acquire);
    const auto id = static_cast<std::uint32_t>(c >> kIdShift);
    if ((c & kPinned) == 0) {
      claim_tasks(id, index);
    } else if (id != pinned_done) {
      // A pinned run waits for every worker, so this is the run just woken for.
      pinned_done = id;
      if (finish_one(index)) done_.notify_one();
    }
  }
}

}  // namespace kivo::telvar::api
