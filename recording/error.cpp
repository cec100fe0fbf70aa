#include "recording/error.hpp"

#include <fmt/core.h>

#include "base/num_text.hpp"

namespace kivo::recording {

namespace {

// Replaces every byte sequence that is not valid UTF-8 with U+FFFD.
std::string lossy_utf8(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  auto cont = [&](std::size_t k) {
    return k < in.size() && (static_cast<unsigned char>(in[k]) & 0xC0) == 0x80;
  };
  while (i < in.size()) {
    auto c = static_cast<unsigned char>(in[i]);
    std::size_t len = 0;
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
      auto c1 = static_cast<unsigned char>(in[i + 1]);
      bool ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 > 0x9F);
      len = ok ? 3 : 0;
    } else if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      auto c1 = static_cast<unsigned char>(in[i + 1]);
      bool ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 > 0x8F);
      len = ok ? 4 : 0;
    }
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(in.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace

std::string RecordingError::message() const {
  switch (kind_) {
    case Kind::InvalidConfig: return fmt::format("invalid config: {}", text_);
    case Kind::ChannelNotFound: return fmt::format("channel not found: {}", text_);
    case Kind::DuplicateChannel: return fmt::format("duplicate channel: {}", text_);
    case Kind::UnsupportedSchema:
      return "unsupported schema: " + base::num::hex_upper(schema_id_, 4);
    case Kind::AlreadyRecording: return "already recording";
    case Kind::NotRecording: return "not recording";
    case Kind::DiskFull: return fmt::format("disk full: {}", lossy_utf8(text_));
    case Kind::Io: return fmt::format("IO error: {}", text_);
    case Kind::McapWrite: return fmt::format("MCAP write error: {}", text_);
    case Kind::McapFinish: return fmt::format("MCAP finish error: {}", text_);
    case Kind::Encode: return fmt::format("encode error: {}", text_);
    case Kind::ChannelRecorder: return fmt::format("channel recorder error: {}", text_);
    case Kind::EncoderPanicked: return fmt::format("encoder task panicked: {}", text_);
  }
  return {};
}

}  // namespace kivo::recording
