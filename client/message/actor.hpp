#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "base/alarm_listener.hpp"
#include "base/bytes.hpp"
#include "client/message/command.hpp"
#include "client/message/config.hpp"
#include "client/message/exchange.hpp"
#include "client/message/retry.hpp"
#include "client/stream_frame/reassembler.hpp"
#include "client/transport/transport.hpp"
#include "core/frame/frame.hpp"

namespace kivo::client {

/// The one task per connection that owns the transport: reads every frame
/// and completes each response's waiter on the thread that read it, sends
/// what callers could not send themselves (the link was busy) and the
/// frames the manager queues, retransmits late requests and gives up on
/// them, delivers stream data.
///
/// It runs as four loops on one strand (commands, receive, retry scan,
/// cleanup), so its dispatchers and fragments need no lock, a pending
/// receive is never abandoned and no source starves another. The requests
/// in flight and their schedule live in the link's `Exchanges`, shared with
/// the callers. Sends go out one at a time, the callers' included.
class MessageActor {
 public:
  /// `clock` listens to the retry clock of `exchanges`; none where the
  /// retry scan runs without it (retries off, or no timer from the system).
  MessageActor(std::unique_ptr<Transport> transport, MessageConfig config,
               CommandReceiver commands, std::shared_ptr<Exchanges> exchanges,
               std::optional<base::Alarm::Listener> clock);
  ~MessageActor();
  MessageActor(const MessageActor&) = delete;
  MessageActor& operator=(const MessageActor&) = delete;

  /// Task body: runs until a `Shutdown` command, the closing of the command
  /// channel, a receive error or cancellation, then answers every waiter
  /// and destroys the actor (closing the transport and every dispatcher).
  /// Must run on a strand (or a single thread).
  static asio::awaitable<void> run(std::unique_ptr<MessageActor> actor);

 private:
  asio::awaitable<void> command_loop();
  asio::awaitable<void> receive_loop();
  asio::awaitable<void> retry_loop();
  asio::awaitable<void> cleanup_loop();

  asio::awaitable<void> on_request(command::Request cmd);
  void on_frame(std::size_t n);
  void on_response(const core::frame::PacketHeader& header, std::span<const std::uint8_t> frame);
  void on_stream_frame(const core::frame::PacketHeader& header, base::Bytes frame);
  void dispatch(std::uint16_t stream_id, base::Bytes value);
  /// Wakes the receivers of the streams `dispatch` left asleep.
  void wake_streams();
  /// Delivers the stream that `reply` grants into the opening's channel, or
  /// joins it when that stream is delivered already.
  void open_dispatcher(std::span<const std::uint8_t> reply, command::Opening& opening);
  /// Records the path a stream's warnings name; none when `path` is empty.
  void name_stream(std::uint16_t stream_id, std::string path);
  asio::awaitable<void> retry_scan();
  void fail_waiters_disconnected();

  /// Sends one frame once no other send is in progress.
  asio::awaitable<std::expected<void, TransportError>> send_exclusive(
      std::span<const std::uint8_t> frame);
  asio::awaitable<void> lock_send();
  void unlock_send();

  MessageConfig config_;
  std::unique_ptr<Transport> transport_;
  CommandReceiver commands_;
  std::shared_ptr<Exchanges> exchanges_;
  std::optional<base::Alarm::Listener> clock_;
  std::unordered_map<std::uint16_t, StreamSender> dispatchers_;
  /// Streams given values while the transport held further frames: their
  /// receivers wake once the transport holds none, once for all of them.
  std::vector<std::uint16_t> unwoken_;
  /// The resource path of each delivered stream that has one.
  std::unordered_map<std::uint16_t, std::string> paths_;
  stream::Reassembler reassembler_;
  std::array<std::uint8_t, core::frame::kFrameBufferSize> recv_buf_{};
  std::array<std::uint8_t, core::frame::kFrameBufferSize> retry_buf_{};
  std::vector<RetryTracker::Retransmit> retransmits_;
  std::vector<RetryTracker::Expired> expired_;
  std::vector<std::uint32_t> pending_seqs_;

  /// The cleanup loop's timer: the first fragment group wakes it early.
  /// Idle, it does not wake at all (nor does the retry loop, whose clock
  /// is set only while requests are tracked).
  std::optional<asio::steady_timer> cleanup_timer_;
  bool cleanup_idle_ = false;

  /// Send gate: the command and retry loops both send.
  std::optional<asio::steady_timer> gate_;
  bool sending_ = false;
  bool handoff_ = false;
};

}  // namespace kivo::client
