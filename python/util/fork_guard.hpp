#pragma once

/// The module in a process forked after the SDK started.
namespace kivo::python {

/// True in a process forked from one where the SDK had started (its
/// background runtime existed): the SDK's threads stayed in that process, so
/// nothing handed to them would ever run here.
bool forked_after_start();

/// Raises RuntimeError, naming the cause and the 'spawn' start method, when
/// `forked_after_start()`; the interpreter lock is held.
void refuse_if_forked();

}  // namespace kivo::python
