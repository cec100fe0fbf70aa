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

}  // namespace

void* release_lock() { return PyEval_SaveThread(); }

void retake_lock(void* state) { PyEval_RestoreThread(static_cast<PyThreadState*>(state)); }

bool wait_released(std::move_only_function<void()> job) {
  auto finished = std::make_shared<Finished>();
  base::start_on_background_blocking_thread(Job(std::move(job), finished));
  bool interrupted = false;
  void* thread = release_lock();
  {
    std::unique_lock lock(finished->mutex);
    while (!finished->cv.wait_for(lock, kSignalCheck, [&] { return finished->done; })) {
      lock.unlock();
      retake_lock(thread);
      // Handlers run on the main thread only; elsewhere this returns 0.
      interrupted = PyErr_CheckSignals() != 0;
      thread = release_lock();
      if (interrupted) break;
      lock.lock();
    }
  }
  retake_lock(thread);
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
