#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

namespace kivo::base {

/// What the system refused to something being made: a descriptor (an event
/// loop's epoll, eventfd or timer, a socket, a duplicate) or a thread, when
/// the process has none left.
struct MakeError {
  using IsDisplayError = void;
  /// The system error's text, as "epoll: Too many open files".
  std::string text;
  std::error_code code;
  std::string message() const { return text; }
};

/// Runs `make` (which makes something that needs descriptors or threads:
/// a runtime, an Asio io context, a socket) and gives what it returns, or
/// the system's refusal as the error. The one way such a thing is made on
/// the way to a result: a refusal is then that result's error where the
/// thing is made, never an exception on a thread or in a destructor.
template <class F>
[[nodiscard]] std::expected<std::invoke_result_t<F&>, MakeError> try_make(F&& make) {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      make();
      return {};
    } else {
      return make();
    }
  } catch (const std::system_error& e) {
    return std::unexpected(MakeError{e.what(), e.code()});
  }
}

}  // namespace kivo::base
