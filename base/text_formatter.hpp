#pragma once

#include <string_view>

#include <fmt/core.h>

namespace kivo::base {

/// The formatter our types' `fmt::formatter`s derive from to print a display
/// text as `{}` prints a string (fill, alignment, width and precision apply).
/// Its write is defined in base, so a header that declares a formatter needs
/// only <fmt/core.h>, not the whole of <fmt/format.h>.
/// Stateless once parsed: any thread may format with its own copy.
class TextFormatter {
 public:
  template <class ParseContext>
  constexpr auto parse(ParseContext& ctx) {
    return inner_.parse(ctx);
  }

  /// Writes `text` with the fill, alignment, width and precision `parse` read.
  fmt::format_context::iterator write(std::string_view text, fmt::format_context& ctx) const;

 private:
  fmt::formatter<fmt::string_view> inner_;
};

}  // namespace kivo::base
