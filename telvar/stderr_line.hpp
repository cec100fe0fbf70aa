#pragma once

#include <string_view>

namespace kivo::telvar {

/// Writes `line` and a line feed to standard error in one write, so lines of
/// concurrent calibrations never interleave. The library's progress and
/// warning lines ("[INFO]", "[WARN]", "[optimize]", "[telvar]") all go here,
/// outside the SDK log.
void write_stderr_line(std::string_view line);

}  // namespace kivo::telvar
