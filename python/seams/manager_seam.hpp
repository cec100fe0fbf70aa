#pragma once

#include "sdk/manager/manager.hpp"

/// The process-wide SDK manager as `SdkManager.instance()` reaches it.
namespace kivo::python {

/// Creates the manager on the first call (concurrent first callers wait) and
/// keeps it for the rest of the process.
sdk::SdkManager& sdk_manager_global();

}  // namespace kivo::python
