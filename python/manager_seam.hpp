#pragma once

/// The process-wide SDK manager as `SdkManager.instance()` reaches it.
// TODO(#19): a stand-in until the SdkManager issue lands; that issue replaces
// this file with the real `SdkManager::global`.
namespace kivo::python {

struct SdkManagerStub {};

/// Creates the manager on the first call (concurrent first callers wait) and
/// keeps it for the rest of the process.
SdkManagerStub& sdk_manager_global();

}  // namespace kivo::python
