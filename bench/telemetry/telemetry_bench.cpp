// Telemetry costs: a capture on the caller's thread, the writer's throughput
// and the queue files' write and read rates. Each figure is printed beside
// a baseline measured in the same run, and the ratio.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/async.hpp"
#include "base/atomic_file.hpp"
#include "base/runtime.hpp"
#include "sdk/telemetry/store.hpp"
#include "sdk/telemetry/telemetry.hpp"
#include "sdk/telemetry/writer.hpp"

namespace {

namespace fs = std::filesystem;
namespace tel = kivo::sdk::telemetry;
using Clock = std::chrono::steady_clock;

volatile std::size_t g_sink = 0;  // keeps baseline work from being optimised away

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The ratio is value over baseline, so its meaning depends on the unit: 2.00 is twice as slow for
// nanoseconds but twice as fast for events or files per second.
void report(const char* what, const char* unit, double value, const char* baseline_what,
            double baseline) {
  std::printf("%-34s %12.1f %-9s baseline (%s) %12.1f  ratio %.2f\n", what, value, unit,
              baseline_what, baseline, value / baseline);
}

nlohmann::json device_properties() {
  // Each inner list is a pair that starts with a string, which makes nlohmann::json build an
  // object and not an array.
  return {{"device_type", 3},
          {"handedness", "left"},
          {"tactile_attached", true},
          {"device_hash", std::string(64, 'a')}};
}

// All events are identical, so they compress far better than mixed ones would; keep this in mind
// when reading the file rates.
std::vector<tel::CaptureEvent> events(int n) {
  std::vector<tel::CaptureEvent> out;
  for (int i = 0; i < n; ++i) {
    out.push_back({"sdk.device.connected", "0b9c2d4e-1111-4222-8333-444455556666",
                   device_properties().dump(), "2026-07-21T08:30:15.250+00:00"});
  }
  return out;
}

// ns per capture while the worker runs, beside building and writing the
// same properties as JSON text.
void capture_cost(const fs::path& root) {
  constexpr int kCaptures = 20'000;
  tel::TelemetryOptions options;
  // Puts the telemetry home under `root`, so that main removes it with the rest.
  options.home_dir = [root] { return root / "capture-home"; };
  tel::Telemetry telemetry(options);
  telemetry.start(tel::TelemetryConfig{});
  auto props = device_properties();
  auto start = Clock::now();
  // The clock covers only the calls on this thread. Work the worker still has left when the loop
  // ends is not in the figure.
  for (int i = 0; i < kCaptures; ++i) telemetry.capture("sdk.device.connected", props);
  double capture_ns = seconds_since(start) * 1e9 / kCaptures;
  std::size_t sink = 0;
  start = Clock::now();
  for (int i = 0; i < kCaptures; ++i) {
    nlohmann::json copy = props;
    copy["env"] = "production";
    sink += copy.dump().size();
  }
  double dump_ns = seconds_since(start) * 1e9 / kCaptures;
  g_sink = sink;
  report("capture", "ns", capture_ns, "copy + dump properties", dump_ns);
}

// Events per second through the writer (channel, batches of 50, files),
// beside writing the same batches directly.
void writer_rate(const fs::path& root) {
  constexpr int kEvents = 50'000;
  // Built before the clock starts, so that making the events is not part of either rate.
  auto all = events(kEvents);
  auto rt = kivo::base::Runtime::single_thread("bench-writer");
  auto [tx, rx] = kivo::base::mpsc::unbounded_channel<tel::CaptureEvent>();
  auto start = Clock::now();
  // The one-hour interval is far longer than the run, so it does not come due while the rate is
  // measured.
  auto task = rt->spawn(tel::queue::writer_loop(std::move(rx), root / "writer",
                                                std::chrono::hours(1),
                                                [] { return std::chrono::system_clock::now(); }));
  // Once all events are sent, the sender is dropped, which closes the channel and lets the writer
  // loop finish; without that, join would keep waiting. The time is taken after join, so it
  // includes the last files.
  for (const auto& e : all) (void)tx.try_send(e);
  { auto done = std::move(tx); }
  (void)task.join();
  double through_writer = kEvents / seconds_since(start);
  start = Clock::now();
  // Makes 1000 files of 50 events. The event count must stay a multiple of 50, or the last subspan
  // would reach past the end.
  for (int i = 0; i < kEvents; i += 50) {
    (void)tel::store::write_queue_file(root / "direct", std::span(all).subspan(i, 50),
                                       std::chrono::system_clock::now());
  }
  double direct = kEvents / seconds_since(start);
  report("events through the writer", "events/s", through_writer, "direct file writes", direct);
}

// Queue files of 50 events: written (gzip, hidden file, no-replace move) and
// read (gunzip, checked decode), beside plain writes and reads of the same
// uncompressed bytes.
void file_rates(const fs::path& root) {
  constexpr int kFiles = 400;
  auto batch = events(50);
  auto content = tel::store::encode_content(batch);
  auto dir = root / "files";
  std::vector<fs::path> written;
  auto start = Clock::now();
  for (int i = 0; i < kFiles; ++i) {
    auto path = tel::store::write_queue_file(dir, batch, std::chrono::system_clock::now());
    // Only files that were written are read back later, which is why the read rate divides by
    // `written.size()` and the write rate by kFiles.
    if (path) written.push_back(*path);
  }
  double write_rate = kFiles / seconds_since(start);
  start = Clock::now();
  for (int i = 0; i < kFiles; ++i) {
    (void)kivo::base::write_file_atomic(root / "raw" / std::to_string(i), content);
  }
  double raw_write = kFiles / seconds_since(start);
  report("queue file write (50 events)", "files/s", write_rate, "atomic raw write", raw_write);

  std::size_t read_events = 0;
  start = Clock::now();
  // Reading follows soon after writing, so both read loops will mostly measure the system's file
  // cache rather than the disk.
  for (const auto& path : written) read_events += tel::store::read_queue_file(path)->size();
  double read_rate = static_cast<double>(written.size()) / seconds_since(start);
  std::size_t bytes = 0;
  start = Clock::now();
  for (int i = 0; i < kFiles; ++i) {
    std::ifstream in(root / "raw" / std::to_string(i), std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    bytes += text.size();
  }
  double raw_read = kFiles / seconds_since(start);
  report("queue file read (50 events)", "files/s", read_rate, "raw read", raw_read);
  std::printf("(%zu events read back, %zu raw bytes, content %zu bytes per file)\n", read_events,
              bytes, content.size());
}

}  // namespace

int main() {
  // mkdtemp replaces the X characters in this string, so it holds the real path afterwards and
  // `root` must be set from it only then.
  std::string pattern = (fs::temp_directory_path() / "kivo-telemetry-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  fs::path root = pattern;
  // The raw baseline in file_rates writes its files here, so the folder is made before any
  // measurement.
  fs::create_directories(root / "raw");
  capture_cost(root);
  writer_rate(root);
  file_rates(root);
  std::error_code ec;
  // With an error code, a failed removal does not throw, and the run still ends with 0.
  fs::remove_all(root, ec);
  return 0;
}
