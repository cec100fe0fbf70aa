#include <benchmark/benchmark.h>

#include <filesystem>

#include "sdk/log/device_log_decoder.hpp"
#include "sdk/log/tests/defmt_test_frames.hpp"

namespace {

using kivo::sdk::log::DeviceLogDecoder;
using kivo::sdk::log::test::Payload;

// Frames decoded per second: a typical levelled line with five integers.
void BM_DecodeInfoFrame(benchmark::State& state) {
  auto decoder = DeviceLogDecoder::from_elf_file(
      std::filesystem::path(KIVO_DEFMT_FIXTURES) / "defmt_fixture.elf");
  if (!decoder) {
    state.SkipWithError("fixture missing");
    return;
  }
  auto data = Payload().u16(1).u8(42).u16(1000).u32(123456).u64(7).u32(9).encoded();
  for (auto _ : state) {
    auto frame = decoder->decode(data);
    benchmark::DoNotOptimize(frame);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeInfoFrame);

// A nested format with a string and a slice of derived values.
void BM_DecodeNestedFrame(benchmark::State& state) {
  auto decoder = DeviceLogDecoder::from_elf_file(
      std::filesystem::path(KIVO_DEFMT_FIXTURES) / "defmt_fixture.elf");
  if (!decoder) {
    state.SkipWithError("fixture missing");
    return;
  }
  auto data = Payload().u16(8).u16(9).u16(1).u16(2).u32(2).u16(11).u8(1).u8(5).u16(11).u8(0)
                  .u16(17).u16(9).u16(3).u16(4).str("status ok").encoded();
  for (auto _ : state) {
    auto frame = decoder->decode(data);
    benchmark::DoNotOptimize(frame);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeNestedFrame);

}  // namespace

BENCHMARK_MAIN();
