#include "sdk/execute/executors/upgrade/entry.hpp"

namespace kivo::sdk::execute::executors::upgrade {

// TODO(#43): the upgrade executor itself.
ExecuteTask run(ExecuteContext context) {
  (void)context;
  co_return std::unexpected(SdkError::Unsupported{"firmware upgrade is not available yet"});
}

}  // namespace kivo::sdk::execute::executors::upgrade
