/*
 * Hands the text to fmt's own string formatter, which applies the options an earlier parse call
 * stored in it.
 */
#include "base/text_formatter.hpp"

#include <fmt/format.h>

namespace kivo::base {

fmt::format_context::iterator TextFormatter::write(std::string_view text,
                                                   fmt::format_context& ctx) const {
  return inner_.format(fmt::string_view(text.data(), text.size()), ctx);
}

}  // namespace kivo::base
