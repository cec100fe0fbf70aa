#include "client/message/actor.hpp"

#include <algorithm>
#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/num_text.hpp"
#include "client/stream/open_reply.hpp"
#include "core/frame/messages.hpp"

namespace kivo::client {

namespace {

constexpr std::string_view kTarget = "kivo_client::message::actor";
constexpr auto kCleanupPeriod = std::chrono::seconds(5);

namespace fr = core::frame;
namespace num = base::num;

bool cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

MessageActor::MessageActor(std::unique_ptr<Transport> transport, MessageConfig config,
                           CommandReceiver commands)
    : config_(config),
      transport_(std::move(transport)),
      commands_(std::move(commands)),
      retry_(config.retry_policy, config.max_retries) {}

MessageActor::~MessageActor() = default;

asio::awaitable<void> MessageActor::run(std::unique_ptr<MessageActor> self) {
  KIVO_DEBUG(kTarget, "MessageActor started");
  auto ex = co_await asio::this_coro::executor;
  // The first loop to end (shutdown, closed channel, receive error) cancels
  // the others; the group completes once all four have ended.
  auto ended =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, self->command_loop(), asio::experimental::deferred),
          asio::co_spawn(ex, self->receive_loop(), asio::experimental::deferred),
          asio::co_spawn(ex, self->retry_loop(), asio::experimental::deferred),
          asio::co_spawn(ex, self->cleanup_loop(), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const std::exception_ptr errors[] = {std::get<1>(ended), std::get<2>(ended),
                                       std::get<3>(ended), std::get<4>(ended)};
  for (const auto& e : errors) {
    if (!e) continue;
    try {
      std::rethrow_exception(e);
    } catch (const asio::system_error& err) {
      if (err.code() != asio::error::operation_aborted) {
        KIVO_ERROR(kTarget, "MessageActor loop failed: {}", err.what());
      }
    } catch (const std::exception& err) {
      KIVO_ERROR(kTarget, "MessageActor loop failed: {}", err.what());
    }
  }
  // Cancelled from outside (runtime shutdown): nobody answered the waiters yet.
  self->fail_waiters_disconnected();
  KIVO_DEBUG(kTarget, "MessageActor stopped");
  // Destroying the actor closes the transport and drops every dispatcher,
  // which ends the streams' channels, and the command receiver, which
  // fails queued and later commands.
}

asio::awaitable<void> MessageActor::command_loop() {
  for (;;) {
    auto next = co_await commands_.recv();
    if (!next) {
      if (!pending_.empty()) {
        KIVO_WARN(kTarget,
                  "MessageActor channel closed with {} pending requests (possible timeout or "
                  "connection failure)",
                  pending_.size());
      } else {
        KIVO_DEBUG(kTarget, "MessageActor channel closed");
      }
      fail_waiters_disconnected();
      co_return;
    }
    ActorCommand& cmd = *next;
    if (auto* req = std::get_if<command::Request>(&cmd)) {
      co_await on_request(std::move(*req));
    } else if (auto* sf = std::get_if<command::SendFrame>(&cmd)) {
      auto sent = co_await send_exclusive(sf->frame.span());
      (void)sf->reply.send(sent ? Result<void>{}
                                : std::unexpected(ClientError::transport(sent.error())));
    } else if (auto* reg = std::get_if<command::RegisterDispatcher>(&cmd)) {
      auto it = dispatchers_.find(reg->stream_id);
      // Delivering into this channel since the subscribe's reply already.
      if (it != dispatchers_.end() && it->second.same_channel(reg->sender)) continue;
      KIVO_DEBUG(kTarget, "Registering stream dispatcher for stream_id={}", reg->stream_id);
      dispatchers_.insert_or_assign(reg->stream_id, std::move(reg->sender));
    } else if (auto* unreg = std::get_if<command::UnregisterDispatcher>(&cmd)) {
      KIVO_DEBUG(kTarget, "Unregistering stream dispatcher for stream_id={}", unreg->stream_id);
      dispatchers_.erase(unreg->stream_id);
    } else {
      KIVO_DEBUG(kTarget, "MessageActor shutting down (requested)");
      fail_waiters_disconnected();
      co_return;
    }
  }
}

asio::awaitable<void> MessageActor::on_request(command::Request cmd) {
  std::optional<fr::PacketHeader> header;
  if (cmd.frame.size() >= fr::kHeaderSize) {
    if (auto h = fr::PacketHeader::decode(cmd.frame.span()); h) header = *h;
  }
  // An earlier waiter under the same seq is dropped: it reads Disconnected.
  if (auto old = take_pending(cmd.seq)) old.reset();
  pending_.push_back({cmd.seq, std::move(cmd.reply), std::move(cmd.opens)});

  std::optional<RetryKey> tracked;
  if (config_.retry_enabled && header && fr::msg::is_tracked_request(header->msg_type)) {
    const std::size_t size = cmd.frame.size();
    auto payload = size >= fr::kHeaderSize + fr::kCrcSize
                       ? cmd.frame.slice(fr::kHeaderSize, size - fr::kHeaderSize - fr::kCrcSize)
                       : base::Bytes();
    retry_.track(*header, std::move(payload), MonoClock::now());
    tracked = RetryKey{header->session_id, header->seq};
    if (retry_timer_ && retry_.next_deadline() < retry_wake_at_) retry_timer_->cancel();
    KIVO_TRACE(kTarget, "Registered request for retry: seq={}, msg_type={}", header->seq,
               num::hex_upper(header->msg_type, 2));
  }

  auto sent = co_await send_exclusive(cmd.frame.span());
  if (!sent) {
    KIVO_ERROR(kTarget, "Failed to send frame: {}", sent.error());
    answer(cmd.seq, std::unexpected(ClientError::transport(sent.error())));
    if (tracked) retry_.remove(*tracked);
  }
}

asio::awaitable<void> MessageActor::receive_loop() {
  for (;;) {
    auto got = co_await transport_->receive(recv_buf_);
    if (!got) {
      KIVO_ERROR(kTarget, "Transport recv error: {}", got.error());
      retry_.clear();
      for (auto& p : pending_) {
        KIVO_DEBUG(kTarget, "Notifying pending request seq={} of error", p.seq);
        (void)p.reply.send(std::unexpected(ClientError::transport(got.error())));
      }
      pending_.clear();
      co_return;
    }
    if (*got == 0) {
      // Nothing arrived; let the other loops run before asking again.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      continue;
    }
    on_frame(std::min(*got, recv_buf_.size()));
  }
}

void MessageActor::on_frame(std::size_t n) {
  KIVO_TRACE(kTarget, "Actor received frame: {} bytes", n);
  const std::span<const std::uint8_t> data(recv_buf_.data(), n);
  if (n < fr::kHeaderSize) {
    KIVO_WARN(kTarget, "Received frame too short: {} bytes", n);
    return;
  }
  auto header = fr::PacketHeader::decode(data);
  if (!header) {
    KIVO_WARN(kTarget, "Failed to decode header: {}, data[..16]={}",
              fr::variant_name(header.error()), num::hex_byte_list(data.first(16)));
    return;
  }
  const std::uint8_t type = header->msg_type;
  KIVO_TRACE(kTarget, "Received frame: msg_type={}, seq={}, len={}", num::hex_upper(type, 2),
             header->seq, header->payload_len);
  if (type == fr::msg::kHeartbeatResp) {
    KIVO_DEBUG(kTarget, "Received HEARTBEAT_RESP: seq={}", header->seq);
  }
  if (fr::msg::is_response(type)) {
    // A reply damaged on the way counts as lost: the retransmission may
    // still bring an intact one, which failing the request now would waste.
    if (auto checked = fr::Frame::check(data);
        !checked && checked.error() == fr::FrameCodecError::ChecksumError) {
      KIVO_DEBUG(kTarget, "Response CRC mismatch: seq={}, msg_type={}, dropped as lost",
                 header->seq, num::hex_upper(type, 2));
      return;
    }
    on_response(*header, base::Bytes::copy_from(data));
  } else if (type == fr::msg::kStreamData || type == fr::msg::kStreamFragment) {
    on_stream_frame(*header, base::Bytes::copy_from(data));
  } else {
    KIVO_WARN(kTarget, "Unexpected msg_type: {}", num::hex_upper(type, 2));
  }
}

void MessageActor::on_response(const fr::PacketHeader& header, base::Bytes frame) {
  const std::uint32_t seq = header.seq;
  if (config_.retry_enabled) {
    // DISCOVER and HELLO go out with session 0; their responses may carry
    // the new session id.
    const bool session_zero =
        header.msg_type == fr::msg::kDiscoverResp || header.msg_type == fr::msg::kHelloResp;
    bool done = retry_.remove({session_zero ? 0 : header.session_id, seq});
    // Only one request per seq can be pending, so a response that completes
    // it ends its tracking whatever session id the device wrote; otherwise
    // an answered request would be sent again and reported as timed out.
    if (!done && std::ranges::any_of(pending_, [&](const Pending& p) { return p.seq == seq; })) {
      done = retry_.remove_seq(seq);
    }
    if (done) KIVO_TRACE(kTarget, "Completed retry tracking for seq={}", seq);
  }
  auto waiter = take_pending(seq);
  if (!waiter) {
    KIVO_WARN(kTarget, "No pending request for seq={}, msg_type={}, pending_seqs={}", seq,
              num::hex_upper(header.msg_type, 2), num::decimal_list(pending_seqs()));
    return;
  }
  // Before the next frame is read: it may be the new stream's first value.
  if (waiter->opens) open_dispatcher(frame, *waiter->opens);
  (void)waiter->reply.send(std::move(frame));
}

void MessageActor::open_dispatcher(const base::Bytes& reply, command::Opening& opening) {
  auto decoded = fr::Frame::decode(reply.span());
  if (!decoded) return;
  auto stream_id = stream::granted_stream_id(*decoded, fr::msg::kSubscribe);
  if (!stream_id) return;
  if (auto it = dispatchers_.find(*stream_id); it != dispatchers_.end()) {
    opening.joined.emplace(it->second.subscribe());
    return;
  }
  KIVO_DEBUG(kTarget, "Registering stream dispatcher for stream_id={}", *stream_id);
  dispatchers_.emplace(*stream_id, std::move(opening.sender));
}

void MessageActor::on_stream_frame(const fr::PacketHeader& header, base::Bytes frame) {
  if (frame.size() < fr::kHeaderSize + fr::kCrcSize) return;
  // On serial a lost byte makes the cutter join the rest of one frame with
  // the start of the next; only the CRC tells such a splice from a value.
  const auto raw = frame.span();
  const auto stored = static_cast<std::uint16_t>(raw[raw.size() - 2] | (raw[raw.size() - 1] << 8));
  if (const auto computed = fr::crc16(raw); computed != stored) {
    KIVO_DEBUG(kTarget, "Stream frame CRC mismatch: computed={}, received={}, {} bytes dropped",
               num::hex_upper(computed, 4), num::hex_upper(stored, 4), raw.size());
    return;
  }
  // The payload runs up to the CRC whatever the header's length says.
  const auto payload =
      frame.span().subspan(fr::kHeaderSize, frame.size() - fr::kHeaderSize - fr::kCrcSize);
  KIVO_TRACE(kTarget, "Stream frame: msg_type=0x{:02X}, payload_len={}, raw_data[..32]={}",
             header.msg_type, payload.size(),
             num::hex_byte_list(payload.first(std::min<std::size_t>(payload.size(), 32))));
  if (header.msg_type == fr::msg::kStreamData) {
    auto value = stream::decode_stream_data(payload);
    if (!value) return;
    const std::size_t start = static_cast<std::size_t>(value->data.data() - frame.span().data());
    dispatch(value->stream_id, frame.slice(start, value->data.size()));
    return;
  }
  std::size_t used = 0;
  auto fh = stream::FragmentHeader::decode(payload, used);
  if (!fh) return;
  if (auto whole = reassembler_.accept(*fh, payload.subspan(used), MonoClock::now())) {
    dispatch(whole->stream_id, std::move(whole->data));
  }
  if (cleanup_idle_ && cleanup_timer_ && reassembler_.group_count() != 0) {
    cleanup_idle_ = false;
    cleanup_timer_->cancel();
  }
}

void MessageActor::dispatch(std::uint16_t stream_id, base::Bytes value) {
  KIVO_TRACE(kTarget, "Reassembled: stream_id={}, data_len={}", stream_id, value.size());
  auto it = dispatchers_.find(stream_id);
  if (it == dispatchers_.end()) {
    KIVO_TRACE(kTarget, "No dispatcher registered for stream_id={}, data dropped", stream_id);
    return;
  }
  auto sent = it->second.send(std::move(value));
  if (!sent) {
    KIVO_DEBUG(kTarget, "No active subscribers for stream_id={}, data dropped", stream_id);
    return;
  }
  KIVO_TRACE(kTarget, "Dispatched stream data to {} subscribers, stream_id={}", *sent, stream_id);
}

asio::awaitable<void> MessageActor::retry_loop() {
  auto& timer = retry_timer_.emplace(co_await asio::this_coro::executor);
  if (!config_.retry_enabled) {
    // Takes no part: wait until the actor stops.
    timer.expires_at(asio::steady_timer::time_point::max());
    co_await timer.async_wait(asio::use_awaitable);
    co_return;
  }
  const auto period =
      std::chrono::milliseconds(std::max<std::uint64_t>(config_.retry_check_interval_ms, 1));
  // Scans fall on the ticks anchor + k * period, the first at once; ticks
  // that could find nothing due are slept through.
  const auto anchor = MonoClock::now();
  const auto tick_at_or_after = [&](MonoClock::time_point t) {
    if (t == MonoClock::time_point::max()) return t;
    if (t <= anchor) return anchor;
    return anchor + period * ((t - anchor + period - MonoClock::duration(1)) / period);
  };
  auto next = anchor;
  for (;;) {
    retry_wake_at_ = next;
    timer.expires_at(next);
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (cancelled(co_await asio::this_coro::cancellation_state)) {
      throw asio::system_error(asio::error::operation_aborted);
    }
    auto now = MonoClock::now();
    if (!ec) {
      co_await retry_scan();
      now = MonoClock::now();
      // The next scan comes on a later tick, as a fixed clock would bring it.
      next = tick_at_or_after(std::max(retry_.next_deadline(), now + MonoClock::duration(1)));
    } else {
      // Woken early: a request with an earlier deadline is tracked.
      next = tick_at_or_after(std::max(retry_.next_deadline(), now));
    }
  }
}

asio::awaitable<void> MessageActor::retry_scan() {
  retransmits_.clear();
  expired_.clear();
  retry_.scan(MonoClock::now(), retransmits_, expired_);
  for (const auto& r : retransmits_) {
    KIVO_DEBUG(kTarget, "Retrying request: session_id={}, seq={}, retry_count={}", r.key.first,
               r.key.second, r.retry_count);
    fr::FrameBuilder builder(r.header);
    if (!builder.set_payload(r.payload)) {
      KIVO_ERROR(kTarget, "Failed to set payload for retry frame");
      continue;
    }
    auto n = fr::Frame::encode(builder, retry_buf_);
    if (!n) {
      KIVO_ERROR(kTarget, "Failed to encode retry frame: {}", fr::variant_name(n.error()));
      continue;
    }
    auto sent = co_await send_exclusive(std::span(retry_buf_).first(*n));
    if (!sent) {
      KIVO_ERROR(kTarget, "Failed to send retry frame: {}", sent.error());
      answer(r.key.second, std::unexpected(ClientError::transport(sent.error())));
      retry_.remove(r.key);
    }
  }
  for (const auto& e : expired_) {
    KIVO_ERROR(kTarget,
               "Request timeout after {}: session_id={}, seq={} - Please check: 1) Device is "
               "reachable (same subnet) 2) Device IP configuration is correct 3) Firewall "
               "settings",
               num::duration(e.elapsed), e.key.first, e.key.second);
    answer(e.key.second, std::unexpected(ClientError::operation_timeout()));
  }
}

asio::awaitable<void> MessageActor::cleanup_loop() {
  auto& timer = cleanup_timer_.emplace(co_await asio::this_coro::executor);
  auto next = MonoClock::now();
  for (;;) {
    // Without fragment groups there is nothing to expire: sleep until the
    // first group arrives.
    cleanup_idle_ = reassembler_.group_count() == 0;
    timer.expires_at(cleanup_idle_ ? MonoClock::time_point::max() : next);
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (cancelled(co_await asio::this_coro::cancellation_state)) {
      throw asio::system_error(asio::error::operation_aborted);
    }
    if (ec) {
      next = std::max(next, MonoClock::now() + kCleanupPeriod);
      continue;
    }
    reassembler_.expire(MonoClock::now());
    next = std::max(next + kCleanupPeriod, MonoClock::now());
  }
}

void MessageActor::fail_waiters_disconnected() {
  retry_.clear();
  for (auto& p : pending_) {
    KIVO_DEBUG(kTarget, "Notifying pending request seq={} of shutdown", p.seq);
    (void)p.reply.send(std::unexpected(ClientError::disconnected()));
  }
  pending_.clear();
}

asio::awaitable<std::expected<void, TransportError>> MessageActor::send_exclusive(
    std::span<const std::uint8_t> frame) {
  co_await lock_send();
  struct Unlock {
    MessageActor* actor;
    ~Unlock() { actor->unlock_send(); }
  } unlock{this};
  co_return co_await transport_->send(frame);
}

asio::awaitable<void> MessageActor::lock_send() {
  while (sending_) {
    if (!gate_) {
      gate_.emplace(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    }
    asio::error_code ec;
    co_await gate_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    const bool stop = cancelled(co_await asio::this_coro::cancellation_state);
    if (handoff_) {
      // unlock_send woke us and left the gate closed for us.
      handoff_ = false;
      if (stop) {
        unlock_send();
        throw asio::system_error(asio::error::operation_aborted);
      }
      co_return;
    }
    if (stop) throw asio::system_error(asio::error::operation_aborted);
  }
  sending_ = true;
}

void MessageActor::unlock_send() {
  if (gate_ && gate_->cancel_one() > 0) {
    handoff_ = true;  // the woken waiter owns the gate now
  } else {
    sending_ = false;
  }
}

std::optional<MessageActor::Pending> MessageActor::take_pending(std::uint32_t seq) {
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    if (pending_[i].seq != seq) continue;
    auto taken = std::move(pending_[i]);
    if (i + 1 != pending_.size()) pending_[i] = std::move(pending_.back());
    pending_.pop_back();
    return taken;
  }
  return std::nullopt;
}

void MessageActor::answer(std::uint32_t seq, Result<base::Bytes> value) {
  if (auto waiter = take_pending(seq)) (void)waiter->reply.send(std::move(value));
}

std::vector<std::uint32_t> MessageActor::pending_seqs() const {
  std::vector<std::uint32_t> seqs;
  seqs.reserve(pending_.size());
  for (const auto& p : pending_) seqs.push_back(p.seq);
  std::ranges::sort(seqs);
  return seqs;
}

}  // namespace kivo::client
