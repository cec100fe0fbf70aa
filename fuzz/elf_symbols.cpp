// Firmware symbol files as downloaded: an ELF whose `.defmt` symbols hold
// the log format strings. Nothing in the file runs and every offset is
// checked; a table that loads then decodes frames of every argument kind.
#include <cstdint>
#include <vector>

#include "sdk/log/device_log_decoder.hpp"
#include "sdk/log/tests/defmt_test_frames.hpp"

namespace lg = kivo::sdk::log;

namespace {

// Frames whose indices the tests' tables use, and a few of no table.
const std::vector<std::vector<std::uint8_t>>& frames() {
  using lg::test::Payload;
  static const std::vector<std::vector<std::uint8_t>> all = {
      Payload().u16(1).u8(200).u16(65535).u32(7).u64(1).u32(7).encoded(),
      Payload().u16(5).u32(0x41).str("text").u16(10).encoded(),
      Payload().u16(6).u32(3).raw({1, 2, 3}).raw({4, 5, 6}).u32(1).raw({'a'}).encoded(),
      Payload().u16(8).u16(9).u16(1).u16(2).u32(2).u16(17).u16(9).u16(3).u16(4).encoded(),
      Payload().u16(0xFFFF).u32(1).encoded(),
      {0x7F},
  };
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoder = lg::DeviceLogDecoder::from_elf_bytes(std::vector<std::uint8_t>(data, data + size));
  if (!decoder) return 0;
  for (const auto& frame : frames()) (void)decoder->decode(frame);
  return 0;
}
