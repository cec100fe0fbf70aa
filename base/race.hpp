#pragma once

#include <exception>

namespace kivo::base {

/// What failed first in a race whose branches all failed: races report that
/// as `asio::multiple_exceptions` holding the first failure, which is one
/// again when the branch was a race itself (`a || b || c` nests). `error`
/// itself when it is no such report.
std::exception_ptr first_cause(std::exception_ptr error);

}  // namespace kivo::base
