// Frames of a device's log stream, decoded against the tests' firmware
// symbol table (KIVO_DEFMT_FIXTURE, written at build time): the stream
// frame, its rzCOBS data and the deferred-format frame inside. The first
// byte picks the stream frame or bare rzCOBS data. A frame's raw record is
// its own first 10 + N bytes; what rzCOBS decodes, encodes and decodes
// again to the same bytes and zero padding.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "fuzz/support.hpp"
#include "sdk/log/device_log.hpp"
#include "sdk/log/device_log_decoder.hpp"
#include "sdk/log/tests/defmt_test_frames.hpp"

namespace lg = kivo::sdk::log;

namespace {

std::unique_ptr<lg::DeviceLogDecoder> decoder;

void check_rzcobs(std::span<const std::uint8_t> data) {
  auto plain = lg::rzcobs_decode(data);
  if (!plain) return;
  auto again = lg::rzcobs_decode(lg::test::rzcobs_encode(*plain));
  FUZZ_CHECK(again && again->size() >= plain->size());
  FUZZ_CHECK(std::equal(plain->begin(), plain->end(), again->begin()));
  FUZZ_CHECK(std::all_of(again->begin() + static_cast<long>(plain->size()), again->end(),
                         [](std::uint8_t b) { return b == 0; }));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto loaded = lg::DeviceLogDecoder::from_elf_file(KIVO_DEFMT_FIXTURE);
  if (!loaded) kivo::fuzz::fail("the fixture's symbol table loads", __FILE__, __LINE__);
  decoder = std::make_unique<lg::DeviceLogDecoder>(std::move(*loaded));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto frame = lg::parse_log_frame(in);
    if (!frame) return 0;
    auto record = lg::log_record(*frame);
    FUZZ_CHECK(record.size() == 10 + frame->data.size() && record.size() <= in.size());
    FUZZ_CHECK(std::equal(record.begin(), record.end(), in.begin()));
    (void)decoder->decode(frame->data);
  } else {
    check_rzcobs(in);
    (void)decoder->decode(in);
  }
  return 0;
}
