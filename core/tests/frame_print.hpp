#pragma once

#include <ostream>

#include "core/frame/errors.hpp"

namespace kivo::core::frame {

/// How GoogleTest prints a codec error: its variant's name.
inline void PrintTo(FrameCodecError e, std::ostream* os) { *os << variant_name(e); }

}  // namespace kivo::core::frame
