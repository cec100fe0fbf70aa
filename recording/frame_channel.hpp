#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/awaitable.hpp"
#include "base/channel/error.hpp"
#include "base/channel/wait_list.hpp"

namespace kivo::recording {

/// One frame on its way from a channel task to the encoder.
struct RecordedFrame {
  std::uint16_t channel_id = 0;
  std::uint64_t log_time = 0;
  std::uint64_t publish_time = 0;
  /// The frame's compact JSON text.
  std::string data;
};

/// Frames the encoder takes in one go: their JSON texts side by side in one
/// buffer. Cleared and handed back, it keeps its capacity, so a steady
/// recording allocates nothing per frame.
class FrameBatch {
 public:
  struct Entry {
    std::uint16_t channel_id = 0;
    std::uint64_t log_time = 0;
    std::uint64_t publish_time = 0;
    std::size_t offset = 0;
    std::size_t size = 0;
  };

  const std::vector<Entry>& entries() const { return entries_; }
  std::string_view data(const Entry& e) const { return std::string_view(text_).substr(e.offset, e.size); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() {
    entries_.clear();
    text_.clear();
  }
  void add(std::uint16_t channel_id, std::uint64_t log_time, std::uint64_t publish_time,
           std::string_view json) {
    entries_.push_back({channel_id, log_time, publish_time, text_.size(), json.size()});
    text_.append(json);
  }
  void swap(FrameBatch& other) noexcept {
    entries_.swap(other.entries_);
    text_.swap(other.text_);
  }

 private:
  std::vector<Entry> entries_;
  std::string text_;
};

namespace detail {

/// What a frame channel's senders and its receiver share, owned by all of
/// them together; fields are read and written under `mutex` unless they say
/// otherwise.
struct FrameChannelState {
  explicit FrameChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  std::mutex mutex;
  std::size_t capacity;
  FrameBatch queued;
  std::size_t senders = 1;
  bool receiver_alive = true;
  /// Frames queued at which a send wakes the parked receiver.
  std::size_t wake_at = 1;
  /// Rings not yet seen by the receiver (commands sent beside the frames).
  std::atomic<std::uint64_t> rings{0};
  std::uint64_t rings_seen = 0;  // receiver's, under the mutex
  base::detail::WaitList waiters;
};

}  // namespace detail

class FrameReceiver;

/// Sending end of the frame channel; copies are further senders. Sends never
/// wait: a full channel refuses the frame.
class FrameSender {
 public:
  explicit FrameSender(std::shared_ptr<detail::FrameChannelState> state) : state_(std::move(state)) {}
  FrameSender(const FrameSender& other);
  FrameSender(FrameSender&&) noexcept = default;
  FrameSender& operator=(const FrameSender&) = delete;
  FrameSender& operator=(FrameSender&&) = delete;
  ~FrameSender();

  /// Queues one frame's JSON text: Full when the channel holds its capacity
  /// already, Closed when the receiver is gone.
  std::expected<void, base::ChannelError> try_send(std::uint16_t channel_id, std::uint64_t log_time,
                                                   std::uint64_t publish_time,
                                                   std::string_view json) const;
  std::expected<void, base::ChannelError> try_send(const RecordedFrame& frame) const {
    return try_send(frame.channel_id, frame.log_time, frame.publish_time, frame.data);
  }

 private:
  std::shared_ptr<detail::FrameChannelState> state_;
};

/// Wakes the frame channel's receiver without a frame: whoever sends the
/// encoder something else (its commands) rings after sending.
class FrameBell {
 public:
  /// A bell that wakes nobody.
  FrameBell() = default;
  explicit FrameBell(std::weak_ptr<detail::FrameChannelState> state) : state_(std::move(state)) {}
  void ring() const;

 private:
  std::weak_ptr<detail::FrameChannelState> state_;
};

/// Receiving end of the frame channel. Closed for the receiver once every
/// sender is gone and the frames are taken.
class FrameReceiver {
 public:
  explicit FrameReceiver(std::shared_ptr<detail::FrameChannelState> state)
      : state_(std::move(state)) {}
  FrameReceiver(FrameReceiver&&) noexcept = default;
  FrameReceiver& operator=(FrameReceiver&&) noexcept = default;
  ~FrameReceiver();

  /// Takes every frame queued now into `out` (cleared first): its count, or
  /// Closed (nothing queued and every sender gone), or Empty.
  std::expected<std::size_t, base::ChannelError> take(FrameBatch& out);
  /// One queued frame, as the encoder reads it: its text stays valid until
  /// the next call.
  struct View {
    std::uint16_t channel_id = 0;
    std::uint64_t log_time = 0;
    std::uint64_t publish_time = 0;
    std::string_view data;
  };
  /// The next frame without waiting (taking what is queued in one go when
  /// the frames taken before are used up): Empty or Closed otherwise.
  std::expected<View, base::ChannelError> next();
  /// `next` as an owned frame.
  std::expected<RecordedFrame, base::ChannelError> try_recv();
  /// Takes and discards every frame queued now; their count.
  std::size_t drain();

  /// Waits until frames are queued (at least `at_least` of them), the
  /// channel closed or a bell rang since the last wait; a cancelled wait
  /// just returns.
  base::Awaitable<void> ready(std::size_t at_least = 1);
  /// Waits until a bell rang since the last wait, whatever the frames do;
  /// a cancelled wait just returns.
  base::Awaitable<void> rung();

  FrameBell bell() const { return FrameBell(state_); }

 private:
  std::shared_ptr<detail::FrameChannelState> state_;
  base::Awaitable<void> wait_until(std::size_t at_least, bool frames_count);

  /// What `next` hands out one by one.
  FrameBatch pending_;
  std::size_t pending_pos_ = 0;
};

/// A frame channel holding at most `capacity` frames.
std::pair<FrameSender, FrameReceiver> frame_channel(std::size_t capacity);

}  // namespace kivo::recording
