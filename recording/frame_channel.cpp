#include "recording/frame_channel.hpp"

#include "base/async.hpp"

namespace kivo::recording {

FrameSender::FrameSender(const FrameSender& other) : state_(other.state_) {
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

FrameSender::~FrameSender() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (--state_->senders == 0) state_->waiters.wake_all();
}

std::expected<void, base::ChannelError> FrameSender::try_send(std::uint16_t channel_id,
                                                              std::uint64_t log_time,
                                                              std::uint64_t publish_time,
                                                              std::string_view json) const {
  std::lock_guard lock(state_->mutex);
  if (!state_->receiver_alive) return std::unexpected(base::ChannelError::closed());
  if (state_->queued.size() >= state_->capacity) {
    return std::unexpected(base::ChannelError::full());
  }
  state_->queued.add(channel_id, log_time, publish_time, json);
  // Wakes a receiver parked for this many frames; one that is busy takes
  // this with the rest.
  if (state_->queued.size() >= state_->wake_at) state_->waiters.wake_one();
  return {};
}

void FrameBell::ring() const {
  auto state = state_.lock();
  if (!state) return;
  std::lock_guard lock(state->mutex);
  state->rings.fetch_add(1, std::memory_order_relaxed);
  state->waiters.wake_all();
}

FrameReceiver::~FrameReceiver() {
  if (!state_) return;
  FrameBatch dropped;  // freed outside the lock
  std::lock_guard lock(state_->mutex);
  state_->receiver_alive = false;
  dropped.swap(state_->queued);
}

std::expected<std::size_t, base::ChannelError> FrameReceiver::take(FrameBatch& out) {
  out.clear();
  std::lock_guard lock(state_->mutex);
  if (state_->queued.empty()) {
    if (state_->senders == 0) return std::unexpected(base::ChannelError::closed());
    return std::unexpected(base::ChannelError::empty());
  }
  // The caller's cleared buffers go back in, so both keep their capacity.
  out.swap(state_->queued);
  return out.size();
}

std::expected<FrameReceiver::View, base::ChannelError> FrameReceiver::next() {
  if (pending_pos_ == pending_.size()) {
    pending_pos_ = 0;
    auto got = take(pending_);
    if (!got) return std::unexpected(got.error());
  }
  const auto& e = pending_.entries()[pending_pos_++];
  return View{e.channel_id, e.log_time, e.publish_time, pending_.data(e)};
}

std::expected<RecordedFrame, base::ChannelError> FrameReceiver::try_recv() {
  auto v = next();
  if (!v) return std::unexpected(v.error());
  return RecordedFrame{v->channel_id, v->log_time, v->publish_time, std::string(v->data)};
}

std::size_t FrameReceiver::drain() {
  std::size_t n = pending_.size() - pending_pos_;
  pending_.clear();
  pending_pos_ = 0;
  FrameBatch taken;
  if (auto got = take(taken)) n += *got;
  return n;
}

asio::awaitable<void> FrameReceiver::ready(std::size_t at_least) {
  return wait_until(at_least, true);
}

asio::awaitable<void> FrameReceiver::rung() { return wait_until(SIZE_MAX, false); }

asio::awaitable<void> FrameReceiver::wait_until(std::size_t at_least, bool frames_count) {
  auto state = state_;
  auto is_ready = [s = state.get(), this, at_least, frames_count] {
    if (s->rings.load(std::memory_order_relaxed) != s->rings_seen) return true;
    return frames_count && (pending_pos_ < pending_.size() || s->queued.size() >= at_least ||
                            s->senders == 0);
  };
  bool now = false;
  {
    std::lock_guard lock(state->mutex);
    base::detail::throw_if_aborted();
    now = is_ready();
    state->wake_at = at_least;
  }
  if (!now) co_await base::detail::park_ready(state, &state->mutex, &state->waiters, is_ready);
  std::lock_guard lock(state->mutex);
  state->wake_at = 1;
  state->rings_seen = state->rings.load(std::memory_order_relaxed);
}

std::pair<FrameSender, FrameReceiver> frame_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::FrameChannelState>(capacity);
  return {FrameSender(state), FrameReceiver(state)};
}

}  // namespace kivo::recording
