// Serial byte streams: whatever the noise, the cutter only hands out frames
// that pass their checks, and stays within its buffer limit. The first byte
// sets the size of the reads the stream arrives in.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "client/transport/serial.hpp"
#include "core/frame/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t step = 1 + data[0] % 96;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  kivo::client::FrameCutter cutter;
  for (std::size_t at = 0; at < in.size(); at += step) {
    cutter.push(in.subspan(at, std::min(step, in.size() - at)));
    while (auto frame = cutter.extract()) {
      if (!kivo::core::frame::Frame::decode(*frame)) std::abort();
    }
    if (cutter.buffered() > kivo::client::FrameCutter::kLimit) std::abort();
  }
  return 0;
}
