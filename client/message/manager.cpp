#include "client/message/manager.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>

#include <asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "base/async.hpp"
#include "base/runtime.hpp"
#include "client/message/actor.hpp"
#include "client/message/exchange.hpp"
#include "client/transport/io_error.hpp"

namespace kivo::client {

namespace fr = core::frame;

struct MessageManager::Shared {
  Shared(MessageConfig c, CommandSender s, std::shared_ptr<Exchanges> e)
      : config(c),
        commands(std::make_shared<CommandSender>(std::move(s))),
        exchanges(std::move(e)) {}

  MessageConfig config;
  /// Shared so that a request waiting in a coroutine can hold it weakly:
  /// a waiting caller does not keep the actor alive once every manager is
  /// gone.
  std::shared_ptr<CommandSender> commands;
  std::shared_ptr<Exchanges> exchanges;
  std::atomic<std::uint32_t> seq{1};
  base::TaskHandle actor;
};

namespace {

using FrameBuffer = std::array<std::uint8_t, fr::kFrameBufferSize>;

/// Encodes `builder` into `buf`; its length.
Result<std::size_t> encode_into(fr::FrameBuilder& builder, FrameBuffer& buf) {
  auto n = fr::Frame::encode(builder, buf);
  if (!n) {
    return std::unexpected(
        ClientError::protocol(fmt::format("Encode failed: {}", fr::variant_name(n.error()))));
  }
  return *n;
}

std::chrono::milliseconds clamp_ms(std::uint64_t ms) {
  // About 139 years; beyond that the steady clock's nanoseconds would overflow.
  constexpr std::uint64_t kMax = std::uint64_t{1} << 42;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kMax)));
}

/// Queues `cmd`, waiting for room; false when the actor is gone. The
/// sender copy ends here, so a caller waiting for its reply does not keep
/// the actor alive once every manager is gone.
asio::awaitable<bool> queue(std::weak_ptr<CommandSender> weak, ActorCommand cmd) {
  std::optional<CommandSender> commands;
  if (auto shared = weak.lock()) commands.emplace(*shared);
  if (!commands) co_return false;
  auto queued = co_await commands->send(std::move(cmd));
  co_return queued.has_value();
}

/// Sends registered request `seq` from this coroutine's thread, or queues
/// it for the actor while the link is busy; false when it could not be
/// queued (the actor is gone; its waiter is answered then).
asio::awaitable<bool> send_request(std::shared_ptr<Exchanges> ex, std::weak_ptr<CommandSender> commands,
                                   std::uint32_t seq, std::span<const std::uint8_t> frame) {
  if (ex->send_request(seq, frame) != DirectSend::Queue) co_return true;
  ActorCommand cmd{command::Request{seq, base::Bytes::copy_from(frame)}};
  const bool queued = co_await queue(std::move(commands), std::move(cmd));
  if (!queued) ex->answer(seq, ClientError::disconnected());
  co_return queued;
}

Result<fr::Frame> decode_reply(std::span<const std::uint8_t> reply) {
  auto frame = fr::Frame::decode(reply);
  if (!frame) {
    return std::unexpected(ClientError::protocol(
        fmt::format("Decode failed: {}", fr::variant_name(frame.error()))));
  }
  return std::move(*frame);
}

/// One request whose frame is in `frame` (kept by the caller until done):
/// registered, sent, waited for with `timeout_ms` from the moment it was
/// sent or queued. The answer is in `reply`.
asio::awaitable<Result<void>> exchange(std::shared_ptr<Exchanges> ex,
                                       std::weak_ptr<CommandSender> commands, std::uint32_t seq,
                                       std::span<const std::uint8_t> frame, ReplyRef reply,
                                       std::uint64_t timeout_ms,
                                       std::shared_ptr<command::Opening> opens) {
  if (!ex->begin(seq, reply, std::move(opens))) co_return std::unexpected(ClientError::disconnected());
  // Named locals, not temporaries inside the co_await: g++ 12 miscompiled
  // that form here.
  auto sending = send_request(ex, std::move(commands), seq, frame);
  (void)co_await std::move(sending);
  // Sent, answered already, or answered Disconnected: the slot tells.
  co_return co_await reply->wait(clamp_ms(timeout_ms));
}

/// One request answered into `reply`, which the caller may read further.
asio::awaitable<Result<fr::Frame>> do_request(std::shared_ptr<Exchanges> ex,
                                              std::weak_ptr<CommandSender> commands,
                                              std::uint32_t seq, fr::FrameBuilder builder,
                                              std::uint64_t timeout_ms,
                                              std::shared_ptr<command::Opening> opens,
                                              ReplyRef reply) {
  builder.header.seq = seq;
  FrameBuffer buf{};
  KIVO_CO_TRY(n, encode_into(builder, buf));
  auto exchanged = exchange(std::move(ex), std::move(commands), seq, std::span(buf).first(n), reply,
                            timeout_ms, std::move(opens));
  KIVO_CO_TRY_VOID(co_await std::move(exchanged));
  co_return decode_reply(reply->frame());
}

asio::awaitable<Result<base::Bytes>> do_send(std::shared_ptr<Exchanges> ex,
                                             std::weak_ptr<CommandSender> commands,
                                             base::Bytes frame, std::uint32_t seq,
                                             std::uint64_t timeout_ms) {
  ReplyRef reply = ReplySlot::make();
  auto exchanged = exchange(std::move(ex), std::move(commands), seq, frame.span(), reply,
                            timeout_ms, nullptr);
  KIVO_CO_TRY_VOID(co_await std::move(exchanged));
  co_return base::Bytes::copy_from(reply->frame());
}

asio::awaitable<Result<void>> queue_frame(std::weak_ptr<CommandSender> commands, base::Bytes frame) {
  auto reply_channel = base::oneshot::channel<Result<void>>();
  auto reply_rx = std::move(reply_channel.second);
  ActorCommand cmd{command::SendFrame{std::move(reply_channel.first), std::move(frame)}};
  const bool queued = co_await queue(std::move(commands), std::move(cmd));
  if (!queued) co_return std::unexpected(ClientError::disconnected());
  auto reply = co_await reply_rx.recv();
  if (!reply) co_return std::unexpected(ClientError::disconnected());
  co_return std::move(*reply);
}

/// A frame without response, sent from here while the link is idle.
asio::awaitable<Result<void>> do_send_frame(std::shared_ptr<Exchanges> ex,
                                            std::weak_ptr<CommandSender> commands,
                                            base::Bytes frame) {
  auto sent = ex->send_frame(frame.span());
  if (!sent) co_return std::unexpected(ClientError::transport(sent.error()));
  if (*sent) co_return Result<void>{};
  co_return co_await queue_frame(std::move(commands), std::move(frame));
}

asio::awaitable<Result<void>> do_send_without_response(std::shared_ptr<Exchanges> ex,
                                                       std::weak_ptr<CommandSender> commands,
                                                       std::uint32_t seq, fr::FrameBuilder builder) {
  builder.header.seq = seq;
  FrameBuffer buf{};
  KIVO_CO_TRY(n, encode_into(builder, buf));
  const auto frame = std::span(buf).first(n);
  auto sent = ex->send_frame(frame);
  if (!sent) co_return std::unexpected(ClientError::transport(sent.error()));
  if (*sent) co_return Result<void>{};
  co_return co_await queue_frame(std::move(commands), base::Bytes::copy_from(frame));
}

asio::awaitable<Result<void>> do_shutdown(std::weak_ptr<CommandSender> commands) {
  ActorCommand cmd{command::Shutdown{}};
  const bool queued = co_await queue(std::move(commands), std::move(cmd));
  if (!queued) co_return std::unexpected(ClientError::disconnected());
  co_return Result<void>{};
}

}  // namespace

Result<MessageManager> MessageManager::start(base::Runtime& runtime,
                                             std::unique_ptr<Transport> transport,
                                             MessageConfig config) {
  config.channel_capacity = std::max<std::uint64_t>(config.channel_capacity, 1);
  config.retry_check_interval_ms = std::max<std::uint64_t>(config.retry_check_interval_ms, 1);
  auto exchanges = std::make_shared<Exchanges>(config);
  // Heard from its own descriptor, made here: a connect without one left
  // fails as what it is, not as a loop that died later.
  std::optional<base::Alarm::Listener> clock;
  if (config.retry_enabled && exchanges->clock().valid()) {
    auto opened = base::Alarm::Listener::open(exchanges->clock(), runtime.executor());
    if (!opened) {
      return std::unexpected(
          ClientError::transport(client::transport::io_error_text(opened.error())));
    }
    clock.emplace(std::move(*opened));
  }
  auto [tx, rx] = base::mpsc::channel<ActorCommand>(static_cast<std::size_t>(
      std::min<std::uint64_t>(config.channel_capacity, SIZE_MAX)));
  auto shared = std::make_shared<Shared>(config, std::move(tx), exchanges);
  auto actor = std::make_unique<MessageActor>(std::move(transport), config, std::move(rx),
                                              std::move(exchanges), std::move(clock));
  shared->actor = runtime.spawn(MessageActor::run(std::move(actor)));
  return MessageManager(std::move(shared));
}

std::uint32_t MessageManager::next_seq() const {
  return shared_->seq.fetch_add(1, std::memory_order_relaxed);
}

// The coroutines get copies of what they use, so they outlive this object.
asio::awaitable<Result<fr::Frame>> MessageManager::request(
    fr::FrameBuilder builder, std::shared_ptr<command::Opening> opens) const {
  return do_request(shared_->exchanges, shared_->commands, next_seq(), std::move(builder),
                    shared_->config.request_timeout_ms, std::move(opens), ReplySlot::make());
}

asio::awaitable<Result<Answered>> MessageManager::request_noting_resend(
    fr::FrameBuilder builder) const {
  ReplyRef reply = ReplySlot::make();
  auto requested = do_request(shared_->exchanges, shared_->commands, next_seq(), std::move(builder),
                              shared_->config.request_timeout_ms, nullptr, reply);
  KIVO_CO_TRY(frame, co_await std::move(requested));
  co_return Answered{std::move(frame), reply->resent()};
}

Result<void> MessageManager::exchange_blocking(std::uint32_t seq,
                                               std::span<const std::uint8_t> frame,
                                               const ReplyRef& reply,
                                               std::chrono::milliseconds limit) const {
  Exchanges& ex = *shared_->exchanges;
  if (!ex.begin(seq, reply)) return std::unexpected(ClientError::disconnected());
  if (ex.send_request(seq, frame) == DirectSend::Queue) {
    ActorCommand cmd{command::Request{seq, base::Bytes::copy_from(frame)}};
    if (!shared_->commands->send_blocking(std::move(cmd))) {
      ex.answer(seq, ClientError::disconnected());
    }
  }
  // As in `send`: the deadline starts once the request is sent or queued.
  return reply->wait_blocking(limit);
}

Result<fr::Frame> MessageManager::request_blocking(
    fr::FrameBuilder builder, std::optional<std::chrono::milliseconds> limit) const {
  const std::uint32_t seq = next_seq();
  builder.header.seq = seq;
  FrameBuffer buf{};
  const std::size_t n = KIVO_TRY(encode_into(builder, buf));
  ReplyRef reply = ReplySlot::make();
  KIVO_TRY(exchange_blocking(seq, std::span(buf).first(n), reply,
                             limit.value_or(clamp_ms(shared_->config.request_timeout_ms))));
  return decode_reply(reply->frame());
}

asio::awaitable<Result<base::Bytes>> MessageManager::send(base::Bytes frame, std::uint32_t seq,
                                                          std::uint64_t timeout_ms) const {
  return do_send(shared_->exchanges, shared_->commands, std::move(frame), seq, timeout_ms);
}

asio::awaitable<Result<void>> MessageManager::send_frame(base::Bytes frame) const {
  return do_send_frame(shared_->exchanges, shared_->commands, std::move(frame));
}

asio::awaitable<Result<void>> MessageManager::send_without_response(
    fr::FrameBuilder builder) const {
  return do_send_without_response(shared_->exchanges, shared_->commands, next_seq(),
                                  std::move(builder));
}

asio::awaitable<Result<void>> MessageManager::shutdown() const {
  return do_shutdown(shared_->commands);
}

const MessageConfig& MessageManager::config() const { return shared_->config; }

CommandSender MessageManager::command_sender() const { return *shared_->commands; }

const base::TaskHandle& MessageManager::actor_task() const { return shared_->actor; }

}  // namespace kivo::client
