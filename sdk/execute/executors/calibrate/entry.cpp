/*
 * Ends each calibration request with an Unsupported error, using nothing from the context passed
 * in.
 */
#include "sdk/execute/executors/calibrate/entry.hpp"

namespace kivo::sdk::execute::executors::calibrate {

ExecuteTask run(ExecuteContext context) {
  (void)context;
  co_return std::unexpected(SdkError::Unsupported{"calibration is not available yet"});
}

}  // namespace kivo::sdk::execute::executors::calibrate
