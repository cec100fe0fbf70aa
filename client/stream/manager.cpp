#include "client/stream/manager.hpp"

#include <array>
#include <chrono>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "client/stream_frame/fragment.hpp"
#include "client/stream_frame/open_reply.hpp"
#include "core/frame/messages.hpp"

namespace kivo::client::stream {
namespace {

constexpr std::string_view kTarget = "kivo_client::stream::manager";
constexpr std::string_view kCancelTarget = "kivo_client::stream";

namespace fr = core::frame;

std::uint16_t take_request_id(StreamState& state) {
  return state.request_id.fetch_add(1, std::memory_order_relaxed);
}

ClientError protocol(std::string text) { return ClientError::protocol(std::move(text)); }

std::uint64_t now_us() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

// A receiver on the live, open stream `sid` (`joined` when the actor took
// one as it read the reply) and its users after this one; none when there
// is no such stream.
std::optional<std::pair<StreamReceiver, std::uint32_t>> join_live(
    StreamState& state, std::uint16_t sid, std::optional<StreamReceiver>& joined) {
  std::lock_guard lock(state.table);
  auto it = state.streams.find(sid);
  if (it == state.streams.end() || it->second.closed) return std::nullopt;
  auto sender = it->second.sender.upgrade();
  if (!sender) return std::nullopt;
  auto receiver = joined ? std::move(*joined) : sender->subscribe();
  return std::pair{std::move(receiver), ++it->second.ref_count};
}

// Drops one user of `sid`; the node id to cancel it with when that was the
// last user, none when nothing is to be sent.
std::optional<std::uint16_t> release_user(StreamState& state, std::uint16_t sid) {
  std::lock_guard lock(state.table);
  auto it = state.streams.find(sid);
  if (it == state.streams.end() || it->second.closed) {
    KIVO_DEBUG(kTarget, "Stream {} not active, skip cancel", sid);
    return std::nullopt;
  }
  if (it->second.ref_count > 1) {
    --it->second.ref_count;
    KIVO_DEBUG(kTarget, "Stream {} ref_count decreased to {}, skip cancel", sid,
               it->second.ref_count);
    return std::nullopt;
  }
  return it->second.node_id;
}

void put_entry(StreamState& state, std::uint16_t sid, StreamEntry entry) {
  std::lock_guard lock(state.table);
  state.streams.insert_or_assign(sid, std::move(entry));
}

}  // namespace

std::pair<StreamManager, CancelReceiver> StreamManager::create(const MessageManager& messages,
                                                               std::uint32_t session_id) {
  auto [tx, rx] = base::mpsc::channel<std::uint16_t>(kCancelQueueCapacity);
  auto state = std::make_shared<StreamState>(messages.command_sender(), session_id);
  return {StreamManager(messages, std::move(state), std::move(tx)), std::move(rx)};
}

asio::awaitable<Result<std::uint16_t>> StreamManager::open(
    std::uint8_t msg_type, std::uint16_t resource_id, std::uint16_t node_id,
    std::shared_ptr<command::Opening> opens) const {
  const std::uint16_t rid = take_request_id(*state_);
  auto frame =
      fr::request::build_stream_open(msg_type, state_->session_id, node_id, rid, resource_id);
  auto reply = co_await messages_.request(std::move(frame), std::move(opens));
  if (!reply) co_return std::unexpected(reply.error());
  co_return granted_stream_id(*reply, msg_type);
}

asio::awaitable<Result<std::pair<std::uint16_t, StreamReceiver>>> StreamManager::subscribe(
    std::string_view topic, std::uint16_t resource_id, std::uint16_t node_id) const {
  auto guard = co_await state_->exchange.lock();
  // The channel goes out with the request: a device may send the stream's
  // first value right behind its reply, which the actor reads before this
  // task runs again.
  auto [tx, rx] = base::broadcast::channel<base::Bytes>(kStreamChannelCapacity);
  auto opening =
      std::make_shared<command::Opening>(command::Opening{tx, std::nullopt, std::string(topic)});
  auto sid = co_await open(fr::msg::kSubscribe, resource_id, node_id, opening);
  if (!sid) co_return std::unexpected(sid.error());
  if (auto shared = join_live(*state_, *sid, opening->joined)) {
    KIVO_DEBUG(kTarget, "Reusing existing stream for {} (resource_id={}, stream_id={}, ref_count={})",
               topic, resource_id, *sid, shared->second);
    co_return std::pair{*sid, std::move(shared->first)};
  }
  // Mostly the actor holds this channel already; this also replaces a
  // dispatcher left behind by a subscribe that gave up on its reply.
  // A named command: GCC mishandles aggregate temporaries inside co_await.
  // The actor's copy is the channel's only sender from here on.
  ActorCommand reg = command::RegisterDispatcher{*sid, tx, std::string(topic)};
  auto registered = co_await state_->actor.send(std::move(reg));
  if (!registered) co_return std::unexpected(ClientError::disconnected());
  put_entry(*state_, *sid, StreamEntry{base::broadcast::WeakSender(tx), 1, node_id, false});
  KIVO_DEBUG(kTarget, "Subscribed to {} (resource_id={}, stream_id={})", topic, resource_id, *sid);
  co_return std::pair{*sid, std::move(rx)};
}

asio::awaitable<Result<std::uint16_t>> StreamManager::open_publish(std::string_view topic,
                                                                   std::uint16_t resource_id,
                                                                   std::uint16_t node_id) const {
  auto guard = co_await state_->exchange.lock();
  auto sid = co_await open(fr::msg::kPublishOpen, resource_id, node_id);
  if (!sid) co_return std::unexpected(sid.error());
  // No channel: data only goes to the device.
  auto [tx, rx] = base::broadcast::channel<base::Bytes>(1);
  put_entry(*state_, *sid, StreamEntry{base::broadcast::WeakSender(tx), 1, node_id, false});
  KIVO_DEBUG(kTarget, "Publishing to {} (resource_id={}, stream_id={})", topic, resource_id, *sid);
  co_return *sid;
}

asio::awaitable<Result<void>> StreamManager::close_stream(StreamState& state,
                                                          const MessageManager& messages,
                                                          std::uint16_t stream_id) {
  // Only exchanges change entries and the caller holds the exchange lock,
  // so what is read here still holds after the round trip.
  const auto node_id = release_user(state, stream_id);
  if (!node_id) co_return Result<void>{};
  const std::uint16_t rid = take_request_id(state);
  auto reply = co_await messages.request(
      fr::request::build_stream_cancel(state.session_id, *node_id, rid, stream_id));
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->header.msg_type != fr::msg::kStreamCancelResp) {
    co_return std::unexpected(
        protocol(fmt::format("Unexpected response type: 0x{:02X}", reply->header.msg_type)));
  }
  auto status = fr::payload::decode_response_status(reply->payload());
  if (!status) co_return std::unexpected(protocol("DeserializeError"));
  if (status->code != 0) {
    KIVO_WARN(kTarget, "Cancel stream {} failed: status_code={}", stream_id, status->code);
  }
  // Waited for: the next SUBSCRIBE may be written at once, ahead of what is
  // still queued to the actor, and its reply must not find this stream's
  // dispatcher and join it (the values right behind that reply would go to
  // the old channel, and later ones nowhere until the new one is in).
  auto dropped = base::oneshot::channel<bool>();
  auto dropped_rx = std::move(dropped.second);
  ActorCommand unreg = command::UnregisterDispatcher{stream_id, std::move(dropped.first)};
  if (co_await state.actor.send(std::move(unreg))) (void)co_await dropped_rx.recv();
  {
    std::lock_guard lock(state.table);
    if (auto again = state.streams.find(stream_id); again != state.streams.end()) {
      again->second.closed = true;
    }
  }
  KIVO_DEBUG(kTarget, "Cancelled stream {}", stream_id);
  co_return Result<void>{};
}

asio::awaitable<void> StreamManager::cancel_all() const {
  std::vector<std::uint16_t> ids;
  {
    std::lock_guard lock(state_->table);
    for (const auto& [id, entry] : state_->streams) {
      if (!entry.closed) ids.push_back(id);
    }
  }
  if (!ids.empty()) KIVO_DEBUG(kTarget, "Cancelling {} active streams", ids.size());
  for (auto id : ids) {
    auto guard = co_await state_->exchange.lock();
    auto r = co_await close_stream(*state_, messages_, id);
    if (!r) KIVO_WARN(kTarget, "Failed to cancel stream {}: {}", id, r.error());
  }
}

asio::awaitable<Result<void>> StreamManager::publish(std::uint16_t stream_id,
                                                     std::span<const std::uint8_t> data) const {
  std::uint16_t node_id = 0;
  std::uint32_t session_id = 0;
  bool found = false;
  {
    std::lock_guard lock(state_->table);
    if (auto it = state_->streams.find(stream_id); it != state_->streams.end()) {
      found = true;
      node_id = it->second.node_id;
    }
    session_id = state_->session_id;
  }
  // A stream that is no longer open, as a closed publisher reports it.
  if (!found) {
    co_return std::unexpected(ClientError::worded_as_protocol(
        ClientError::Kind::Disconnected, fmt::format("Stream {} not found", stream_id)));
  }
  const std::uint64_t timestamp = now_us();
  if (data.size() <= kSingleFrameLimit) {
    fr::FrameBuilder b;
    b.header.msg_type = fr::msg::kStreamData;
    b.header.session_id = session_id;
    b.header.node_id = node_id;
    std::array<std::uint8_t, kPublishPrefixSize> prefix{};
    prefix[0] = static_cast<std::uint8_t>(stream_id);
    prefix[1] = static_cast<std::uint8_t>(stream_id >> 8);
    for (int i = 0; i < 8; ++i) prefix[2 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(timestamp >> (8 * i));
    if (auto set = b.set_payload(prefix); !set) {
      co_return std::unexpected(
          protocol(fmt::format("Set payload failed: {}", fr::variant_name(set.error()))));
    }
    if (!b.append(data)) {
      co_return std::unexpected(protocol(fmt::format(
          "Append payload failed: {}", fr::variant_name(fr::FrameCodecError::PayloadTooLarge))));
    }
    b.header.payload_len = static_cast<std::uint16_t>(b.payload_size());
    co_return co_await messages_.send_without_response(b);
  }
  const std::uint32_t base_seq = messages_.next_seq();
  auto frames = fragmenter::split_into_frames(kFragmentDataSize, session_id, base_seq, node_id,
                                              stream_id, timestamp, data);
  if (!frames) {
    co_return std::unexpected(protocol(
        fmt::format("Fragmentation failed: {}", fragment_error_name(frames.error()))));
  }
  KIVO_DEBUG(kTarget, "Sending {} fragments for stream_id={}, data_len={}", frames->size(),
             stream_id, data.size());
  for (auto& f : *frames) {
    auto sent = co_await messages_.send_frame(base::Bytes(std::move(f)));
    if (!sent) co_return sent;
  }
  co_return Result<void>{};
}

Result<void> StreamManager::publish_blocking(std::uint16_t stream_id,
                                            std::span<const std::uint8_t> data) const {
  auto done = base::block_on(publish(stream_id, data));
  if (done) return std::move(*done);
  switch (done.error()) {
    case base::BlockOnError::CurrentThreadRuntime:
      return std::unexpected(ClientError::current_thread_runtime_not_supported());
    case base::BlockOnError::Aborted:
    case base::BlockOnError::Failed:
    case base::BlockOnError::Inherited:
      break;
  }
  return std::unexpected(ClientError::disconnected());
}

asio::awaitable<void> cancel_worker(MessageManager messages, CancelReceiver ids,
                                    std::shared_ptr<StreamState> state) {
  for (;;) {
    auto id = co_await ids.recv();
    if (!id) co_return;
    auto guard = co_await state->exchange.lock();
    auto r = co_await StreamManager::close_stream(*state, messages, *id);
    if (!r) KIVO_WARN(kCancelTarget, "Failed to cancel stream {}: {}", *id, r.error());
  }
}

asio::awaitable<void> cancel_task(CancelSender cancel, std::uint16_t stream_id) {
  auto sent = co_await cancel.send(stream_id);
  if (!sent) {
    KIVO_WARN(kCancelTarget, "Failed to send cancel for stream {}: {}", stream_id,
              "channel closed");
  }
}

}  // namespace kivo::client::stream
