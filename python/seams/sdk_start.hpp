#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "python/util/convert.hpp"

/// The SDK's one-time start-up as Python reaches it: the log level chosen
/// before and after the start.
namespace kivo::python {

/// Sets the SDK log level by its word; returns the ValueError text for a
/// word that is not a level.
[[nodiscard]] std::optional<std::string> set_log_level_word(std::string_view word);

/// The SDK log start-up with the level chosen so far (info when none); once
/// per process.
void start_sdk_logging();

}  // namespace kivo::python
