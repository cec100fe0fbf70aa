#include "client/message/exchange.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/num_text.hpp"
#include "core/frame/messages.hpp"

namespace kivo::client {

namespace {

// Logged as the actor: callers send on its behalf.
constexpr std::string_view kTarget = "kivo_client::message::actor";

namespace fr = core::frame;
namespace num = base::num;

std::optional<fr::PacketHeader> header_of(std::span<const std::uint8_t> frame) {
  if (frame.size() < fr::kHeaderSize) return std::nullopt;
  auto h = fr::PacketHeader::decode(frame);
  if (!h) return std::nullopt;
  return *h;
}

}  // namespace

Exchanges::Exchanges(const MessageConfig& config)
    : config_(config),
      anchor_(MonoClock::now()),
      period_(
          std::chrono::milliseconds(std::max<std::uint64_t>(config.retry_check_interval_ms, 1))),
      retry_(config.retry_policy, config.max_retries) {}

// ---- callers ----------------------------------------------------------------

bool Exchanges::begin(std::uint32_t seq, ReplyRef reply, std::shared_ptr<command::Opening> opens) {
  std::optional<PendingRequest> old;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    old = take_locked(seq);
    pending_.push_back({seq, std::move(reply), std::move(opens)});
  }
  // An earlier waiter under the same seq is dropped: it reads Disconnected.
  if (old) old->reply->fail(ClientError::disconnected());
  return true;
}

DirectSend Exchanges::send_request(std::uint32_t seq, std::span<const std::uint8_t> frame) {
  std::unique_lock send(send_mutex_);
  // Gone: the link stopped after the request registered, and answered it.
  if (transport_ == nullptr) return DirectSend::Answered;
  if (actor_sending_) return DirectSend::Queue;
  // Tracked before it leaves: the response may be read before the write
  // returns, and must find the entry to end it.
  std::optional<RetryKey> key;
  {
    std::lock_guard lock(mutex_);
    key = track_locked(frame);
  }
  auto sent = transport_->try_send(frame);
  if (sent && *sent) {
    if (key) {
      KIVO_TRACE(kTarget, "Registered request for retry: seq={}, msg_type={}", key->second,
                 num::hex_upper(frame[2], 2));
    }
    return DirectSend::Sent;
  }
  if (key) {
    std::lock_guard lock(mutex_);
    retry_.remove(*key);
  }
  if (sent) return DirectSend::Queue;
  send.unlock();
  KIVO_ERROR(kTarget, "Failed to send frame: {}", sent.error());
  answer(seq, ClientError::transport(sent.error()));
  return DirectSend::Answered;
}

std::expected<bool, TransportError> Exchanges::send_frame(std::span<const std::uint8_t> frame) {
  std::lock_guard send(send_mutex_);
  // Gone or busy: the queue answers (Disconnected once the actor is gone).
  if (transport_ == nullptr || actor_sending_) return false;
  return transport_->try_send(frame);
}

void Exchanges::answer(std::uint32_t seq, ClientError error) {
  std::optional<PendingRequest> taken;
  {
    std::lock_guard lock(mutex_);
    taken = take_locked(seq);
  }
  if (taken) taken->reply->fail(std::move(error));
}

// ---- the actor --------------------------------------------------------------

void Exchanges::attach(Transport* transport) {
  std::lock_guard send(send_mutex_);
  transport_ = transport;
}

std::optional<RetryKey> Exchanges::track(std::span<const std::uint8_t> frame) {
  std::optional<RetryKey> key;
  {
    std::lock_guard lock(mutex_);
    key = track_locked(frame);
  }
  if (key) {
    KIVO_TRACE(kTarget, "Registered request for retry: seq={}, msg_type={}", key->second,
               num::hex_upper(frame[2], 2));
  }
  return key;
}

void Exchanges::untrack(RetryKey key) {
  std::lock_guard lock(mutex_);
  retry_.remove(key);
}

void Exchanges::actor_send_begins() {
  std::lock_guard send(send_mutex_);
  actor_sending_ = true;
}

void Exchanges::actor_send_ends() {
  std::lock_guard send(send_mutex_);
  actor_sending_ = false;
}

std::optional<PendingRequest> Exchanges::take_response(const fr::PacketHeader& header,
                                                       std::vector<std::uint32_t>& pending_seqs) {
  const std::uint32_t seq = header.seq;
  bool done = false;
  std::optional<PendingRequest> taken;
  {
    std::lock_guard lock(mutex_);
    if (config_.retry_enabled) {
      // DISCOVER and HELLO go out with session 0; their responses may carry
      // the new session id.
      const bool session_zero =
          header.msg_type == fr::msg::kDiscoverResp || header.msg_type == fr::msg::kHelloResp;
      done = retry_.remove({session_zero ? 0 : header.session_id, seq});
      // Only one request per seq can be pending, so a response that
      // completes it ends its tracking whatever session id the device
      // wrote; otherwise an answered request would be sent again and
      // reported as timed out.
      if (!done &&
          std::ranges::any_of(pending_, [&](const PendingRequest& p) { return p.seq == seq; })) {
        done = retry_.remove_seq(seq);
      }
    }
    taken = take_locked(seq);
    if (!taken) {
      pending_seqs.clear();
      for (const auto& p : pending_) pending_seqs.push_back(p.seq);
    }
  }
  if (done) KIVO_TRACE(kTarget, "Completed retry tracking for seq={}", seq);
  if (!taken) std::ranges::sort(pending_seqs);
  return taken;
}

void Exchanges::close(const ClientError& error, std::string_view reason) {
  std::vector<PendingRequest> taken;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    retry_.clear();
    taken.swap(pending_);
  }
  for (auto& p : taken) {
    KIVO_DEBUG(kTarget, "Notifying pending request seq={} of {}", p.seq, reason);
    (void)p.reply->fail(error);
  }
  std::lock_guard send(send_mutex_);
  transport_ = nullptr;
}

std::size_t Exchanges::pending_count() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

void Exchanges::scan(MonoClock::time_point now, std::vector<RetryTracker::Retransmit>& retransmits,
                     std::vector<RetryTracker::Expired>& expired) {
  retransmits.clear();
  expired.clear();
  std::lock_guard lock(mutex_);
  // The clock rang (or is read early): whatever it was set to is spent.
  clock_.rung();
  retry_.scan(now, retransmits, expired);
  for (const auto& r : retransmits) {
    for (const auto& p : pending_) {
      if (p.seq == r.key.second) p.reply->note_resent();
    }
  }
  const auto next = retry_.next_deadline();
  // The next scan comes on a later tick, as a fixed clock would bring it.
  if (next != MonoClock::time_point::max())
    arm_locked(std::max(next, now + MonoClock::duration(1)));
}

// ---- internals ----------------------------------------------------------------

std::optional<RetryKey> Exchanges::track_locked(std::span<const std::uint8_t> frame) {
  if (!config_.retry_enabled) return std::nullopt;
  auto header = header_of(frame);
  if (!header || !fr::msg::is_tracked_request(header->msg_type)) return std::nullopt;
  const std::size_t size = frame.size();
  const auto payload = size >= fr::kHeaderSize + fr::kCrcSize
                           ? frame.subspan(fr::kHeaderSize, size - fr::kHeaderSize - fr::kCrcSize)
                           : std::span<const std::uint8_t>();
  retry_.track(*header, payload, MonoClock::now());
  arm_locked(retry_.next_deadline());
  return RetryKey{header->session_id, header->seq};
}

MonoClock::time_point Exchanges::tick_at_or_after(MonoClock::time_point t) const {
  // Scans fall on the ticks anchor + k * period; ticks that could find
  // nothing due are slept through.
  if (t <= anchor_) return anchor_;
  return anchor_ + period_ * ((t - anchor_ + period_ - MonoClock::duration(1)) / period_);
}

void Exchanges::arm_locked(MonoClock::time_point deadline) {
  if (!config_.retry_enabled || closed_ || deadline == MonoClock::time_point::max()) return;
  clock_.set_by(tick_at_or_after(deadline));
}

std::optional<PendingRequest> Exchanges::take_locked(std::uint32_t seq) {
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    if (pending_[i].seq != seq) continue;
    auto taken = std::move(pending_[i]);
    if (i + 1 != pending_.size()) pending_[i] = std::move(pending_.back());
    pending_.pop_back();
    return taken;
  }
  return std::nullopt;
}

}  // namespace kivo::client
