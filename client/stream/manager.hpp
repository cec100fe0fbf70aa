#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/awaitable.hpp"
#include "base/bytes.hpp"
#include "base/channel/async_mutex.hpp"
#include "base/channel/broadcast.hpp"
#include "base/channel/mpsc.hpp"
#include "client/error.hpp"
#include "client/message/command.hpp"
#include "client/message/manager.hpp"
#include "client/stream/channels.hpp"

namespace kivo::client::stream {

/// Capacity of a subscription's fan-out channel.
inline constexpr std::size_t kStreamChannelCapacity = 1024;
/// Capacity of a session's cancel queue.
inline constexpr std::size_t kCancelQueueCapacity = 256;

struct StreamEntry {
  /// Does not hold the channel open: it ends once the actor drops its
  /// dispatcher (cancel, actor stop), so receivers learn the stream ended.
  base::broadcast::WeakSender<base::Bytes> sender;
  /// Local users; never below 1.
  std::uint32_t ref_count = 1;
  std::uint16_t node_id = 0;
  /// Cancelled on the device; the entry stays until replaced.
  bool closed = false;
  /// Its cancel is on the way: a further release sends none. Cleared when
  /// that cancel fails, so that a later one tries again.
  bool cancelling = false;
};

/// Lets the cancels of one session run at once while no open or subscribe
/// runs beside them: the first cancel to start takes the session's exchange
/// lock for them all, the last to end lets it go, and a cancel that comes
/// meanwhile joins at once. (A SUBSCRIBE answered with the id of a stream
/// whose cancel is on its way would join a stream about to end.)
/// Thread-safe; borrows `exchange`, which must outlive it.
class CancelTurns {
 public:
  /// One cancel's part in the hold; ends it when dropped. Borrows its
  /// turns, which its holder keeps alive.
  class Share {
   public:
    Share(Share&& other) noexcept : turns_(std::exchange(other.turns_, nullptr)) {}
    Share& operator=(Share&&) = delete;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share() {
      if (turns_ != nullptr) turns_->leave();
    }

   private:
    friend class CancelTurns;
    explicit Share(CancelTurns* turns) : turns_(turns) {}
    CancelTurns* turns_;
  };

  explicit CancelTurns(base::AsyncMutex& exchange) : exchange_(exchange) {}
  CancelTurns(const CancelTurns&) = delete;
  CancelTurns& operator=(const CancelTurns&) = delete;

  /// Joins the cancels running, or waits for the exchange lock when none
  /// runs.
  base::Awaitable<Share> share();

 private:
  void leave();

  base::AsyncMutex& exchange_;
  /// Held by the first cancel while it waits for `exchange_`: the next ones
  /// wait behind it and then join.
  base::AsyncMutex entering_;
  /// Guards the two below.
  std::mutex mutex_;
  std::size_t members_ = 0;
  std::optional<base::AsyncMutex::Guard> held_;
};

/// The open streams of one session.
struct StreamState {
  StreamState(CommandSender sender, std::uint32_t session)
      : actor(std::move(sender)), session_id(session) {}

  /// Held across each open and subscribe exchange with the device, so they
  /// run one at a time, and by the cancels together (`cancels`).
  base::AsyncMutex exchange;
  CancelTurns cancels{exchange};
  /// Guards `streams`; held only for a lookup or an update, never across a
  /// suspension, so a publish never waits on a device round trip.
  std::mutex table;
  std::map<std::uint16_t, StreamEntry> streams;
  CommandSender actor;
  std::uint32_t session_id = 0;
  std::atomic<std::uint16_t> request_id{1};
};

/// Opens, shares and closes the device streams of one session.
class StreamManager {
 public:
  StreamManager(MessageManager messages, std::shared_ptr<StreamState> state, CancelSender cancel)
      : messages_(std::move(messages)), state_(std::move(state)), cancel_(std::move(cancel)) {}

  /// Builds the manager of a new session and its cancel queue; the receiver
  /// is for `cancel_worker`.
  static std::pair<StreamManager, CancelReceiver> create(const MessageManager& messages,
                                                         std::uint32_t session_id);

  /// Subscribes to a resource; the stream id and a new receiver of its values.
  base::Awaitable<Result<std::pair<std::uint16_t, StreamReceiver>>> subscribe(
      std::string_view topic, std::uint16_t resource_id, std::uint16_t node_id) const;
  /// Opens a host-to-device stream; its id.
  base::Awaitable<Result<std::uint16_t>> open_publish(std::string_view topic,
                                                      std::uint16_t resource_id,
                                                      std::uint16_t node_id) const;
  /// Sends one value on a stream of this session.
  base::Awaitable<Result<void>> publish(std::uint16_t stream_id,
                                        std::span<const std::uint8_t> data) const;
  /// Blocking `publish`: in place on a multi-thread runtime's thread, on the
  /// background runtime from a plain thread; refused with
  /// `CurrentThreadRuntimeNotSupported` on a single-thread runtime's thread.
  [[nodiscard]] Result<void> publish_blocking(std::uint16_t stream_id,
                                              std::span<const std::uint8_t> data) const;
  /// Closes every open stream, all at once, and waits for the cancels
  /// already on their way too; never fails.
  base::Awaitable<void> cancel_all() const;

  /// Marks every stream closed, telling the device nothing: the session is
  /// over, and its streams ended with it there. A handle let go of later
  /// sends no cancel (to a link that is gone, it could only fail again).
  void end_session() const;

  /// Drops one user of `stream_id`, cancelling it on the device when it was
  /// the last. The caller holds `state.exchange` or a share of
  /// `state.cancels`.
  static base::Awaitable<Result<void>> close_stream(StreamState& state,
                                                    const MessageManager& messages,
                                                    std::uint16_t stream_id);

  const CancelSender& cancel_sender() const { return cancel_; }
  const std::shared_ptr<StreamState>& state() const { return state_; }

 private:
  /// One open or subscribe exchange; a subscribe's `opens` goes with it.
  base::Awaitable<Result<std::uint16_t>> open(std::uint8_t msg_type, std::uint16_t resource_id,
                                              std::uint16_t node_id,
                                              std::shared_ptr<command::Opening> opens = {}) const;

  MessageManager messages_;
  std::shared_ptr<StreamState> state_;
  CancelSender cancel_;
};

/// Closes the stream ids that arrive on the cancel queue, each as it
/// arrives, beside those still waiting for their answers, until every
/// sender is gone.
base::Awaitable<void> cancel_worker(MessageManager messages, CancelReceiver ids,
                                    std::shared_ptr<StreamState> state);

/// Queues `stream_id` for closing, waiting for room.
base::Awaitable<void> cancel_task(CancelSender cancel, std::uint16_t stream_id);

}  // namespace kivo::client::stream
