#pragma once

#include <cstddef>
#include <memory>

#include "sdk/device/raw_publisher.hpp"
#include "sdk/executor_registry/executors/upgrade/base.hpp"
#include "sdk/executor_registry/registry.hpp"
#include "sdk/executor_registry/runner.hpp"

namespace kivo::sdk {
class SdkManager;
}  // namespace kivo::sdk

/// The firmware upgrade executor, registered as "upgrade".
namespace kivo::sdk::executor_registry::executors::upgrade {

/// What tests put in place of the product's timings and manager.
struct UpgradeOptions {
  UpgradeTimings timings;
  /// Finds, drops and reconnects the device; null: `SdkManager::instance()`.
  std::shared_ptr<SdkManager> manager;
};

/// Runs one upgrade with the request's context: the file `file_path` is
/// erased into, sent to and activated on the device, which is then found
/// again. Dropping the run frees the lock and restores what it changed;
/// setting the request's `cancel` stops it (`UpgradeBase::end_cancelled`).
[[nodiscard]] executor::ExecuteTask run(executor::ExecuteContext context);
/// `run` as the registry's factory.
[[nodiscard]] executor::ExecutorFactory factory();
[[nodiscard]] executor::ExecuteTask run_with(executor::ExecuteContext context, UpgradeOptions options);

/// The chunk size of a device: `KIVO_ZENOH_CHUNK` (`env`, may be null) for
/// a device reached over the network (`networked`) when it is 1 to
/// `kMaxChunkSize`, else 1400 (a present value that is not used is warned
/// about).
std::size_t chunk_size_for(bool networked, const char* env);

}  // namespace kivo::sdk::executor_registry::executors::upgrade
