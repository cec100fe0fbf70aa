#include "python/util/released_wait.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <pybind11/pybind11.h>

#include "base/async.hpp"
#include "base/runtime.hpp"

namespace kivo::python::detail {
namespace {

namespace py = pybind11;

/// How often a waiting call lets pending signal handlers run.
constexpr std::chrono::milliseconds kSignalCheck{100};

struct Finished {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool ran = false;
};

/// The job as the blocking thread holds it: reports its end when it has run,
/// or when it is dropped unrun (runtime shut down). Its captures go first,
/// so nothing the job owned outlives the report.
class Job {
 public:
  Job(std::move_only_function<void()> work, std::shared_ptr<Finished> finished)
      : work_(std::move(work)), finished_(std::move(finished)) {}
  Job(Job&&) noexcept = default;
  Job& operator=(Job&&) = delete;
  ~Job() {
    if (!finished_) return;  // moved from
    work_ = nullptr;
    {
      std::lock_guard lock(finished_->mutex);
      finished_->done = true;
    }
    finished_->cv.notify_all();
  }

  void operator()() {
    work_();
    work_ = nullptr;
    std::lock_guard lock(finished_->mutex);
    finished_->ran = true;
  }

 private:
  std::move_only_function<void()> work_;
  std::shared_ptr<Finished> finished_;
};

/// Waits for `finished` without the lock; on the main thread takes it back
/// every `kSignalCheck` to run the signal handlers. True when one raised.
bool wait_unlocked(Finished& finished, Unlocked& unlocked) {
  std::unique_lock lock(finished.mutex);
  const auto done = [&] { return finished.done; };
  if (!unlocked.on_main_thread()) {
    // Handlers run on the main thread only: elsewhere nothing to check.
    finished.cv.wait(lock, done);
    return false;
  }
  while (!finished.cv.wait_for(lock, kSignalCheck, done)) {
    lock.unlock();
    unlocked.relock();
    const bool interrupted = PyErr_CheckSignals() != 0;
    unlocked.unlock();
    if (interrupted) return true;
    lock.lock();
  }
  return false;
}

}  // namespace

bool wait_released(std::move_only_function<void()> job) {
  auto finished = std::make_shared<Finished>();
  // A thread that must not go on once the exit began stops here, before its
  // work starts.
  Unlocked unlocked;
  std::exception_ptr not_started;
  try {
    base::start_on_background_blocking_thread(Job(std::move(job), finished));
  } catch (...) {
    not_started = std::current_exception();
  }
  const bool interrupted = !not_started && wait_unlocked(*finished, unlocked);
  unlocked.relock();
  if (not_started) std::rethrow_exception(not_started);
  if (interrupted) throw py::error_already_set();
  std::lock_guard lock(finished->mutex);
  return finished->ran;
}

bool on_single_thread_runtime() {
  const base::Runtime* rt = base::Runtime::current();
  return rt != nullptr && !rt->is_multi_thread();
}

void raise_work_dropped() {
  PyErr_SetString(PyExc_RuntimeError, "The SDK runtime shut down before the call ran");
  throw py::error_already_set();
}

}  // namespace kivo::python::detail
