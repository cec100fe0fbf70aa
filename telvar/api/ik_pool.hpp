#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kivo::telvar::api {

/// A fixed set of persistent worker threads for fork-join work: `run`
/// hands task i to worker i and returns when every task has finished.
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
  /// exception (by worker index) is rethrown here. One caller at a time.
  void run(const std::function<void(std::size_t)>& task);

 private:
  void worker_loop(std::size_t index, std::string name);
  void stop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void(std::size_t)>* task_ = nullptr;
  std::size_t generation_ = 0;
  std::size_t remaining_ = 0;
  std::size_t started_ = 0;
  bool stopping_ = false;
  std::vector<std::exception_ptr> errors_;
  std::vector<std::thread> threads_;
};

}  // namespace kivo::telvar::api
