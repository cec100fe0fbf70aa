#include "sdk/devices/glove/handlers/handler_loop.hpp"

#include <exception>

namespace kivo::sdk::devices::glove::handlers {
namespace {

// Runs the step's end hook; nothing it throws leaves the task.
void finish(const HandlerTexts& texts, ItemStep& step) {
  try {
    step.on_end();
  } catch (const std::exception& e) {
    KIVO_ERROR(texts.target, "handler cleanup failed: {}", e.what());
  } catch (...) {
    KIVO_ERROR(texts.target, "handler cleanup failed: unknown exception");
  }
}

// Replaces `item` by the newest one queued behind it. A close seen here
// ends nothing yet: the next wait reports it after `item` is handled.
void drain(const HandlerTexts& texts, hub::HubReceiver& input, hub::HubFrame& item) {
  for (;;) {
    auto next = input.try_recv();
    if (next) {
      item = std::move(*next);
      continue;
    }
    if (next.error().kind() != base::ChannelErrorKind::Lagged) return;
    KIVO_WARN(texts.target, fmt::runtime(texts.lagged_while_draining), next.error().lagged());
  }
}

}  // namespace

asio::awaitable<void> run_handler(HandlerTexts texts, std::unique_ptr<ItemStep> step,
                                  hub::HubReceiver input, hub::HubSender output) {
  for (;;) {
    auto item = co_await input.recv();
    if (!item) {
      if (item.error().kind() == base::ChannelErrorKind::Lagged) {
        KIVO_WARN(texts.target, fmt::runtime(texts.lagged), item.error().lagged());
        continue;
      }
      KIVO_DEBUG(texts.target, "{}", texts.closed);
      break;
    }
    if (!texts.lagged_while_draining.empty()) drain(texts, input, *item);
    std::optional<hub::HubFrame> out;
    // The step never suspends, so an abort of the task cannot land in here.
    try {
      out = step->on_item(*item);
    } catch (const std::exception& e) {
      KIVO_ERROR(texts.target, "handler stopped by an internal error: {}", e.what());
      break;
    } catch (...) {
      KIVO_ERROR(texts.target, "handler stopped by an internal error: unknown exception");
      break;
    }
    if (!out) continue;
    if (!output.send(std::move(*out))) break;
  }
  finish(texts, *step);
}

}  // namespace kivo::sdk::devices::glove::handlers
