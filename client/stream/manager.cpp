#include "client/stream/manager.hpp"

#include <array>
#include <chrono>
#include <optional>
#include <vector>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/task.hpp"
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
// last user, none when nothing is to be sent. A cancel to send is marked as
// on its way.
std::optional<std::uint16_t> release_user(StreamState& state, std::uint16_t sid) {
  std::lock_guard lock(state.table);
  auto it = state.streams.find(sid);
  // A stream whose cancel is on its way counts as closed already.
  if (it == state.streams.end() || it->second.closed || it->second.cancelling) {
    KIVO_DEBUG(kTarget, "Stream {} not active, skip cancel", sid);
    return std::nullopt;
  }
  if (it->second.ref_count > 1) {
    --it->second.ref_count;
    KIVO_DEBUG(kTarget, "Stream {} ref_count decreased to {}, skip cancel", sid,
               it->second.ref_count);
    return std::nullopt;
  }
  it->second.cancelling = true;
  return it->second.node_id;
}

// Ends the cancel of `sid` that `release_user` marked: closed, or open
// still for a later cancel to try again.
void end_cancel(StreamState& state, std::uint16_t sid, bool closed) {
  std::lock_guard lock(state.table);
  if (auto it = state.streams.find(sid); it != state.streams.end()) {
    it->second.cancelling = false;
    if (closed) it->second.closed = true;
  }
}

// Tasks run side by side and awaited together; whatever still runs when the
// group goes is aborted. Used by one coroutine.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() {
    for (const auto& t : tasks_) t.abort();
  }

  // Starts `task` beside the others, on the runtime the caller runs on.
  void start(asio::awaitable<void> task) {
    std::erase_if(tasks_, [](const base::TaskHandle& t) { return t.is_finished(); });
    base::Runtime* rt = base::Runtime::current();
    tasks_.push_back((rt != nullptr ? *rt : base::Runtime::background()).spawn(std::move(task)));
  }
  asio::awaitable<void> wait_all() const {
    for (const auto& t : tasks_) co_await t.wait();
  }

 private:
  std::vector<base::TaskHandle> tasks_;
};

// One stream's cancel beside the session's others; a failure is logged
// under `target`.
asio::awaitable<void> cancel_one(MessageManager messages, std::shared_ptr<StreamState> state,
                                 std::uint16_t id, std::string_view target) {
  auto share = co_await state->cancels.share();
  auto r = co_await StreamManager::close_stream(*state, messages, id);
  if (!r) KIVO_WARN(target, "Failed to cancel stream {}: {}", id, r.error());
}

void put_entry(StreamState& state, std::uint16_t sid, StreamEntry entry) {
  std::lock_guard lock(state.table);
  state.streams.insert_or_assign(sid, std::move(entry));
}

}  // namespace

asio::awaitable<CancelTurns::Share> CancelTurns::share() {
  auto entering = co_await entering_.lock();
  {
    std::lock_guard lock(mutex_);
    if (members_ > 0) {
      ++members_;
      co_return Share(this);
    }
  }
  auto held = co_await exchange_.lock();
  std::lock_guard lock(mutex_);
  held_.emplace(std::move(held));
  members_ = 1;
  co_return Share(this);
}

void CancelTurns::leave() {
  std::optional<base::AsyncMutex::Guard> last;
  {
    std::lock_guard lock(mutex_);
    if (--members_ == 0) last = std::exchange(held_, std::nullopt);
  }
}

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
  // No open or subscribe runs beside a cancel (the caller holds the
  // exchange lock or a cancel's share of it), and another cancel of this
  // stream is kept off by its mark, so what is read here still holds after
  // the round trip.
  const auto node_id = release_user(state, stream_id);
  if (!node_id) co_return Result<void>{};
  // However this ends before the stream is closed, it stays open for a
  // later cancel.
  struct Unmark {
    StreamState& state;
    std::uint16_t sid;
    bool armed = true;
    ~Unmark() {
      if (armed) end_cancel(state, sid, false);
    }
  } unmark{state, stream_id};
  const std::uint16_t rid = take_request_id(state);
  auto reply = co_await messages.request_noting_resend(
      fr::request::build_stream_cancel(state.session_id, *node_id, rid, stream_id));
  if (!reply) co_return std::unexpected(reply.error());
  const auto& frame = reply->frame;
  if (frame.header.msg_type != fr::msg::kStreamCancelResp) {
    co_return std::unexpected(
        protocol(fmt::format("Unexpected response type: 0x{:02X}", frame.header.msg_type)));
  }
  auto status = fr::payload::decode_response_status(frame.payload());
  if (!status) co_return std::unexpected(protocol("DeserializeError"));
  if (status->code == static_cast<std::uint16_t>(fr::ProtocolStatus::StreamNotFound) &&
      reply->resent) {
    // The answer to an earlier copy was lost after that copy closed the
    // stream: the copy answered here found nothing left to close.
    KIVO_DEBUG(kTarget, "Stream {} was closed by an earlier copy of its cancel", stream_id);
  } else if (status->code != 0) {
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
  unmark.armed = false;
  end_cancel(state, stream_id, true);
  KIVO_DEBUG(kTarget, "Cancelled stream {}", stream_id);
  co_return Result<void>{};
}

asio::awaitable<void> StreamManager::cancel_all() const {
  {
    // Held until the cancels below have all joined and ended, so that no
    // open or subscribe slips in between them.
    auto share = co_await state_->cancels.share();
    std::vector<std::uint16_t> ids;
    {
      std::lock_guard lock(state_->table);
      for (const auto& [id, entry] : state_->streams) {
        if (!entry.closed && !entry.cancelling) ids.push_back(id);
      }
    }
    if (!ids.empty()) KIVO_DEBUG(kTarget, "Cancelling {} active streams", ids.size());
    // All at once: a device that stopped answering costs one request
    // time-out, not one per stream.
    TaskGroup cancels;
    for (auto id : ids) cancels.start(cancel_one(messages_, state_, id, kTarget));
    co_await cancels.wait_all();
  }
  // The cancels already on their way (streams closed just before) hold the
  // exchange lock together until their answers come or time out.
  (void)co_await state_->exchange.lock();
}

void StreamManager::end_session() const {
  std::lock_guard lock(state_->table);
  for (auto& [id, entry] : state_->streams) entry.closed = true;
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
  // Each cancel starts as its id arrives: subscriptions closed one after
  // another on a device that stopped answering wait out one time-out
  // together, not one each.
  TaskGroup cancels;
  for (;;) {
    auto id = co_await ids.recv();
    if (!id) break;
    cancels.start(cancel_one(messages, state, *id, kCancelTarget));
  }
  co_await cancels.wait_all();
}

asio::awaitable<void> cancel_task(CancelSender cancel, std::uint16_t stream_id) {
  auto sent = co_await cancel.send(stream_id);
  if (!sent) {
    KIVO_WARN(kCancelTarget, "Failed to send cancel for stream {}: {}", stream_id,
              "channel closed");
  }
}

}  // namespace kivo::client::stream
