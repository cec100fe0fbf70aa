#pragma once

/// The module in a process forked after the SDK started.
namespace kivo::python {

/// True in a process forked from one where the SDK had started (a call had
/// entered it, making its background runtime): the SDK's threads stayed in
/// that process, so nothing handed to them would ever run here. Starts
/// nothing where no call entered the SDK.
bool forked_after_start();

/// Raises RuntimeError, naming the cause and the 'spawn' start method, in a
/// process forked after the SDK started; the first call starts it. For
/// `enter_sdk`; the interpreter lock is held.
void refuse_if_forked();

/// For the exit of a process forked after the SDK started: keeps every object
/// of the module alive through the interpreter's finalisation, as their
/// destructors would run SDK code on the parent's state, whose locks the
/// parent's threads may have held at the fork. Interpreter lock held.
void keep_objects_through_exit();

}  // namespace kivo::python
