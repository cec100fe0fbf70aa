#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "base/awaitable.hpp"
#include "client/error.hpp"
#include "core/frame/frame.hpp"

namespace kivo::client {

class ReplyRef;

/// One request's answer: the response frame's bytes or an error, written
/// once by whoever answers (the thread that read the response, or the one
/// that gave the request up) and read once by the caller, who waits on its
/// own thread or as a coroutine. Slots come from a pool and hold the frame
/// in storage of their own, so a request allocates nothing for its answer
/// once warm. Thread-safe; shared through `ReplyRef`.
class ReplySlot {
 public:
  /// A fresh slot from the pool.
  static ReplyRef make();

  /// Answers with a copy of `frame` (cut at 1500 bytes) and wakes the
  /// caller; false when answered already or the caller gave up.
  bool answer(std::span<const std::uint8_t> frame);
  /// Answers with an error; false as `answer`.
  bool fail(ClientError error);

  /// Waits for the answer on a plain thread (never a runtime thread), at
  /// most `limit`: `OperationTimeout` after it. Call once, instead of
  /// `wait`. On success the frame is `frame()`.
  Result<void> wait_blocking(std::chrono::steady_clock::duration limit);
  /// The same for a coroutine of a runtime task: cancelling the task ends
  /// the wait with `operation_aborted`, leaving the slot to be answered
  /// into the void. An answer that comes in after the deadline passed is
  /// too late.
  base::Awaitable<Result<void>> wait(std::chrono::steady_clock::duration limit);
  /// The caller gives up: later answers are dropped.
  void abandon();

  /// Marks the request as sent again; done before the copy leaves, as its
  /// answer may be read before the send returns.
  void note_resent() { resent_.store(true, std::memory_order_release); }
  /// Whether the request went out again before its answer came: the answer
  /// may be to a later copy, after an earlier one took effect.
  bool resent() const { return resent_.load(std::memory_order_acquire); }

  /// The answered frame; valid after a successful wait.
  std::span<const std::uint8_t> frame() const { return {frame_.data(), size_}; }

 private:
  friend class ReplyRef;
  struct Pool;

  ReplySlot() = default;
  /// Wakes the caller: caller holds `mutex_`.
  void wake_locked();
  bool settle(std::span<const std::uint8_t> frame, std::optional<ClientError> error);
  void reset();

  std::atomic<int> refs_{0};
  std::atomic<bool> resent_{false};
  std::mutex mutex_;
  std::condition_variable woken_;
  bool answered_ = false;
  bool abandoned_ = false;
  /// A blocking caller sleeps on `woken_`.
  bool blocking_ = false;
  /// A coroutine caller's timer while it sleeps on it: cancelled (under the
  /// mutex) by the answer. Its wait is started under the mutex too, so an
  /// answer never finds it half set up.
  asio::steady_timer* timer_ = nullptr;
  std::optional<ClientError> error_;
  std::size_t size_ = 0;
  std::array<std::uint8_t, core::frame::kFrameBufferSize> frame_;
};

/// A counted reference to a `ReplySlot`; the last one gives it back to the
/// pool.
class ReplyRef {
 public:
  ReplyRef() = default;
  ReplyRef(const ReplyRef& other) noexcept : slot_(other.slot_) { acquire(); }
  ReplyRef(ReplyRef&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
  ReplyRef& operator=(ReplyRef other) noexcept {
    std::swap(slot_, other.slot_);
    return *this;
  }
  ~ReplyRef() { release(); }

  ReplySlot* operator->() const { return slot_; }
  ReplySlot& operator*() const { return *slot_; }
  explicit operator bool() const { return slot_ != nullptr; }
  friend bool operator==(const ReplyRef& a, const ReplyRef& b) { return a.slot_ == b.slot_; }

 private:
  friend class ReplySlot;
  explicit ReplyRef(ReplySlot* slot) : slot_(slot) { acquire(); }
  void acquire() {
    if (slot_ != nullptr) slot_->refs_.fetch_add(1, std::memory_order_relaxed);
  }
  void release();

  ReplySlot* slot_ = nullptr;
};

}  // namespace kivo::client
