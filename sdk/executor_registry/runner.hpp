#pragma once

#include <string>
#include <utility>

#include "base/cancel.hpp"
#include "sdk/executor/executor.hpp"

/// Execute requests: one named operation on one connected device, run by a
/// registered executor or sent as the device's own ACTION.
namespace kivo::sdk::executor_registry {

/// One execute request. Fill it in, keep a copy of `cancel` to stop it, then
/// consume it with `run`.
class ExecuteBuilder {
 public:
  ExecuteBuilder(std::string operation_name, Device target)
      : operation(std::move(operation_name)), device(std::move(target)) {}

  ExecuteBuilder& param(std::string name, executor::ExecuteValue value) & {
    params.insert_or_assign(std::move(name), std::move(value));
    return *this;
  }
  ExecuteBuilder&& param(std::string name, executor::ExecuteValue value) && {
    return std::move(param(std::move(name), std::move(value)));
  }

  /// Checks the request and runs it: the registered executor of
  /// `operation`, or else the device's action resource of that name (one SET
  /// of the value 1). Parameter errors come before anything else, device-kind
  /// errors before the executor exists. Dropping the run (a caller's time
  /// limit) drops the executor, whose guards undo what it changed.
  /// Awaited on an SDK runtime: blocking device calls go to its blocking pool.
  [[nodiscard]] executor::ExecuteTask run() &&;

  /// "calibrate", "upgrade", or an action resource path such as "reboot".
  std::string operation;
  Device device;
  executor::ExecuteValues params;
  base::CancellationToken cancel;
  executor::FeedbackCallback on_feedback;
};

}  // namespace kivo::sdk::executor_registry
