#pragma once

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/core.h>

#include "base/text_formatter.hpp"

/// Result helpers shared by every layer. Each layer defines
/// `template <class T> using Result = std::expected<T, LayerError>;`.
namespace kivo::base {

/// Opt-in marker: an error type with `std::string message() const` gets a
/// `fmt::formatter` that prints its display text.
template <class E>
concept DisplayError = requires(const E& e) {
  typename E::IsDisplayError;
  { e.message() } -> std::convertible_to<std::string>;
};

/// Identity mapping used when a lower error converts implicitly.
struct Implicit {
  template <class E>
  decltype(auto) operator()(E&& e) const {
    return std::forward<E>(e);
  }
};

}  // namespace kivo::base

template <class E>
struct fmt::formatter<E, char, std::enable_if_t<kivo::base::DisplayError<E>>>
    : kivo::base::TextFormatter {
  auto format(const E& e, fmt::format_context& ctx) const { return write(e.message(), ctx); }
};

#define KIVO_CONCAT_INNER(a, b) a##b
#define KIVO_CONCAT(a, b) KIVO_CONCAT_INNER(a, b)

/// `auto v = KIVO_TRY(expr);` evaluates to the value or returns the error
/// (converted to the caller's error type) from the enclosing function.
#define KIVO_TRY(expr)                                              \
  __extension__({                                                   \
    auto&& kivo_try_r_ = (expr);                                    \
    if (!kivo_try_r_) return std::unexpected(std::move(kivo_try_r_).error()); \
    std::move(kivo_try_r_).value();                                 \
  })

/// Like KIVO_TRY but maps the error through `fn` first.
#define KIVO_TRY_MAP(expr, fn)                                      \
  __extension__({                                                   \
    auto&& kivo_try_r_ = (expr);                                    \
    if (!kivo_try_r_) return std::unexpected((fn)(std::move(kivo_try_r_).error())); \
    std::move(kivo_try_r_).value();                                 \
  })

/// Coroutine forms: GCC allows no co_return inside a statement expression,
/// so these declare. `KIVO_CO_TRY(frame, co_await f());` declares `frame`;
/// `KIVO_CO_TRY_VOID(co_await g());` only checks.
#define KIVO_CO_TRY(var, expr)                                               \
  auto KIVO_CONCAT(var, _kivo_r_) = (expr);                                  \
  if (!KIVO_CONCAT(var, _kivo_r_))                                           \
    co_return std::unexpected(std::move(KIVO_CONCAT(var, _kivo_r_)).error()); \
  auto var = std::move(KIVO_CONCAT(var, _kivo_r_)).value()

#define KIVO_CO_TRY_MAP(var, expr, fn)                                       \
  auto KIVO_CONCAT(var, _kivo_r_) = (expr);                                  \
  if (!KIVO_CONCAT(var, _kivo_r_))                                           \
    co_return std::unexpected((fn)(std::move(KIVO_CONCAT(var, _kivo_r_)).error())); \
  auto var = std::move(KIVO_CONCAT(var, _kivo_r_)).value()

#define KIVO_CO_TRY_VOID(expr)                                               \
  do {                                                                       \
    auto kivo_co_r_ = (expr);                                                \
    if (!kivo_co_r_) co_return std::unexpected(std::move(kivo_co_r_).error()); \
  } while (false)
