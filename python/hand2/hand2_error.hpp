#pragma once

#include "sdk/families/hand2/errors.hpp"

/// The second hand's errors reach Python as ValueError (an invalid
/// parameter) or RuntimeError (everything else, a wrapped SDK error
/// included), with their own texts.
namespace kivo::python {

using HandError = sdk::families::hand2::HandError;

/// Raises the error as ValueError (invalid parameter) or RuntimeError.
[[noreturn]] void throw_hand_error(const HandError& error);

}  // namespace kivo::python
