#include "base/blocking_pool.hpp"

#include <string_view>
#include <thread>
#include <utility>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/thread_name.hpp"

namespace kivo::base::detail {

namespace {

constexpr std::string_view kTarget = "kivo_base::runtime";

thread_local const BlockingPool* t_blocking_pool = nullptr;

void run_blocking_thread(const std::shared_ptr<BlockingPool>& pool, const std::string& name) {
  set_current_thread_name(name);
  t_blocking_pool = pool.get();
  std::unique_lock lock(pool->mutex);
  for (;;) {
    if (!pool->queue.empty()) {
      auto job = std::move(pool->queue.front());
      pool->queue.pop_front();
      lock.unlock();
      job.run();
      // What it captured goes before the lock is taken again, and before the
      // core: that may be the last hold on a runtime already destroyed.
      job.run = nullptr;
      job.keep.reset();
      lock.lock();
      continue;
    }
    if (pool->stopping) break;
    ++pool->idle;
    const bool woken = pool->work_cv.wait_for(
        lock, kBlockingKeepAlive, [&] { return !pool->queue.empty() || pool->stopping; });
    --pool->idle;
    if (!woken) break;
  }
  --pool->threads;
  pool->done_cv.notify_all();
}

}  // namespace

void submit_blocking_job(const std::shared_ptr<BlockingPool>& pool, BlockingJob job,
                         const std::string& thread_name) {
  std::unique_lock lock(pool->mutex);
  if (pool->stopping) {
    lock.unlock();
    return;  // `job` is dropped here: its waiter hears the pool is gone
  }
  pool->queue.push_back(std::move(job));
  if (pool->idle >= pool->queue.size()) {
    pool->work_cv.notify_one();
  } else if (pool->threads < kMaxBlockingThreads) {
    ++pool->threads;
    std::thread([pool, thread_name] { run_blocking_thread(pool, thread_name); }).detach();
  }
}

void stop_blocking_pool(BlockingPool& pool, std::chrono::steady_clock::time_point deadline) {
  std::deque<BlockingJob> dropped;
  std::unique_lock lock(pool.mutex);
  pool.stopping = true;
  dropped.swap(pool.queue);
  pool.work_cv.notify_all();
  // A blocking job that shuts its own runtime down must not wait for itself.
  const std::size_t own = t_blocking_pool == &pool ? 1 : 0;
  if (!pool.done_cv.wait_until(lock, deadline, [&] { return pool.threads <= own; })) {
    KIVO_WARN(kTarget, "{} blocking threads still running at shutdown", pool.threads - own);
  }
  lock.unlock();
}

}  // namespace kivo::base::detail
