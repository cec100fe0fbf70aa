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

#include "base/alarm_listener.hpp"
#include "base/async.hpp"
#include "base/log.hpp"
#include "base/num_text.hpp"
#include "client/stream_frame/open_reply.hpp"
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
                           CommandReceiver commands, std::shared_ptr<Exchanges> exchanges,
                           std::optional<base::Alarm::Listener> clock)
    : config_(config),
      transport_(std::move(transport)),
      commands_(std::move(commands)),
      exchanges_(std::move(exchanges)),
      clock_(std::move(clock)) {
  exchanges_->attach(transport_.get());
}

MessageActor::~MessageActor() {
  // Callers must be done with the transport before it goes (also when the
  // task never ran: its runtime had stopped).
  exchanges_->close(ClientError::disconnected(), "shutdown");
}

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
      if (const std::size_t pending = exchanges_->pending_count(); pending != 0) {
        KIVO_WARN(kTarget,
                  "MessageActor channel closed with {} pending requests (possible timeout or "
                  "connection failure)",
                  pending);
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
      name_stream(reg->stream_id, std::move(reg->path));
    } else if (auto* unreg = std::get_if<command::UnregisterDispatcher>(&cmd)) {
      KIVO_DEBUG(kTarget, "Unregistering stream dispatcher for stream_id={}", unreg->stream_id);
      dispatchers_.erase(unreg->stream_id);
      paths_.erase(unreg->stream_id);
      if (unreg->dropped) (void)unreg->dropped->send(true);
    } else {
      KIVO_DEBUG(kTarget, "MessageActor shutting down (requested)");
      fail_waiters_disconnected();
      co_return;
    }
  }
}

asio::awaitable<void> MessageActor::on_request(command::Request cmd) {
  // The caller registered its waiter before it queued this.
  const auto tracked = exchanges_->track(cmd.frame.span());
  auto sent = co_await send_exclusive(cmd.frame.span());
  if (!sent) {
    KIVO_ERROR(kTarget, "Failed to send frame: {}", sent.error());
    exchanges_->answer(cmd.seq, ClientError::transport(sent.error()));
    if (tracked) exchanges_->untrack(*tracked);
  }
}

asio::awaitable<void> MessageActor::receive_loop() {
  for (;;) {
    // Before the receive can wait: what the last read brought is all out.
    if (!unwoken_.empty() && !transport_->holds_frame()) wake_streams();
    auto got = co_await transport_->receive(recv_buf_);
    if (!got) {
      KIVO_ERROR(kTarget, "Transport recv error: {}", got.error());
      exchanges_->close(ClientError::transport(got.error()), "error");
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
    on_response(*header, data);
  } else if (type == fr::msg::kStreamData || type == fr::msg::kStreamFragment) {
    on_stream_frame(*header, base::Bytes::copy_from(data));
  } else {
    KIVO_WARN(kTarget, "Unexpected msg_type: {}", num::hex_upper(type, 2));
  }
}

void MessageActor::on_response(const fr::PacketHeader& header,
                               std::span<const std::uint8_t> frame) {
  auto waiter = exchanges_->take_response(header, pending_seqs_);
  if (!waiter) {
    KIVO_WARN(kTarget, "No pending request for seq={}, msg_type={}, pending_seqs={}", header.seq,
              num::hex_upper(header.msg_type, 2), num::decimal_list(pending_seqs_));
    return;
  }
  // Before the next frame is read: it may be the new stream's first value.
  if (waiter->opens) open_dispatcher(frame, *waiter->opens);
  // Completed here, on the thread that read it: the caller wakes directly.
  (void)waiter->reply->answer(frame);
}

void MessageActor::open_dispatcher(std::span<const std::uint8_t> reply,
                                   command::Opening& opening) {
  auto decoded = fr::Frame::decode(reply);
  if (!decoded) return;
  auto stream_id = stream::granted_stream_id(*decoded, fr::msg::kSubscribe);
  if (!stream_id) return;
  if (auto it = dispatchers_.find(*stream_id); it != dispatchers_.end()) {
    opening.joined.emplace(it->second.subscribe());
    return;
  }
  KIVO_DEBUG(kTarget, "Registering stream dispatcher for stream_id={}", *stream_id);
  dispatchers_.emplace(*stream_id, std::move(opening.sender));
  name_stream(*stream_id, opening.path);
}

void MessageActor::name_stream(std::uint16_t stream_id, std::string path) {
  if (path.empty()) {
    paths_.erase(stream_id);
  } else {
    paths_.insert_or_assign(stream_id, std::move(path));
  }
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
  // More frames at hand: a receiver that is woken now would only park again
  // after this one, and each wake-up is a system call of this thread.
  const bool more = transport_->holds_frame();
  auto sent = more ? it->second.send_unwoken(std::move(value)) : it->second.send(std::move(value));
  if (!sent) {
    KIVO_DEBUG(kTarget, "No active subscribers for stream_id={}, data dropped", stream_id);
    return;
  }
  if (more && std::ranges::find(unwoken_, stream_id) == unwoken_.end()) {
    unwoken_.push_back(stream_id);
  }
  KIVO_TRACE(kTarget, "Dispatched stream data to {} subscribers, stream_id={}", *sent, stream_id);
}

void MessageActor::wake_streams() {
  for (const std::uint16_t id : unwoken_) {
    if (auto it = dispatchers_.find(id); it != dispatchers_.end()) it->second.wake();
  }
  unwoken_.clear();
}

asio::awaitable<void> MessageActor::retry_loop() {
  auto ex = co_await asio::this_coro::executor;
  if (!clock_) {
    asio::steady_timer timer(ex);
    if (!config_.retry_enabled) {
      // Takes no part: wait until the actor stops.
      timer.expires_at(asio::steady_timer::time_point::max());
      co_await timer.async_wait(asio::use_awaitable);
      co_return;
    }
    // Without a clock from the system: a scan on every tick.
    const auto period = std::chrono::milliseconds(config_.retry_check_interval_ms);
    for (;;) {
      timer.expires_after(period);
      co_await timer.async_wait(asio::use_awaitable);
      co_await retry_scan();
    }
  }
  // The clock is set by whoever tracks a request with an earlier deadline
  // (callers too, from their own threads); it rings at the tick due.
  for (;;) {
    co_await clock_->ring();
    if (cancelled(co_await asio::this_coro::cancellation_state)) {
      throw asio::system_error(asio::error::operation_aborted);
    }
    co_await retry_scan();
  }
}

asio::awaitable<void> MessageActor::retry_scan() {
  exchanges_->scan(MonoClock::now(), retransmits_, expired_);
  for (const auto& r : retransmits_) {
    KIVO_DEBUG(kTarget, "Retrying request: session_id={}, seq={}, retry_count={}", r.key.first,
               r.key.second, r.retry_count);
    fr::FrameBuilder builder(r.header);
    if (!r.payload.whole() || !builder.set_payload(r.payload.span())) {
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
      exchanges_->answer(r.key.second, ClientError::transport(sent.error()));
      exchanges_->untrack(r.key);
    }
  }
  for (const auto& e : expired_) {
    KIVO_ERROR(kTarget,
               "Request timeout after {}: session_id={}, seq={} - Please check: 1) Device is "
               "reachable (same subnet) 2) Device IP configuration is correct 3) Firewall "
               "settings",
               num::duration(e.elapsed), e.key.first, e.key.second);
    exchanges_->answer(e.key.second, ClientError::operation_timeout());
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
    reassembler_.expire(MonoClock::now(), [this](std::uint16_t id) -> std::string_view {
      auto it = paths_.find(id);
      return it == paths_.end() ? std::string_view() : std::string_view(it->second);
    });
    next = std::max(next + kCleanupPeriod, MonoClock::now());
  }
}

void MessageActor::fail_waiters_disconnected() {
  exchanges_->close(ClientError::disconnected(), "shutdown");
}

asio::awaitable<std::expected<void, TransportError>> MessageActor::send_exclusive(
    std::span<const std::uint8_t> frame) {
  co_await lock_send();
  // Callers that would write themselves queue behind this send meanwhile.
  exchanges_->actor_send_begins();
  struct Unlock {
    MessageActor* actor;
    ~Unlock() {
      actor->exchanges_->actor_send_ends();
      actor->unlock_send();
    }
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

}  // namespace kivo::client
