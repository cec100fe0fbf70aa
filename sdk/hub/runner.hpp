#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <expected>
#include <optional>
#include <vector>

#include "base/awaitable.hpp"
#include "base/channel/broadcast.hpp"
#include "base/runtime.hpp"
#include "base/task.hpp"
#include "sdk/hub/handler.hpp"

namespace kivo::sdk::hub {

/// Runs one handler between its inputs and its resource's channel. Each
/// input's receiver becomes a tap: a value is handed to the handler on the
/// thread that publishes it (`HandlerRun::Inline`), or queued for the
/// handler's own task (`HandlerRun::OwnTask`), whose queue lags as any
/// receiver does. The handler's calls never overlap. Thread-safe; shared by
/// the hub entry, the taps and the task.
class HandlerRunner final : public HandlerOutput,
                            public std::enable_shared_from_this<HandlerRunner> {
 public:
  /// `on_end` runs once when the handler ends by itself (its first input
  /// closed, or it gave up); never after `stop`. It must not block.
  static std::shared_ptr<HandlerRunner> create(std::unique_ptr<Handler> handler, HubSender output,
                                               HandlerRun run, std::function<void()> on_end);
  ~HandlerRunner() override;
  HandlerRunner(const HandlerRunner&) = delete;
  HandlerRunner& operator=(const HandlerRunner&) = delete;

  /// Feeds input `input` from `rx`, what is queued in it first.
  void attach(std::size_t input, HubReceiver rx);
  /// Starts the handler, and its own task, on `runtime`. Once, after the
  /// inputs are attached.
  void start(base::Runtime& runtime);
  /// Lets go of the inputs, tells the handler its first input closed unless
  /// it ended already, and stops it; values still under way are ignored.
  /// Waits for a call of the handler that runs meanwhile. Idempotent.
  void stop();

  /// Sends on the resource's channel.
  void publish(HubFrame value) override;
  void end() override;

 private:
  struct Item {
    enum class Kind : std::uint8_t { Value, Lagged, Closed };
    std::uint32_t input = 0;
    Kind kind = Kind::Value;
    std::uint64_t lagged = 0;
    HubFrame frame;
  };
  class InputTap;

  HandlerRunner(std::unique_ptr<Handler> handler, HubSender output, HandlerRun run,
                std::function<void()> on_end);

  // From an input's tap, on the publishing thread.
  void accept(std::size_t input, const HubFrame& frame);
  void input_closed(std::size_t input);
  void input_lagged(std::size_t input, std::uint64_t n);
  // The handler's calls, serialised.
  void run_value(std::size_t input, const HubFrame& frame);
  void run_lagged(std::size_t input, std::uint64_t n);
  void run_closed(std::size_t input);
  void run_idle();
  /// One item of the own task's queue; false once the handler ended.
  bool run_item(std::expected<Item, base::ChannelError> item);
  /// Marks the handler ended (caller holds `mutex_`); true the first time.
  bool end_locked();
  /// After the handler ended by itself (no lock of the runner held): has
  /// `release` run on the runtime.
  void ended();
  /// Lets go of the inputs and of its sender on the output, then tells
  /// `on_end`. Never from inside a delivery.
  void release();
  static base::Awaitable<void> own_task(std::shared_ptr<HandlerRunner> self,
                                         base::broadcast::Receiver<Item> queue);

  // Lock order, along the graph, upstream first: an input tap's `delivery`
  // (base/channel/broadcast.hpp), `mutex_`, `output_mutex_`, then the same
  // of each inline stage downstream: a chain holds three locks per inline
  // stage at once. No hub lock on that path: what ends is let go on the
  // runtime (`ended`).
  /// Held over each call of the handler.
  mutable std::mutex mutex_;
  std::unique_ptr<Handler> handler_;
  /// Its own lock: a publish runs the handlers downstream.
  std::mutex output_mutex_;
  std::optional<HubSender> output_;
  const HandlerRun run_;
  std::function<void()> on_end_;
  bool ended_ = false;
  /// Set by `start`; where `release` runs.
  base::Runtime* runtime_ = nullptr;
  /// Ended before `start`: `start` releases.
  bool release_pending_ = false;
  bool stopped_ = false;
  /// Set by `end` inside a call of the handler, acted on after it.
  bool end_requested_ = false;
  std::vector<HubReceiver> inputs_;
  /// The own task's queue: filled by the taps, emptied by the task.
  std::optional<base::broadcast::Sender<Item>> queue_tx_;
  std::optional<base::broadcast::Receiver<Item>> queue_rx_;
  base::TaskHandle task_;
};

}  // namespace kivo::sdk::hub
