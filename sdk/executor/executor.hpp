#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/awaitable.hpp"
#include "base/cancel.hpp"
#include "sdk/device/device.hpp"
#include "sdk/error/sdk_error.hpp"
#include "sdk/executor/execute_value.hpp"

/// What an executor is: what it is given, what it gives back and its row in
/// the executor registry (sdk/executor_registry/registry.hpp). Below the
/// runner, the registry and the SDK manager, so a device family can own
/// executors.
namespace kivo::sdk::executor {

/// Receives each progress report of a running executor, on the run's task
/// and with no SDK lock held; it must return quickly.
using FeedbackCallback = std::function<void(ExecuteFeedback)>;

/// What a successful run gives back.
struct ExecuteOutcome {
  std::string operation;
  /// The executor's result document (compact JSON); none for a plain action.
  std::optional<std::string> document;

  bool operator==(const ExecuteOutcome&) const = default;
};

/// Everything an executor gets of its request; the executor owns it.
struct ExecuteContext {
  Device device;
  ExecuteValues params;
  base::CancellationToken cancel;
  FeedbackCallback on_feedback;

  /// Hands `feedback` to the callback, if there is one.
  void report(ExecuteFeedback feedback) const {
    if (on_feedback) on_feedback(std::move(feedback));
  }
};

/// The operation an executor runs: started when first awaited.
using ExecuteTask = base::Awaitable<SdkResult<ExecuteOutcome>>;

/// "[\"a\", \"b\"]": names quoted, as the error texts list them.
std::string quoted_list(const auto& names) {
  std::string out = "[";
  bool first = true;
  for (const auto& name : names) {
    if (!first) out += ", ";
    first = false;
    out += '"';
    out += name;
    out += '"';
  }
  out += ']';
  return out;
}

/// Takes the request's context and returns the executor's operation, not
/// yet started.
using ExecutorFactory = std::function<ExecuteTask(ExecuteContext)>;

/// One operation as a table row: the registry's own, open to every kind, or
/// a device family's, which only its devices may run. Texts and lists are
/// static.
struct ExecutorRow {
  std::string_view name;
  ExecutorFactory (*builtin)();
  std::span<const std::string_view> allowed;
  std::span<const std::string_view> required;
  /// Device kinds that may run it; empty: every kind.
  std::span<const std::uint8_t> device_types;
};

}  // namespace kivo::sdk::executor
