#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/awaitable.hpp"
#include "base/bytes.hpp"
#include "base/task.hpp"
#include "client/error.hpp"
#include "client/message/command.hpp"
#include "client/message/config.hpp"
#include "client/message/reply.hpp"
#include "client/transport/transport.hpp"
#include "core/frame/frame.hpp"

namespace kivo::base {
class Runtime;
}

namespace kivo::client {

/// A response, and whether its request went out more than once.
struct Answered {
  core::frame::Frame frame;
  /// Sent again before this answer came: it may answer a later copy, after
  /// an earlier one already took effect on the device.
  bool resent = false;
};

/// The request side of one device-link connection: assigns sequence
/// numbers, encodes frames and sends them, from the caller's own thread
/// while the link is idle (else through the connection's actor, which
/// always reads the link). The thread that reads a response completes its
/// caller's wait: a request makes at most one thread hand-off, on its way
/// back. Copies share the connection, its sequence counter and its command
/// queue; every operation may be called from any task or thread at once.
/// The actor stops once every copy (and every other command sender) is
/// gone.
class MessageManager {
 public:
  /// Starts the connection's actor on `runtime` (on a strand of its own)
  /// around `transport`. A `channel_capacity` of 0 counts as 1 and a
  /// `retry_check_interval_ms` of 0 as 1 ms. The descriptor its retry clock
  /// is heard on that cannot be made (none left) is `Transport` "IO error:
  /// {}", and nothing is started: `transport` is closed.
  [[nodiscard]] static Result<MessageManager> start(base::Runtime& runtime,
                                                    std::unique_ptr<Transport> transport,
                                                    MessageConfig config);

  /// Takes the next sequence number (wrapping at 2^32); the first is 1.
  std::uint32_t next_seq() const;

  /// Sends `builder` as a request with the next seq (the only header field
  /// written here) and returns the decoded response, of whatever msg_type.
  /// Encode failure: `Protocol` "Encode failed: {variant}" (the seq is
  /// used up); a response that does not decode: `Protocol`
  /// "Decode failed: {variant}"; no reply within `request_timeout_ms`:
  /// `OperationTimeout`. `opens` (a SUBSCRIBE's) is filled as the actor
  /// reads the reply (see `command::Opening`).
  base::Awaitable<Result<core::frame::Frame>> request(
      core::frame::FrameBuilder builder, std::shared_ptr<command::Opening> opens = {}) const;

  /// `request`, telling also whether the request was resent before its
  /// answer came.
  base::Awaitable<Result<Answered>> request_noting_resend(core::frame::FrameBuilder builder) const;

  /// `request` for a thread that waits on the reply itself (no task, no
  /// hand-off to a runtime thread); the same results. Waits `limit` when
  /// given instead of `request_timeout_ms` (the request goes out even with
  /// none). Blocks: on a runtime thread only inside a `base::BlockingScope`
  /// of a multi-thread runtime.
  Result<core::frame::Frame> request_blocking(
      core::frame::FrameBuilder builder,
      std::optional<std::chrono::milliseconds> limit = std::nullopt) const;

  /// Queues `frame` as request `seq` and returns the raw response frame.
  /// The `timeout_ms` timer starts once the command is queued.
  base::Awaitable<Result<base::Bytes>> send(base::Bytes frame, std::uint32_t seq,
                                            std::uint64_t timeout_ms) const;

  /// Queues a frame that gets no response; completes once the transport
  /// accepted or refused it, with no time limit.
  base::Awaitable<Result<void>> send_frame(base::Bytes frame) const;

  /// Writes the next seq into `builder`, encodes it as `request` does and
  /// sends it with `send_frame`.
  base::Awaitable<Result<void>> send_without_response(core::frame::FrameBuilder builder) const;

  /// Queues a stop; returns once queued, not once the actor stopped (join
  /// `actor_task()` for that). `Disconnected` when the actor is gone.
  base::Awaitable<Result<void>> shutdown() const;

  const MessageConfig& config() const;
  /// A further sender into the actor (the stream manager's); the actor
  /// keeps running while any exists.
  CommandSender command_sender() const;
  /// The actor's task.
  const base::TaskHandle& actor_task() const;

 private:
  struct Shared;
  explicit MessageManager(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  /// `request_blocking` for a frame encoded already.
  Result<void> exchange_blocking(std::uint32_t seq, std::span<const std::uint8_t> frame,
                                 const ReplyRef& reply, std::chrono::milliseconds limit) const;

  std::shared_ptr<Shared> shared_;
};

}  // namespace kivo::client
