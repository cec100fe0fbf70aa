#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/alarm.hpp"
#include "client/error.hpp"
#include "client/message/command.hpp"
#include "client/message/config.hpp"
#include "client/message/reply.hpp"
#include "client/message/retry.hpp"
#include "client/transport/transport.hpp"
#include "core/frame/frame.hpp"

namespace kivo::client {

/// A request waiting for its response.
struct PendingRequest {
  std::uint32_t seq = 0;
  ReplyRef reply;
  /// A SUBSCRIBE's stream, ready before the request leaves.
  std::shared_ptr<command::Opening> opens;
};

/// How a request sent from its caller's thread went.
enum class DirectSend : std::uint8_t {
  /// On the link; the reply will come to its slot.
  Sent,
  /// Nothing written: the link is busy with a send of the actor's, or its
  /// transport sends only through the actor. Queue it as a command.
  Queue,
  /// Failed, or the link is gone: the slot is answered already.
  Answered,
};

/// The requests in flight on one link and the means to send them, shared by
/// the link's callers (any thread), the thread that reads the link and the
/// actor: the pending requests by seq, the retransmission schedule with its
/// clock, and the send side of the transport.
///
/// A caller registers its request, then writes it itself (`send_request`)
/// while the link is idle, so a request leaves without a hand-off; the
/// reader completes the caller's slot on the thread that read the response.
/// Sends never overlap: callers and the actor take turns under one lock,
/// and while the actor's own send waits for the link, callers queue behind
/// it. Thread-safe.
class Exchanges {
 public:
  explicit Exchanges(const MessageConfig& config);
  Exchanges(const Exchanges&) = delete;
  Exchanges& operator=(const Exchanges&) = delete;

  const MessageConfig& config() const { return config_; }

  // --- callers ---

  /// Registers the waiter of request `seq`; an earlier one under the same
  /// seq is answered `Disconnected`. False (nothing registered) once the
  /// link has stopped.
  [[nodiscard]] bool begin(std::uint32_t seq, ReplyRef reply,
                           std::shared_ptr<command::Opening> opens = {});
  /// Writes the registered request `seq` (its whole frame) from the calling
  /// thread, tracked for retransmission when its type asks for it. A
  /// failure is logged and answered to its waiter.
  DirectSend send_request(std::uint32_t seq, std::span<const std::uint8_t> frame);
  /// Writes a frame that gets no response: true when sent, false when it
  /// must be queued; the transport's error when that failed.
  std::expected<bool, TransportError> send_frame(std::span<const std::uint8_t> frame);
  /// Answers the waiter of `seq`, if still registered.
  void answer(std::uint32_t seq, ClientError error);

  // --- the actor ---

  /// The transport callers may write to, or none once the link stopped.
  void attach(Transport* transport);
  /// Tracks a request the actor sends for retransmission (when its type
  /// asks for it); the key, when tracked.
  std::optional<RetryKey> track(std::span<const std::uint8_t> frame);
  void untrack(RetryKey key);
  /// The actor's own send is about to start / has ended: callers queue
  /// behind it meanwhile.
  void actor_send_begins();
  void actor_send_ends();

  /// A response with this header was read: ends its tracking and takes its
  /// waiter. None: the warning's list of the seqs still pending is filled.
  std::optional<PendingRequest> take_response(const core::frame::PacketHeader& header,
                                              std::vector<std::uint32_t>& pending_seqs);
  /// Stops the link for callers: every waiter gets `error` (the log names
  /// each seq, "Notifying pending request seq={} of {reason}"), the
  /// schedule is emptied, later `begin`s fail and the transport is
  /// released. Idempotent.
  void close(const ClientError& error, std::string_view reason);
  std::size_t pending_count() const;

  /// The retry clock: it rings at the next scan tick due (never with
  /// retries off). Callers that track an earlier deadline move it forward
  /// themselves, so the actor need not wake for that.
  const base::Alarm& clock() const { return clock_; }
  /// One scan of the schedule at `now`: what is due, into the vectors
  /// (cleared first); the clock is set for the next tick. The waiters of
  /// the requests to resend are told so (`ReplySlot::resent`).
  void scan(MonoClock::time_point now, std::vector<RetryTracker::Retransmit>& retransmits,
            std::vector<RetryTracker::Expired>& expired);

 private:
  /// Tracks `frame` if its type is retransmitted; caller holds `mutex_`.
  std::optional<RetryKey> track_locked(std::span<const std::uint8_t> frame);
  /// Sets the clock for the tick at or after `deadline` when that is
  /// earlier than the one set; caller holds `mutex_`.
  void arm_locked(MonoClock::time_point deadline);
  MonoClock::time_point tick_at_or_after(MonoClock::time_point t) const;
  std::optional<PendingRequest> take_locked(std::uint32_t seq);

  const MessageConfig config_;
  const MonoClock::time_point anchor_;
  const MonoClock::duration period_;

  /// The table lock: pending requests, schedule, clock, state.
  mutable std::mutex mutex_;
  /// Few requests are in flight at once; a flat table reuses its storage.
  std::vector<PendingRequest> pending_;
  RetryTracker retry_;
  base::Alarm clock_;
  bool closed_ = false;

  /// The send lock, taken before the table lock when both are needed.
  std::mutex send_mutex_;
  Transport* transport_ = nullptr;
  bool actor_sending_ = false;
};

}  // namespace kivo::client
