// Whole frames: a frame that decodes encodes back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "core/frame/frame.hpp"

namespace fr = kivo::core::frame;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  auto frame = fr::Frame::decode(in);
  if (!frame) return 0;
  std::vector<std::uint8_t> out(fr::kFrameBufferSize);
  auto n = fr::Frame::encode(*frame, out);
  if (!n || *n > size || std::memcmp(out.data(), data, *n) != 0) std::abort();
  return 0;
}
