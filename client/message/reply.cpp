#include "client/message/reply.hpp"

#include <algorithm>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "base/channel/wait_list.hpp"

namespace kivo::client {

/// Free slots, shared by every link of the process. Leaked on purpose: a
/// slot may be released during static destruction.
struct ReplySlot::Pool {
  /// Free slots kept; more are deleted (a burst of parallel requests).
  static constexpr std::size_t kKept = 256;

  std::mutex mutex;
  std::vector<ReplySlot*> free;

  Pool() { free.reserve(kKept); }
  static Pool& get() {
    static Pool* pool = new Pool;
    return *pool;
  }
};

ReplyRef ReplySlot::make() {
  Pool& pool = Pool::get();
  ReplySlot* slot = nullptr;
  {
    std::lock_guard lock(pool.mutex);
    if (!pool.free.empty()) {
      slot = pool.free.back();
      pool.free.pop_back();
    }
  }
  if (slot == nullptr) slot = new ReplySlot;
  return ReplyRef(slot);
}

void ReplyRef::release() {
  if (slot_ == nullptr) return;
  ReplySlot* slot = std::exchange(slot_, nullptr);
  if (slot->refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  slot->reset();
  auto& pool = ReplySlot::Pool::get();
  {
    std::lock_guard lock(pool.mutex);
    if (pool.free.size() < ReplySlot::Pool::kKept) {
      pool.free.push_back(slot);
      return;
    }
  }
  delete slot;
}

void ReplySlot::reset() {
  // Last reference gone: nobody else sees the slot.
  answered_ = false;
  abandoned_ = false;
  resent_.store(false, std::memory_order_relaxed);
  blocking_ = false;
  timer_ = nullptr;
  error_.reset();
  size_ = 0;
}

void ReplySlot::wake_locked() {
  // The coroutine's wait is registered on its timer (under this mutex), so
  // cancelling the timer completes it on the coroutine's executor: on this
  // thread when that is where it runs, with no hand-off at all.
  if (timer_ != nullptr) timer_->cancel();
}

bool ReplySlot::settle(std::span<const std::uint8_t> frame, std::optional<ClientError> error) {
  std::unique_lock lock(mutex_);
  if (answered_ || abandoned_) return false;
  answered_ = true;
  if (error) {
    error_ = std::move(error);
  } else {
    size_ = std::min(frame.size(), frame_.size());
    std::copy_n(frame.begin(), size_, frame_.begin());
  }
  wake_locked();
  const bool blocking = blocking_;
  lock.unlock();
  // After the unlock: a caller woken under the lock would only wake to wait for it.
  if (blocking) woken_.notify_one();
  return true;
}

bool ReplySlot::answer(std::span<const std::uint8_t> frame) { return settle(frame, std::nullopt); }

bool ReplySlot::fail(ClientError error) { return settle({}, std::move(error)); }

void ReplySlot::abandon() {
  std::lock_guard lock(mutex_);
  abandoned_ = true;
}

Result<void> ReplySlot::wait_blocking(std::chrono::steady_clock::duration limit) {
  const auto now = std::chrono::steady_clock::now();
  const auto deadline = limit < std::chrono::steady_clock::time_point::max() - now
                            ? now + limit
                            : std::chrono::steady_clock::time_point::max();
  std::unique_lock lock(mutex_);
  blocking_ = true;
  const bool answered = woken_.wait_until(lock, deadline, [&] { return answered_; });
  blocking_ = false;
  if (!answered) {
    abandoned_ = true;
    return std::unexpected(ClientError::operation_timeout());
  }
  if (error_) return std::unexpected(*error_);
  return {};
}

asio::awaitable<Result<void>> ReplySlot::wait(std::chrono::steady_clock::duration limit) {
  {
    std::lock_guard lock(mutex_);
    base::detail::throw_if_aborted();
    if (answered_) {
      if (error_) co_return std::unexpected(*error_);
      co_return Result<void>{};
    }
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // However the wait ends (the frame may be destroyed while suspended),
  // the timer is unpublished before it goes, and an answer still to come
  // goes into the void.
  struct Leave {
    ReplySlot* slot;
    ~Leave() {
      std::lock_guard lock(slot->mutex_);
      slot->timer_ = nullptr;
      slot->abandoned_ = slot->abandoned_ || !slot->answered_;
    }
  } leave{this};
  asio::error_code ec;
  bool slept = false;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_initiate<decltype(token), void(asio::error_code)>(
      [this, &timer, &slept](auto handler) {
        std::unique_lock lock(mutex_);
        if (answered_) {
          lock.unlock();
          // Answered since the check above: done, without waiting.
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(asio::error_code{}); });
          return;
        }
        slept = true;
        timer_ = &timer;
        timer.async_wait(std::move(handler));
      },
      token);
  const auto cs = co_await asio::this_coro::cancellation_state;
  std::lock_guard lock(mutex_);
  timer_ = nullptr;
  if (cs.cancelled() != asio::cancellation_type::none) {
    throw asio::system_error(asio::error::operation_aborted);
  }
  base::detail::throw_if_aborted();
  // The deadline ended the wait before any answer could: one that came in
  // since is too late, as it would be had it come a moment later.
  if (!answered_ || (slept && !ec)) co_return std::unexpected(ClientError::operation_timeout());
  if (error_) co_return std::unexpected(*error_);
  co_return Result<void>{};
}

}  // namespace kivo::client
