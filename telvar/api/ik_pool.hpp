#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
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
  /// are stopped again).
  IkPool(std::size_t workers, const std::string& name_prefix);
  ~IkPool();
  IkPool(const IkPool&) = delete;
  IkPool& operator=(const IkPool&) = delete;

  std::size_t size() const { return threads_.size(); }

  /// Runs task(i) on worker i for every worker and waits for all. The first
  /// exception (by task index) is rethrown here. One caller at a time.
  void run(const std::function<void(std::size_t)>& task);

  /// Runs task(i) once for every i below `size()` and returns when all have
  /// finished. Each task runs on whichever thread claims it first: the
  /// caller claims tasks too while the workers it woke join in, so a run
  /// never waits for a worker that is still waking, and one whose workers
  /// are all slow to wake costs what running the tasks in turn costs. The
  /// first exception (by task index) is rethrown here. One caller at a time.
  void run_shared(const std::function<void(std::size_t)>& task);

 private:
  void start(const std::function<void(std::size_t)>& task, bool pinned);
  // Runs task `index` and counts it done; true when it was the last.
  bool finish_one(std::size_t index);
  // Claims and runs tasks of run `id` until none is left.
  void claim_tasks(std::uint32_t id);
  void wait_all_done();
  void worker_loop(std::size_t index, std::string name);
  void stop();

  // Bumped by each run (and by stop): the workers sleep on it.
  std::atomic<std::uint32_t> generation_{0};
  // The run's id in the high bits, the next unclaimed task in the low 8.
  std::atomic<std::uint64_t> claim_{0};
  // Tasks finished in this run; the caller sleeps on it.
  std::atomic<std::uint32_t> done_{0};
  std::atomic<bool> stopping_{false};
  // Written by the caller before `generation_` moves, read after.
  const std::function<void(std::size_t)>* task_ = nullptr;
  bool pinned_ = false;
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
