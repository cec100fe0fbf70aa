#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kivo::telvar::api {

/// A fixed set of persistent worker threads for fork-join work over one
/// task per worker.
class IkPool {
 public:
  /// Starts `workers` threads named "{name_prefix}{i}". Throws
  /// `std::system_error` when a thread cannot be started (the started ones
  /// are stopped again), `std::invalid_argument` for more than 31 workers.
  IkPool(std::size_t workers, const std::string& name_prefix);
  ~IkPool();
  IkPool(const IkPool&) = delete;
  IkPool& operator=(const IkPool&) = delete;

  std::size_t size() const { return threads_.size(); }

  /// Runs task(i) on worker i for every worker and waits for all. The first
  /// exception (by task index) is rethrown here. One caller at a time.
  void run(const std::function<void(std::size_t)>& task);

  /// Runs task(i) once for every i below `size()` and returns when all have
  /// finished. Task i has a home, the same every run: task 0 the caller,
  /// task i worker i; only the workers with a home task are woken. Each
  /// thread runs its home task first and then takes any task no one has
  /// started yet, so a run never waits for a worker that is still waking,
  /// and one whose workers are all slow to wake costs what running the
  /// tasks in turn costs; a task mostly stays on one thread, whose cache
  /// still holds what it used the run before. The first exception (by task
  /// index) is rethrown here. One caller at a time.
  void run_shared(const std::function<void(std::size_t)>& task);

 private:
  /// One worker's wake-up word, on a cache line of its own.
  struct alignas(64) Bell {
    std::atomic<std::uint32_t> rung{0};
  };

  void start(const std::function<void(std::size_t)>& task, bool pinned);
  void ring(std::size_t worker);
  // Runs task `index` and counts it done; true when it was the last.
  bool finish_one(std::size_t index);
  // Claims task `index` of run `id`; false when taken or the run is over.
  bool try_claim(std::uint32_t id, std::size_t index);
  // Runs `home`, then every task of run `id` still unclaimed.
  void claim_tasks(std::uint32_t id, std::size_t home);
  void wait_all_done();
  void worker_loop(std::size_t index, std::string name);
  void stop();

  // One bell per worker: a run rings the workers it needs (and stop all).
  std::unique_ptr<Bell[]> bells_;
  // The run's id in the high 32 bits, the pinned flag in bit 31, and one
  // bit per task claimed in the bits below.
  std::atomic<std::uint64_t> claim_{0};
  // Tasks finished in this run; the caller sleeps on it.
  std::atomic<std::uint32_t> done_{0};
  std::atomic<bool> stopping_{false};
  // Written by the caller before a bell rings, read after.
  const std::function<void(std::size_t)>* task_ = nullptr;
  std::uint32_t run_id_ = 0;
  // errors_[i] is written by the thread that ran task i, read by the caller
  // once `done_` says so.
  std::vector<std::exception_ptr> errors_;

  std::mutex start_mutex_;
  std::condition_variable started_cv_;
  std::size_t started_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace kivo::telvar::api
