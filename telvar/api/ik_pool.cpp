#include "telvar/api/ik_pool.hpp"

#include <utility>

#include "base/thread_name.hpp"

namespace kivo::telvar::api {

IkPool::IkPool(std::size_t workers, const std::string& name_prefix) : errors_(workers) {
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
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return started_ == workers; });
}

IkPool::~IkPool() { stop(); }

void IkPool::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void IkPool::run(const std::function<void(std::size_t)>& task) {
  {
    std::unique_lock lock(mutex_);
    task_ = &task;
    remaining_ = threads_.size();
    for (std::exception_ptr& e : errors_) e = nullptr;
    ++generation_;
  }
  wake_.notify_all();
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return remaining_ == 0; });
  task_ = nullptr;
  for (std::exception_ptr& e : errors_) {
    if (e) std::rethrow_exception(std::exchange(e, nullptr));
  }
}

void IkPool::worker_loop(std::size_t index, std::string name) {
  base::set_current_thread_name(name);
  std::size_t seen = 0;
  std::unique_lock lock(mutex_);
  ++started_;
  done_.notify_all();
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
    if (stopping_) return;
    seen = generation_;
    const std::function<void(std::size_t)>* task = task_;
    lock.unlock();
    std::exception_ptr error;
    try {
      (*task)(index);
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    errors_[index] = error;
    if (--remaining_ == 0) done_.notify_all();
  }
}

}  // namespace kivo::telvar::api
