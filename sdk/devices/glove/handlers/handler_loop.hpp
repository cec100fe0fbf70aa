#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/payload/codec.hpp"
#include "sdk/hub/handler.hpp"

/// The one task loop of every glove handler: wait for an item, report a lag
/// or the end of the input, decode, run the handler's step, encode, send.
/// The task owns the handler's state; the hub keeps no handle on it, so the
/// task ends by itself: when its input closes, or when a send finds no
/// receiver (only the hub held one, and nobody can join later).
namespace kivo::sdk::devices::glove::handlers {

/// The texts a handler's loop logs under its own target. Lag and decode
/// messages are warnings, the close message is at debug level.
struct HandlerTexts {
  std::string_view target;
  std::string_view lagged;         ///< "{}": items lost
  std::string_view closed;
  std::string_view decode_failed;  ///< "{}": the decode error; unused for `Trigger`
  /// Set for a handler that only wants the newest item: after each wait the
  /// loop takes whatever else is queued without waiting, keeps the last one,
  /// and reports a lag seen meanwhile with this text ("{}": items lost).
  std::string_view lagged_while_draining = {};
};

/// The input of a handler that its items only wake: nothing is decoded.
struct Trigger {};

/// One handler's work on one item, behind the loop. `on_item` returns the
/// encoded output or none (nothing to send); `on_end` runs once when the
/// task ends by itself (input closed, no receiver, or an error escaping
/// `on_item`), never when the task is aborted.
class ItemStep {
 public:
  virtual ~ItemStep() = default;
  virtual std::optional<hub::HubFrame> on_item(const hub::HubFrame& item) = 0;
  virtual void on_end() {}
};

/// The loop itself. An exception escaping the step is logged at error level
/// under the handler's target and ends the task; its output then closes.
asio::awaitable<void> run_handler(HandlerTexts texts, std::unique_ptr<ItemStep> step,
                                  hub::HubReceiver input, hub::HubSender output);

namespace detail {

template <class Handler, class Input>
using StepOutput = typename std::invoke_result_t<decltype(&Handler::step), Handler&, Input>::value_type;

/// Decodes `Input` as postcard (unless it is `Trigger`), calls
/// `handler.step(input) -> std::optional<Output>` and encodes the output.
/// `handler.on_received()`, when present, runs for every item before the
/// decode; `handler.on_end()`, when present, at the task's own end.
template <class Input, class Handler>
class TypedStep final : public ItemStep {
 public:
  TypedStep(HandlerTexts texts, Handler handler) : texts_(texts), handler_(std::move(handler)) {}

  std::optional<hub::HubFrame> on_item(const hub::HubFrame& item) override {
    if constexpr (requires(Handler& h) { h.on_received(); }) handler_.on_received();
    std::optional<StepOutput<Handler, Input>> out;
    if constexpr (std::is_same_v<Input, Trigger>) {
      out = handler_.step(Trigger{});
    } else {
      auto in = core::payload::postcard_decode<Input>(item);
      if (!in) {
        KIVO_WARN(texts_.target, fmt::runtime(texts_.decode_failed), in.error().message());
        return std::nullopt;
      }
      out = handler_.step(std::move(*in));
    }
    if (!out) return std::nullopt;
    // A growing buffer: these records always encode.
    return hub::HubFrame(core::payload::postcard_encode(*out));
  }

  void on_end() override {
    if constexpr (requires(Handler& h) { h.on_end(); }) handler_.on_end();
  }

 private:
  HandlerTexts texts_;
  Handler handler_;
};

}  // namespace detail

/// Starts a handler task on `runtime` (detached: it ends by itself).
template <class Input, class Handler>
void spawn_handler(base::Runtime& runtime, HandlerTexts texts, Handler handler,
                   hub::HubReceiver input, hub::HubSender output) {
  auto step = std::make_unique<detail::TypedStep<Input, Handler>>(texts, std::move(handler));
  (void)runtime.spawn(run_handler(texts, std::move(step), std::move(input), std::move(output)));
}

/// A handler's output channel (capacity 16).
inline std::pair<hub::HubSender, hub::HubReceiver> output_channel(
    std::size_t capacity = hub::kHandlerChannelCapacity) {
  auto [tx, rx] = base::broadcast::channel<hub::HubFrame>(capacity);
  return {std::move(tx), std::move(rx)};
}

}  // namespace kivo::sdk::devices::glove::handlers
