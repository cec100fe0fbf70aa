#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/awaitable.hpp"
#include "base/cancel.hpp"
#include "sdk/error/sdk_error.hpp"
#include "sdk/execute/execute_value.hpp"
#include "sdk/handle/device.hpp"

/// Execute requests: one named operation on one connected device, run by a
/// registered executor or sent as the device's own ACTION.
namespace kivo::sdk::execute {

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

/// One execute request. Fill it in, keep a copy of `cancel` to stop it, then
/// consume it with `run`.
class ExecuteBuilder {
 public:
  ExecuteBuilder(std::string operation_name, Device target)
      : operation(std::move(operation_name)), device(std::move(target)) {}

  ExecuteBuilder& param(std::string name, ExecuteValue value) & {
    params.insert_or_assign(std::move(name), std::move(value));
    return *this;
  }
  ExecuteBuilder&& param(std::string name, ExecuteValue value) && {
    return std::move(param(std::move(name), std::move(value)));
  }

  /// Checks the request and runs it: the registered executor of
  /// `operation`, or else the device's action resource of that name (one SET
  /// of the value 1). Parameter errors come before anything else, device-kind
  /// errors before the executor exists. Dropping the run (a caller's time
  /// limit) drops the executor, whose guards undo what it changed.
  /// Awaited on an SDK runtime: blocking device calls go to its blocking pool.
  [[nodiscard]] ExecuteTask run() &&;

  /// "calibrate", "upgrade", or an action resource path such as "reboot".
  std::string operation;
  Device device;
  ExecuteValues params;
  base::CancellationToken cancel;
  FeedbackCallback on_feedback;
};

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

}  // namespace kivo::sdk::execute
