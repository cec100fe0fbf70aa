#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/runtime.hpp"

/// Running work on another thread and waiting for it, the one way: `hand_off`
/// starts it on a blocking thread of the background runtime, and the caller
/// waits as it needs to (`run_where_it_may_wait`, or the bindings' wait with
/// the interpreter lock released). A runtime that drops the work unrun is a
/// `BlockingError`, never an exception.
namespace kivo::base {

namespace detail {

/// Starts `job` on a blocking thread of `Runtime::background()` and returns
/// at once; `job` is destroyed unrun if the runtime has shut down.
void start_handed_off(std::move_only_function<void()> job);

/// What work handed to another thread leaves its waiter: set once, by the
/// work's end or by its drop unrun.
template <class R>
struct HandOffState {
  using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;
  std::optional<Stored> value;  ///< none: it threw, or never ran
  std::exception_ptr error;
};

/// The work as the blocking thread holds it: says it ended once it ran, or
/// once it is dropped unrun. Its captures go first, so nothing the work
/// owned outlives the word.
template <class R, class F>
class HandedOffWork {
 public:
  HandedOffWork(F work, std::shared_ptr<HandOffState<R>> state)
      : work_(std::move(work)), state_(std::move(state)) {}
  HandedOffWork(HandedOffWork&&) noexcept = default;
  HandedOffWork& operator=(HandedOffWork&&) = delete;
  ~HandedOffWork() {
    if (!state_) return;  // moved from
    work_.reset();
    {
      std::lock_guard lock(state_->mutex);
      state_->ended = true;
    }
    state_->ended_cv.notify_all();
  }

  void operator()() {
    std::optional<typename HandOffState<R>::Stored> value;
    std::exception_ptr error;
    try {
      if constexpr (std::is_void_v<R>) {
        (*work_)();
        value.emplace();
      } else {
        value.emplace((*work_)());
      }
    } catch (...) {
      error = std::current_exception();
    }
    work_.reset();
    std::lock_guard lock(state_->mutex);
    if (value) state_->value.emplace(std::move(*value));
    state_->error = std::move(error);
  }

 private:
  std::optional<F> work_;
  std::shared_ptr<HandOffState<R>> state_;
};

}  // namespace detail

/// Work running on another thread, as its caller waits for it (see
/// `hand_off`). One waiter; any thread.
template <class R>
class HandedOff {
 public:
  explicit HandedOff(std::shared_ptr<detail::HandOffState<R>> state) : state_(std::move(state)) {}

  /// Waits at most `timeout` for the work to end or be dropped; true once it has.
  bool wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->ended_cv.wait_for(lock, timeout, [s = state_.get()] { return s->ended; });
  }
  void wait() const {
    std::unique_lock lock(state_->mutex);
    state_->ended_cv.wait(lock, [s = state_.get()] { return s->ended; });
  }

  /// Once it ended: its result, an exception it threw rethrown here, or
  /// `BlockingError::shut_down()` when it was dropped unrun.
  std::expected<R, BlockingError> take() {
    std::exception_ptr error;
    std::optional<typename detail::HandOffState<R>::Stored> value;
    {
      std::lock_guard lock(state_->mutex);
      error = std::move(state_->error);
      if (state_->value) value.emplace(std::move(*state_->value));
    }
    if (error) std::rethrow_exception(error);
    if (!value) return std::unexpected(BlockingError::shut_down());
    if constexpr (std::is_void_v<R>) {
      return {};
    } else {
      return std::move(*value);
    }
  }

 private:
  std::shared_ptr<detail::HandOffState<R>> state_;
};

/// Starts `work` on a blocking thread of `Runtime::background()` and returns
/// at once. The work runs to its end whether or not anyone waits, so it owns
/// what it uses; a runtime that shut down drops it unrun.
template <class F>
HandedOff<std::invoke_result_t<F&>> hand_off(F work) {
  using R = std::invoke_result_t<F&>;
  auto state = std::make_shared<detail::HandOffState<R>>();
  detail::start_handed_off(detail::HandedOffWork<R, F>(std::move(work), state));
  return HandedOff<R>(std::move(state));
}

/// Runs `work` and returns its result: in place, except on the thread of a
/// single-thread runtime (`on_single_thread_runtime`), where the waits
/// inside `work` would be refused (a device's close, `block_on`). There
/// `work` is handed to a blocking thread (`hand_off`) and done whole, while
/// the caller's thread, and with it the rest of its runtime's work, waits:
/// `work` must not need the caller's runtime. An exception `work` throws is
/// rethrown here; a runtime that dropped it unrun gives `BlockingError`.
template <class F>
std::expected<std::invoke_result_t<F&>, BlockingError> run_where_it_may_wait(F work) {
  if (!on_single_thread_runtime()) {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      work();
      return {};
    } else {
      return work();
    }
  }
  auto handed = hand_off(std::move(work));
  handed.wait();
  return handed.take();
}

}  // namespace kivo::base
