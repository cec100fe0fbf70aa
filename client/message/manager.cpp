#include "client/message/manager.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/runtime.hpp"
#include "client/message/actor.hpp"

namespace kivo::client {

namespace fr = core::frame;

struct MessageManager::Shared {
  Shared(MessageConfig c, CommandSender s) : config(c), commands(std::move(s)) {}

  MessageConfig config;
  CommandSender commands;
  std::atomic<std::uint32_t> seq{1};
  base::TaskHandle actor;
};

namespace {

/// Encodes `builder` into one shared buffer.
Result<base::Bytes> encode_frame(fr::FrameBuilder& builder) {
  std::array<std::uint8_t, fr::kFrameBufferSize> buf{};
  auto n = fr::Frame::encode(builder, buf);
  if (!n) {
    return std::unexpected(
        ClientError::protocol(fmt::format("Encode failed: {}", fr::variant_name(n.error()))));
  }
  return base::Bytes::copy_from(std::span(buf).first(*n));
}

std::chrono::milliseconds clamp_ms(std::uint64_t ms) {
  // About 139 years; beyond that the steady clock's nanoseconds would overflow.
  constexpr std::uint64_t kMax = std::uint64_t{1} << 42;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kMax)));
}

/// Queues `cmd`, waiting for room; false when the actor is gone. The
/// sender copy ends here, so a caller waiting for its reply does not keep
/// the actor alive once every manager is gone.
asio::awaitable<bool> queue(CommandSender commands, ActorCommand cmd) {
  auto queued = co_await commands.send(std::move(cmd));
  co_return queued.has_value();
}

asio::awaitable<Result<base::Bytes>> do_send(CommandSender commands, base::Bytes frame,
                                             std::uint32_t seq, std::uint64_t timeout_ms,
                                             std::shared_ptr<command::Opening> opens = {}) {
  // Named locals, not structured bindings or temporaries inside the
  // co_await: g++ 12 miscompiled that form here.
  auto slot = reply_slot();
  ReplyWaiter waiter = std::move(slot.second);
  ActorCommand cmd{
      command::Request{seq, std::move(slot.first), std::move(frame), std::move(opens)}};
  const bool queued = co_await queue(std::move(commands), std::move(cmd));
  if (!queued) co_return std::unexpected(ClientError::disconnected());
  // The deadline starts only now: waiting for room in the queue does not
  // count. A reply the actor drops unanswered (it stopped) reads as
  // Disconnected.
  co_return co_await waiter.wait(clamp_ms(timeout_ms));
}

Result<fr::Frame> decode_reply(const base::Bytes& reply) {
  auto frame = fr::Frame::decode(reply.span());
  if (!frame) {
    return std::unexpected(ClientError::protocol(
        fmt::format("Decode failed: {}", fr::variant_name(frame.error()))));
  }
  return std::move(*frame);
}

asio::awaitable<Result<fr::Frame>> do_request(CommandSender commands, std::uint32_t seq,
                                              fr::FrameBuilder builder, std::uint64_t timeout_ms,
                                              std::shared_ptr<command::Opening> opens) {
  builder.header.seq = seq;
  KIVO_CO_TRY(bytes, encode_frame(builder));
  KIVO_CO_TRY(reply, co_await do_send(std::move(commands), std::move(bytes), seq, timeout_ms,
                                      std::move(opens)));
  co_return decode_reply(reply);
}

asio::awaitable<Result<void>> do_send_frame(CommandSender commands, base::Bytes frame) {
  auto reply_channel = base::oneshot::channel<Result<void>>();
  auto reply_rx = std::move(reply_channel.second);
  ActorCommand cmd{command::SendFrame{std::move(reply_channel.first), std::move(frame)}};
  const bool queued = co_await queue(std::move(commands), std::move(cmd));
  if (!queued) co_return std::unexpected(ClientError::disconnected());
  auto reply = co_await reply_rx.recv();
  if (!reply) co_return std::unexpected(ClientError::disconnected());
  co_return std::move(*reply);
}

asio::awaitable<Result<void>> do_send_without_response(CommandSender commands, std::uint32_t seq,
                                                       fr::FrameBuilder builder) {
  builder.header.seq = seq;
  KIVO_CO_TRY(bytes, encode_frame(builder));
  co_return co_await do_send_frame(std::move(commands), std::move(bytes));
}

asio::awaitable<Result<void>> do_shutdown(CommandSender commands) {
  ActorCommand cmd{command::Shutdown{}};
  const bool queued = co_await queue(std::move(commands), std::move(cmd));
  if (!queued) co_return std::unexpected(ClientError::disconnected());
  co_return Result<void>{};
}

}  // namespace

MessageManager MessageManager::start(base::Runtime& runtime, std::unique_ptr<Transport> transport,
                                     MessageConfig config) {
  config.channel_capacity = std::max<std::uint64_t>(config.channel_capacity, 1);
  config.retry_check_interval_ms = std::max<std::uint64_t>(config.retry_check_interval_ms, 1);
  auto [tx, rx] = base::mpsc::channel<ActorCommand>(static_cast<std::size_t>(
      std::min<std::uint64_t>(config.channel_capacity, SIZE_MAX)));
  auto shared = std::make_shared<Shared>(config, std::move(tx));
  auto actor = std::make_unique<MessageActor>(std::move(transport), config, std::move(rx));
  shared->actor = runtime.spawn(MessageActor::run(std::move(actor)));
  return MessageManager(std::move(shared));
}

std::uint32_t MessageManager::next_seq() const {
  return shared_->seq.fetch_add(1, std::memory_order_relaxed);
}

// The coroutines get copies of what they use, so they outlive this object.
asio::awaitable<Result<fr::Frame>> MessageManager::request(
    fr::FrameBuilder builder, std::shared_ptr<command::Opening> opens) const {
  return do_request(shared_->commands, next_seq(), std::move(builder),
                    shared_->config.request_timeout_ms, std::move(opens));
}

Result<fr::Frame> MessageManager::request_blocking(fr::FrameBuilder builder) const {
  const std::uint32_t seq = next_seq();
  builder.header.seq = seq;
  auto bytes = KIVO_TRY(encode_frame(builder));
  auto slot = reply_slot();
  ActorCommand cmd{command::Request{seq, std::move(slot.first), std::move(bytes), {}}};
  if (!shared_->commands.send_blocking(std::move(cmd))) {
    return std::unexpected(ClientError::disconnected());
  }
  // As in `send`: the deadline starts once the command is queued.
  auto reply = KIVO_TRY(slot.second.wait_blocking(clamp_ms(shared_->config.request_timeout_ms)));
  return decode_reply(reply);
}

asio::awaitable<Result<base::Bytes>> MessageManager::send(base::Bytes frame, std::uint32_t seq,
                                                          std::uint64_t timeout_ms) const {
  return do_send(shared_->commands, std::move(frame), seq, timeout_ms);
}

asio::awaitable<Result<void>> MessageManager::send_frame(base::Bytes frame) const {
  return do_send_frame(shared_->commands, std::move(frame));
}

asio::awaitable<Result<void>> MessageManager::send_without_response(
    fr::FrameBuilder builder) const {
  return do_send_without_response(shared_->commands, next_seq(), std::move(builder));
}

asio::awaitable<Result<void>> MessageManager::shutdown() const {
  return do_shutdown(shared_->commands);
}

const MessageConfig& MessageManager::config() const { return shared_->config; }

CommandSender MessageManager::command_sender() const { return shared_->commands; }

const base::TaskHandle& MessageManager::actor_task() const { return shared_->actor; }

}  // namespace kivo::client
