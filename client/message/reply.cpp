#include "client/message/reply.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/channel/wait_list.hpp"

namespace kivo::client {

namespace detail {

struct ReplyState {
  std::mutex mutex;
  std::optional<Result<base::Bytes>> value;
  bool closed = false;
  bool waiter_gone = false;
  /// The caller's timer while it sleeps; only touched on the caller's
  /// strand and under the mutex.
  asio::steady_timer* timer = nullptr;
  /// A blocking caller sleeps here instead.
  std::condition_variable woken;
  bool blocking = false;
};

namespace {

// Caller holds the mutex. The timer belongs to the caller's strand: its
// cancel runs there, never beside the caller's own use of it.
// A blocking caller is woken by the caller of this after the unlock, so it
// does not wake only to wait for the mutex.
void wake_locked(const std::shared_ptr<ReplyState>& s) {
  if (s->timer == nullptr) return;
  asio::post(s->timer->get_executor(), [s] {
    std::lock_guard lock(s->mutex);
    if (s->timer != nullptr) s->timer->cancel();
  });
}

}  // namespace
}  // namespace detail

ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

bool ReplySender::send(Result<base::Bytes> value) {
  if (!state_) return false;
  auto s = std::move(state_);
  std::optional<Result<base::Bytes>> refused;  // destroyed outside the lock
  std::unique_lock lock(s->mutex);
  if (s->waiter_gone) {
    refused.emplace(std::move(value));
    return false;
  }
  s->value.emplace(std::move(value));
  detail::wake_locked(s);
  const bool blocking = s->blocking;
  lock.unlock();
  if (blocking) s->woken.notify_one();
  return true;
}

void ReplySender::close() {
  if (!state_) return;
  auto s = std::move(state_);
  std::unique_lock lock(s->mutex);
  s->closed = true;
  detail::wake_locked(s);
  const bool blocking = s->blocking;
  lock.unlock();
  if (blocking) s->woken.notify_one();
}

ReplyWaiter::~ReplyWaiter() {
  if (!state_) return;
  std::optional<Result<base::Bytes>> dropped;  // destroyed outside the lock
  std::lock_guard lock(state_->mutex);
  state_->waiter_gone = true;
  dropped.swap(state_->value);
}

asio::awaitable<Result<base::Bytes>> ReplyWaiter::wait(std::chrono::steady_clock::duration limit) {
  auto s = state_;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // Unpublishes the timer however the wait ends, even when the frame is
  // destroyed while suspended.
  struct Unpublish {
    detail::ReplyState* state;
    ~Unpublish() {
      std::lock_guard lock(state->mutex);
      state->timer = nullptr;
    }
  } unpublish{s.get()};
  bool sleep = false;
  {
    std::lock_guard lock(s->mutex);
    base::detail::throw_if_aborted();
    sleep = !s->value && !s->closed;
    // Published and waited on in one step of this strand: a wake posted in
    // between runs only after the wait is pending.
    if (sleep) s->timer = &timer;
  }
  bool expired = false;
  if (sleep) {
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    {
      std::lock_guard lock(s->mutex);
      s->timer = nullptr;
    }
    const auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      throw asio::system_error(asio::error::operation_aborted);
    }
    // The deadline ended the wait before any answer could: a reply that
    // came in since is too late, as it would be had it come a moment later.
    expired = !ec;
  }
  std::lock_guard lock(s->mutex);
  base::detail::throw_if_aborted();
  if (s->value && !expired) {
    Result<base::Bytes> v = std::move(*s->value);
    s->value.reset();
    co_return v;
  }
  if (s->closed && !expired) co_return std::unexpected(ClientError::disconnected());
  co_return std::unexpected(ClientError::operation_timeout());
}

Result<base::Bytes> ReplyWaiter::wait_blocking(std::chrono::steady_clock::duration limit) {
  auto s = state_;
  const auto now = std::chrono::steady_clock::now();
  const auto deadline = limit < std::chrono::steady_clock::time_point::max() - now
                            ? now + limit
                            : std::chrono::steady_clock::time_point::max();
  std::unique_lock lock(s->mutex);
  s->blocking = true;
  const bool answered =
      s->woken.wait_until(lock, deadline, [&] { return s->value || s->closed; });
  s->blocking = false;
  if (!answered) return std::unexpected(ClientError::operation_timeout());
  if (s->value) {
    Result<base::Bytes> v = std::move(*s->value);
    s->value.reset();
    return v;
  }
  return std::unexpected(ClientError::disconnected());
}

std::pair<ReplySender, ReplyWaiter> reply_slot() {
  auto state = std::make_shared<detail::ReplyState>();
  return {ReplySender(state), ReplyWaiter(state)};
}

}  // namespace kivo::client
