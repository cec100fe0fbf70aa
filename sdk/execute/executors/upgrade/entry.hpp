#pragma once

#include "sdk/execute/runner.hpp"

/// The firmware upgrade executor, registered as "upgrade".
namespace kivo::sdk::execute::executors::upgrade {

/// Runs one upgrade with the request's context.
[[nodiscard]] ExecuteTask run(ExecuteContext context);

}  // namespace kivo::sdk::execute::executors::upgrade
