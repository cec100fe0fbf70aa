#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include <asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "client/error.hpp"

namespace kivo::client {

namespace detail {
struct ReplyState;
}

/// The actor's end of one request's reply slot; move-only. Dropped
/// unanswered, the caller reads Disconnected.
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<detail::ReplyState> state) : state_(std::move(state)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept;
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender() { close(); }

  /// Answers and wakes the caller; false when the caller is gone.
  bool send(Result<base::Bytes> value);

 private:
  void close();
  std::shared_ptr<detail::ReplyState> state_;
};

/// The caller's end: one slot the actor fills, read by a caller sleeping on
/// its own deadline timer (no channel, no second waiting task).
class ReplyWaiter {
 public:
  explicit ReplyWaiter(std::shared_ptr<detail::ReplyState> state) : state_(std::move(state)) {}
  ReplyWaiter(ReplyWaiter&&) noexcept = default;
  ReplyWaiter& operator=(ReplyWaiter&&) noexcept = delete;
  ReplyWaiter(const ReplyWaiter&) = delete;
  ReplyWaiter& operator=(const ReplyWaiter&) = delete;
  ~ReplyWaiter();

  /// The answer once it comes; `Disconnected` when the actor dropped the
  /// slot unanswered; `OperationTimeout` after `limit`. Runs inside a
  /// runtime task (on its strand); cancelling the task ends the wait with
  /// `operation_aborted`. Call once.
  asio::awaitable<Result<base::Bytes>> wait(std::chrono::steady_clock::duration limit);

  /// The same for a plain thread, which it blocks (never a runtime thread).
  /// Call once, and only instead of `wait`.
  Result<base::Bytes> wait_blocking(std::chrono::steady_clock::duration limit);

 private:
  std::shared_ptr<detail::ReplyState> state_;
};

/// A fresh slot: the actor's end and the caller's.
std::pair<ReplySender, ReplyWaiter> reply_slot();

}  // namespace kivo::client
