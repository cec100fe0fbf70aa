#pragma once

#include <optional>
#include <string_view>

namespace kivo::telvar {

/// The name of one of NLopt's result codes: "Success", "StopValReached",
/// "FtolReached", "XtolReached", "MaxEvalReached", "MaxTimeReached" for 1 to
/// 6, "Failure", "InvalidArgs", "OutOfMemory", "RoundoffLimited",
/// "ForcedStop" for -1 to -5; none for any other code, which each caller
/// names its own way.
std::optional<std::string_view> nlopt_result_name(int code);

}  // namespace kivo::telvar
