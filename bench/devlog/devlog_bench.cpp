#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/log.hpp"
#include "sdk/log/device_log_decoder.hpp"
#include "sdk/log/sdk_logger.hpp"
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

std::filesystem::path g_bench_home;

// The SDK logger at its default level, writing into a temporary home that
// is removed at exit.
void install_sdk_logger() {
  static const bool installed = [] {
    char home[] = "/tmp/kivo-bench-home-XXXXXX";
    if (::mkdtemp(home) == nullptr) return false;
    g_bench_home = home;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(g_bench_home, ec);
    });
    ::setenv("HOME", home, 1);
    ::unsetenv("KIVO_LOG");
    kivo::sdk::log::init_sdk_logging();
    return true;
  }();
  (void)installed;
}

// A debug record under the info logger: rejected before any formatting.
void BM_RejectedRecord(benchmark::State& state) {
  install_sdk_logger();
  std::uint64_t k = 0;
  for (auto _ : state) {
    KIVO_DEBUG("kivo_sdk::device", "[{}] Received raw log data: {} bytes (frame #{})", "dev", 42,
               ++k);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RejectedRecord);

// An info record formatted into one line and written to the daily file and
// standard error (sent to /dev/null while measuring).
void BM_WrittenLine(benchmark::State& state) {
  install_sdk_logger();
  int saved = ::dup(2);
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null_fd, 2);
  std::uint64_t k = 0;
  for (auto _ : state) {
    KIVO_INFO("device_log", "[{}] [{}] unsigned {} {} {}", "dev", "Info", ++k, 1000, 123456);
  }
  ::dup2(saved, 2);
  ::close(saved);
  ::close(null_fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WrittenLine);

}  // namespace

BENCHMARK_MAIN();
