#pragma once

/// Asio's coroutine type and executors, named without Asio's headers (the
/// coroutine header alone takes about two seconds to parse): a header
/// declares its coroutines with `base::Awaitable<T>` and only the sources
/// that define, await or spawn one include <asio/awaitable.hpp> (through
/// "base/async.hpp" for base's own operations).
///
/// Asio's own declaration gives `awaitable` its default executor, and a
/// default may be given only once, whichever declaration comes first; so
/// this one gives none and `Awaitable` names the executor.
namespace asio {
class any_io_executor;
class io_context;
template <typename T, typename Executor>
class awaitable;
}  // namespace asio

namespace kivo::base {

/// `asio::awaitable<T>`.
template <class T>
using Awaitable = asio::awaitable<T, asio::any_io_executor>;

}  // namespace kivo::base
