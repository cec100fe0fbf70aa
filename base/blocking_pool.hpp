#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

/// The threads a runtime runs blocking work on (`Runtime::spawn_blocking`).
namespace kivo::base::detail {

struct RuntimeCore;

/// One piece of blocking work and the runtime core it reports back to.
/// Work that outlives its runtime's shutdown grace (and even the runtime)
/// still wakes its waiter through the core's context when it ends, so the
/// core lives until the work and everything it captured are gone.
struct BlockingJob {
  std::shared_ptr<RuntimeCore> keep;
  std::move_only_function<void()> run;
};

/// The threads of `Runtime::spawn_blocking`. Shared with its threads, which
/// are detached and hold nothing else of the runtime than what their current
/// job holds.
struct BlockingPool {
  std::mutex mutex;
  std::condition_variable work_cv;
  std::condition_variable done_cv;
  std::deque<BlockingJob> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;
};

/// Queues `job` for an idle thread of `pool`, or a new one named
/// `thread_name` while fewer than `kMaxBlockingThreads` run; once the pool
/// stopped, drops it unrun (its waiter hears the pool is gone).
void submit_blocking_job(const std::shared_ptr<BlockingPool>& pool, BlockingJob job,
                         const std::string& thread_name);

/// Drops the work not yet started and waits until `deadline` for the
/// running work; the threads end by themselves after that.
void stop_blocking_pool(BlockingPool& pool, std::chrono::steady_clock::time_point deadline);

}  // namespace kivo::base::detail
