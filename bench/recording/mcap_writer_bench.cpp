// MCAP writer throughput: JSON messages of 300 B and 7 KB under each
// chunk compression, written through the recording's encoder.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "recording/mcap_encoder.hpp"

namespace {

using kivo::recording::Compression;
using kivo::recording::McapEncoder;

void BM_WriteFrames(benchmark::State& state) {
  auto compression = static_cast<Compression>(state.range(0));
  auto size = static_cast<std::size_t>(state.range(1));
  // The loop stops just short of the requested size and the closing text may pass it slightly: 300
  // gives 11 + 36 * 8 + 3 = 302 bytes, 7000 gives 6998.
  std::string payload = "{\"values\":[";
  while (payload.size() + 8 < size) payload += "0.12345,";
  payload += "1]}";
  // The process id keeps benchmarks running at the same time from writing to one file.
  auto path = std::filesystem::temp_directory_path() /
              ("kivo_bench_" + std::to_string(::getpid()) + ".mcap");
  std::string schema = R"({"type":"object"})";
  std::uint64_t bytes = 0, messages = 0;
  for (auto _ : state) {
    auto enc = McapEncoder::create(path, compression, 4 * 1024 * 1024);
    auto id = enc->ensure_channel("bench", {reinterpret_cast<const std::uint8_t*>(schema.data()),
                                            schema.size()});
    for (int i = 0; i < 2000; ++i) {
      auto r = enc->write_frame(*id, static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(i),
                                {reinterpret_cast<const std::uint8_t*>(payload.data()),
                                 payload.size()});
      benchmark::DoNotOptimize(r);
    }
    // Finishing is inside the timed loop, so the cost of completing the file counts towards the
    // throughput.
    auto done = enc->finish();
    benchmark::DoNotOptimize(done);
    // Counts the JSON before compression, so the rates of the compression modes compare directly,
    // whatever the file size.
    bytes += 2000 * payload.size();
    messages += 2000;
  }
  // Iterations reuse the same path, so one removal at the end is enough.
  std::filesystem::remove(path);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["messages/s"] =
      benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
}

// The product gives six runs, three compressions by two sizes. The order of the lists must match
// range(0) and range(1) in the function.
BENCHMARK(BM_WriteFrames)
    ->ArgNames({"compression", "bytes"})
    ->ArgsProduct({{static_cast<int>(Compression::Lz4), static_cast<int>(Compression::Zstd),
                    static_cast<int>(Compression::None)},
                   {300, 7000}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
