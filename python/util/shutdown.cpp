#include "python/util/shutdown.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

#include <Python.h>

#include "python/util/fork_guard.hpp"

namespace kivo::python {
namespace {

struct State {
  std::mutex mutex;
  std::condition_variable changed;
  /// The one flag; set under `mutex`, read without it too.
  std::atomic<bool> shutting_down{false};
  /// Background threads admitted into Python.
  int in_python = 0;
  /// Calls of Python threads inside the SDK without the lock (counted ones,
  /// see `Unlocked`), and those of them on their way back into Python.
  int in_sdk = 0;
  int returning = 0;
  /// What the exit ends, held weakly, in listing order.
  std::vector<std::weak_ptr<EndsAtExit>> listed;
};

// Leaked: threads may consult it after static destructors ran.
State& state() {
  static State* s = new State();
  return *s;
}

// Admissions of this thread into Python (`PythonEntry`).
thread_local int t_admitted = 0;

/// Whether the calling thread (interpreter lock held) stays where it is once
/// the module shuts down: a Python thread other than the main one, which
/// runs the exit, and outside our admissions, which the exit waits for.
bool held_at_exit() { return _PyOS_IsMainThread() == 0 && t_admitted == 0; }

/// Never returns: the thread waits, without the interpreter lock, for the
/// process to end. Nothing it holds is dropped.
[[noreturn]] void wait_for_process_end() {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  for (;;) s.changed.wait(lock);
}

}  // namespace

bool shutting_down() { return state().shutting_down.load(std::memory_order_acquire); }

void begin_shutdown() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.shutting_down.store(true, std::memory_order_release);
}

void enter_sdk() {
  refuse_if_forked();
  if (!shutting_down() || !held_at_exit()) return;
  (void)PyEval_SaveThread();
  wait_for_process_end();
}

void wait_for_calls_inside(std::chrono::milliseconds bound) {
  auto& s = state();
  const auto deadline = std::chrono::steady_clock::now() + bound;
  PyThreadState* thread = PyEval_SaveThread();
  {
    std::unique_lock lock(s.mutex);
    (void)s.changed.wait_until(lock, deadline, [&] { return s.in_sdk == 0; });
    // Past the bound a call still at work stays where it is when it comes
    // back; one already on its way back needs only the lock, released here.
    s.changed.wait(lock, [&] { return s.returning == 0; });
  }
  PyEval_RestoreThread(thread);
}

void wait_for_threads_in_python() {
  auto& s = state();
  PyThreadState* thread = PyEval_SaveThread();
  {
    std::unique_lock lock(s.mutex);
    s.changed.wait(lock, [&] { return s.in_python == 0; });
  }
  PyEval_RestoreThread(thread);
}

PythonEntry::PythonEntry() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  admitted_ = !s.shutting_down.load(std::memory_order_relaxed);
  if (!admitted_) return;
  ++s.in_python;
  ++t_admitted;
}

PythonEntry::~PythonEntry() {
  if (!admitted_) return;
  --t_admitted;
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (--s.in_python == 0) s.changed.notify_all();
}

void list_for_exit(const std::shared_ptr<EndsAtExit>& entry) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  std::erase_if(s.listed, [](const auto& w) { return w.expired(); });
  s.listed.push_back(entry);
}

void unlist_for_exit(const EndsAtExit* entry) {
  std::vector<std::shared_ptr<EndsAtExit>> removed;
  {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    std::erase_if(s.listed, [&](const auto& w) {
      auto held = w.lock();
      if (held == nullptr) return true;
      if (held.get() != entry) return false;
      removed.push_back(std::move(held));
      return true;
    });
  }
  // `removed` goes after the lock: the last reference may end an entry.
}

bool is_listed_for_exit(const EndsAtExit* entry) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return std::ranges::any_of(s.listed, [&](const auto& w) { return w.lock().get() == entry; });
}

std::vector<std::shared_ptr<EndsAtExit>> listed_for_exit() {
  std::vector<std::shared_ptr<EndsAtExit>> out;
  {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    for (const auto& w : s.listed) {
      if (auto entry = w.lock()) out.push_back(std::move(entry));
    }
  }
  return out;
}

namespace detail {

Unlocked::Unlocked() : main_(_PyOS_IsMainThread() != 0), counted_(!main_ && t_admitted == 0) {
  unlock();
}

void Unlocked::unlock() {
  if (counted_) {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    if (s.shutting_down.load(std::memory_order_relaxed)) {
      lock.unlock();
      (void)PyEval_SaveThread();
      wait_for_process_end();
    }
    ++s.in_sdk;
  }
  state_ = PyEval_SaveThread();
}

void Unlocked::relock() {
  if (counted_) {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    if (s.shutting_down.load(std::memory_order_relaxed)) {
      --s.in_sdk;
      s.changed.notify_all();
      lock.unlock();
      wait_for_process_end();
    }
    // Counted until it holds the lock: the exit waits for it, lock released.
    ++s.returning;
  }
  PyEval_RestoreThread(static_cast<PyThreadState*>(state_));
  if (counted_) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    --s.returning;
    --s.in_sdk;
    s.changed.notify_all();
  }
}

}  // namespace detail
}  // namespace kivo::python
