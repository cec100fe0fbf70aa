#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/channel/broadcast.hpp"
#include "base/runtime.hpp"
#include "sdk/error/sdk_error.hpp"
#include "sdk/hub/frame.hpp"
#include "sdk/hub/handler_factory.hpp"
#include "sdk/params/param_store.hpp"

/// What a virtual resource's handler sees of the hub: values, channels and
/// the factory signature. Header-only, so handler libraries need not link
/// the hub.
namespace kivo::sdk::hub {

using HubSender = base::broadcast::Sender<HubFrame>;
using HubReceiver = base::broadcast::Receiver<HubFrame>;
using HubTap = base::broadcast::Tap<HubFrame>;

/// Capacity of every shared hub channel, and of the queue in front of a
/// handler that runs on a task of its own.
inline constexpr std::size_t kHubChannelCapacity = 1024;

/// Where a handler's values go: its resource's channel, which the
/// subscribers read and the handlers that depend on it are fed from, on the
/// publishing thread.
class HandlerOutput {
 public:
  virtual ~HandlerOutput() = default;
  virtual void publish(HubFrame value) = 0;
  /// From inside one of the handler's calls: the handler gives up; nothing
  /// reaches it any more and its resource ends as if its input had closed.
  virtual void end() = 0;
};

/// A virtual resource's computation. The hub wires it to the channels of the
/// row's stream dependencies, its inputs (numbered in the row's dependency
/// order, counting stream dependencies only), and to its output; it calls
/// one handler from one thread at a time, in the order its inputs deliver.
/// A handler ends with its first input (unless `on_closed` says otherwise):
/// the hub then closes its output.
class Handler {
 public:
  virtual ~Handler() = default;
  /// A value of input `input`.
  virtual void on_value(std::size_t input, const HubFrame& value, HandlerOutput& out) = 0;
  /// Nothing more is queued for now: the values delivered since the last
  /// call came together (one at a time for an inline handler). A handler
  /// that only wants the newest value computes here.
  virtual void on_idle(HandlerOutput& out) { (void)out; }
  /// `n` values of the input were lost before this handler saw them.
  virtual void on_lagged(std::size_t input, std::uint64_t n) {
    (void)input;
    (void)n;
  }
  /// Input `input` ended: its source went away, or the hub let go of this
  /// handler (its last subscriber left). True when the handler ends with
  /// it: by default with its first input.
  virtual bool on_closed(std::size_t input) { return input == 0; }
  /// Once wired: a handler driven by its own clock spawns its task on
  /// `runtime` here and publishes through `out` until `stop`.
  virtual void start(std::shared_ptr<HandlerOutput> out, base::Runtime& runtime) {
    (void)out;
    (void)runtime;
  }
  /// Before the hub drops the handler: ends what `start` began.
  virtual void stop() {}
};

}  // namespace kivo::sdk::hub
