#pragma once

#include <concepts>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/core.h>

#include "base/log.hpp"
#include "core/payload/codec.hpp"
#include "sdk/hub/handler.hpp"

/// The one frame of every glove handler on the hub: take a value of the
/// first input, report a lag or the end of the input, run the handler's step
/// on the record (taken as made when an earlier handler made it in the
/// process, decoded when it came as a device's bytes) and publish what the
/// step returns, typed: bytes are made only for a subscriber that asks.
namespace kivo::sdk::families::glove::handlers {

/// The texts a handler logs under its own target: lag and decode messages
/// are warnings, the close message is at debug level.
struct HandlerTexts {
  std::string_view target;
  std::string_view lagged;         ///< "{}": items lost
  std::string_view closed;
  /// "{}": the decode error; unused for `Trigger`; for an input that only
  /// a handler makes, the debug message of a frame that is not such a value.
  std::string_view decode_failed;
  /// A newest-only handler's lag seen after the first of the values that
  /// came together ("{}": items lost).
  std::string_view lagged_while_draining = {};
};

/// A handler's row: what it logs, and how it takes its first input's values.
struct HandlerRow {
  HandlerTexts texts;
  /// Of the values that come together, step on the last only.
  bool newest_only = false;
};

/// The input of a handler that its values only wake: nothing is decoded.
struct Trigger {};

/// The record or value `Input` a frame carries: the one made in the
/// process, or decoded into `scratch` from the frame's postcard bytes.
template <class Input>
std::expected<const Input*, core::payload::PostcardError> input_of(const hub::HubFrame& frame,
                                                                  std::optional<Input>& scratch) {
  if (const Input* made = frame.value<Input>()) return made;
  if constexpr (core::payload::Decodable<Input>) {
    if (const Input* record = frame.record<Input>()) return record;
    auto decoded = core::payload::postcard_decode<Input>(frame.span());
    if (!decoded) return std::unexpected(decoded.error());
    scratch.emplace(std::move(*decoded));
    return &*scratch;
  } else {
    return std::unexpected(
        core::payload::PostcardError{core::payload::PostcardErrorKind::SerdeDeCustom});
  }
}

namespace detail {

template <class Step, class Input>
using StepOutput =
    typename std::invoke_result_t<decltype(&Step::step), Step&, const Input&>::value_type;

/// A glove handler: `step.step(const Input&) -> std::optional<Output>` on the
/// values of the first input; `Output` is published as made (a `HubFrame`
/// as it is). Optional members of `Step`: `on_received()` for every value
/// before it is read, `on_input(input, frame)` for the values of the further
/// inputs, `on_input_closed(input)`, `on_end()` once when the handler ends
/// (its input closed, the hub let go of it, or a step threw).
template <class Input, class Step>
class GloveHandler final : public hub::Handler {
 public:
  GloveHandler(HandlerRow row, Step step)
      : texts_(row.texts), newest_only_(row.newest_only), step_(std::move(step)) {}

  void on_value(std::size_t input, const hub::HubFrame& value, hub::HandlerOutput& out) override {
    if (input != 0) {
      if constexpr (requires { step_.on_input(input, value); }) step_.on_input(input, value);
      return;
    }
    if (newest_only_) {
      pending_ = value;
      return;
    }
    run(value, out);
  }

  void on_idle(hub::HandlerOutput& out) override {
    if (!pending_) return;
    auto value = std::move(*pending_);
    pending_.reset();
    run(value, out);
  }

  void on_lagged(std::size_t /*input*/, std::uint64_t n) override {
    const bool draining = newest_only_ && pending_.has_value();
    KIVO_WARN(texts_.target, fmt::runtime(draining ? texts_.lagged_while_draining : texts_.lagged),
              n);
  }

  bool on_closed(std::size_t input) override {
    if (input != 0) {
      if constexpr (requires { step_.on_input_closed(input); }) step_.on_input_closed(input);
      return false;
    }
    KIVO_DEBUG(texts_.target, "{}", texts_.closed);
    finish();
    return true;
  }

  void stop() override { finish(); }

 private:
  void run(const hub::HubFrame& value, hub::HandlerOutput& out) {
    // An exception ends this handler only; its resource then ends.
    try {
      if constexpr (requires { step_.on_received(); }) step_.on_received();
      std::optional<StepOutput<Step, Input>> made;
      if constexpr (std::is_same_v<Input, Trigger>) {
        made = step_.step(Trigger{});
      } else {
        std::optional<Input> scratch;
        auto in = input_of<Input>(value, scratch);
        if (!in) {
          if constexpr (core::payload::Decodable<Input>) {
            KIVO_WARN(texts_.target, fmt::runtime(texts_.decode_failed), in.error().message());
          } else {
            // A value only the handler before this one makes, which a device
            // sent instead (it shadows that resource): nothing to step on.
            if (!texts_.decode_failed.empty()) KIVO_DEBUG(texts_.target, "{}", texts_.decode_failed);
          }
          return;
        }
        made = step_.step(**in);
      }
      if (!made) return;
      if constexpr (std::is_same_v<StepOutput<Step, Input>, hub::HubFrame>) {
        out.publish(std::move(*made));
      } else {
        out.publish(hub::HubFrame::of(std::move(*made)));
      }
    } catch (const std::exception& e) {
      KIVO_ERROR(texts_.target, "handler stopped by an internal error: {}", e.what());
      end(out);
    } catch (...) {
      KIVO_ERROR(texts_.target, "handler stopped by an internal error: unknown exception");
      end(out);
    }
  }

  void end(hub::HandlerOutput& out) {
    out.end();
    finish();
  }

  // Runs the step's end hook once; nothing it throws leaves the handler.
  void finish() {
    if (finished_) return;
    finished_ = true;
    if constexpr (requires { step_.on_end(); }) {
      try {
        step_.on_end();
      } catch (const std::exception& e) {
        KIVO_ERROR(texts_.target, "handler cleanup failed: {}", e.what());
      } catch (...) {
        KIVO_ERROR(texts_.target, "handler cleanup failed: unknown exception");
      }
    }
  }

  HandlerTexts texts_;
  bool newest_only_;
  Step step_;
  std::optional<hub::HubFrame> pending_;
  bool finished_ = false;
};

}  // namespace detail

/// A glove handler stepping on records of `Input` (or woken by `Trigger`),
/// as its row says.
template <class Input, class Step>
std::unique_ptr<hub::Handler> make_handler(HandlerRow row, Step step) {
  return std::make_unique<detail::GloveHandler<Input, Step>>(row, std::move(step));
}

}  // namespace kivo::sdk::families::glove::handlers
