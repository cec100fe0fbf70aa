#pragma once

#include <chrono>

/// Asio's coroutine type, executor and timer, named without Asio's headers
/// (the coroutine header alone takes about two seconds to parse): a header
/// declares its coroutines with `base::Awaitable<T>` and only the sources
/// that define, await or spawn one include <asio/awaitable.hpp> (through
/// "base/async.hpp" for base's own operations).
namespace asio {

class any_io_executor;
class io_context;

/// Asio's own declaration gives `awaitable` its default executor, and a
/// default may be given only once, whichever declaration comes first; so
/// this one gives none and `Awaitable` names the executor.
template <typename T, typename Executor>
class awaitable;

/// The timer is declared as Asio itself declares it ahead of its definition,
/// under the same guard, so its defaults are given once either way.
template <typename Clock>
struct wait_traits;
#if !defined(ASIO_BASIC_WAITABLE_TIMER_FWD_DECL)
#define ASIO_BASIC_WAITABLE_TIMER_FWD_DECL
template <typename Clock, typename WaitTraits = asio::wait_traits<Clock>,
          typename Executor = any_io_executor>
class basic_waitable_timer;
#endif
using steady_timer = basic_waitable_timer<std::chrono::steady_clock>;

}  // namespace asio

namespace kivo::base {

/// `asio::awaitable<T>`.
template <class T>
using Awaitable = asio::awaitable<T, asio::any_io_executor>;

namespace detail {
template <class T, class Dep>
struct Named {
  using type = T;
};
}  // namespace detail

/// `Awaitable<T>` for a coroutine that a template defines in its header
/// when `T` does not depend on the template's parameters: naming one of
/// them (`Dep`) moves the check that Asio's type is complete from the
/// template's definition to its use, where Asio's header is included.
template <class T, class Dep>
using AwaitableIn = asio::awaitable<typename detail::Named<T, Dep>::type, asio::any_io_executor>;

/// `x`, named through `Dep`: in such a template, a call on it that yields an
/// `Awaitable` is checked where the template is used rather than where it
/// is defined (clang checks a call that names no parameter at once).
template <class Dep, class X>
constexpr X& through(X& x) noexcept {
  return x;
}

}  // namespace kivo::base
