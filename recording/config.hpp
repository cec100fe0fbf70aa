#pragma once

#include <cstdint>
#include <string_view>

namespace kivo::recording {

/// Chunk compression of a recording.
enum class Compression : std::uint8_t { Lz4, Zstd, None };

/// "Lz4", "Zstd" or "None", as the recording_info metadata writes it.
constexpr std::string_view compression_text(Compression c) {
  switch (c) {
    case Compression::Lz4: return "Lz4";
    case Compression::Zstd: return "Zstd";
    case Compression::None: return "None";
  }
  return "None";
}

}  // namespace kivo::recording
