// User-data bundle throughput: exporting (deflate into the zip) and
// extracting with validation (inflate, digests, bag checks) a bundle with
// 200 MiB of bags, each beside zlib alone on the same bytes in this run.
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "sdk/user/bundle_export.hpp"
#include "sdk/user/bundle_import.hpp"
#include "sdk/user/paths.hpp"
#include "sdk/user/user_operations.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A frame takes 8 bytes of timestamp, 20 joint values of 8 bytes and 744 tactile values of 4
// bytes, 3144 bytes together; 16680 frames make 52,441,920 bytes, just over 50 MiB.
constexpr std::uint32_t kFrames = 16680;  // one bag: 50 MiB
constexpr int kBags = 4;

// Appends the lowest `width` bytes of v, least significant first, whatever the host's byte order:
// put(out, 24, 2) adds 0x18 then 0x00. A width above 8 would shift a 64-bit value by 64 or more,
// which is undefined.
void put(std::string& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out += static_cast<char>(v >> (8 * i));
}

/// A bag of the contract: timestamps, joint positions and tactile frames
/// that are mostly zero with some contact, as recorded data looks.
std::string make_bag(std::mt19937& rng) {
  std::string out;
  for (std::string_view s : {"kivohand_nc", "glove", "left", "bench"}) {
    put(out, s.size(), 8);
    out += s;
  }
  put(out, kFrames, 4);
  put(out, 24, 2);
  put(out, 31, 2);
  put(out, kFrames, 8);
  // The ull suffix keeps the product in 64 bits; the last timestamp, 16679 times 1'000'000, does
  // not fit in 32.
  for (std::uint32_t f = 0; f < kFrames; ++f) put(out, 1'000'000ull * f, 8);
  put(out, kFrames * 20ull, 8);
  for (std::uint64_t i = 0; i < kFrames * 20ull; ++i) put(out, rng() % 4096, 8);
  put(out, kFrames * 744ull, 8);
  // About one value in eight is drawn from 0 to 199 and the rest are zero, so deflate meets long
  // runs of zeros broken by noise. The share of zeros drives both compression ratio and speed.
  for (std::uint64_t i = 0; i < kFrames * 744ull; ++i) put(out, rng() % 8 == 0 ? rng() % 200 : 0, 4);
  return out;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The ratio equals baseline_seconds / seconds, as both rates use the same size: 200 MiB in 5 s
// against 4 s gives 40 and 50 MiB/s, ratio 0.80. Below 1 means slower than zlib alone.
void report(const char* what, double mib, double seconds, double baseline_seconds,
            const char* baseline) {
  double rate = mib / seconds;
  double base = mib / baseline_seconds;
  std::printf("%-34s %8.1f MiB/s   %-22s %8.1f MiB/s   ratio %.2f\n", what, rate, baseline, base,
              rate / base);
}

}  // namespace

int main() {
  // mkdtemp writes the generated name over the X characters, so this must be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/kivo-bundle-bench-XXXXXX";
  fs::path root = ::mkdtemp(tmpl);
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
  // Setting TMPDIR only names the directory; it has to be created too. HOME and TMPDIR are set
  // before the first SDK call, so paths derived from them fall under root.
  fs::create_directories(root / "tmp");

  auto user = kivo::sdk::user::create_user("Bench", std::nullopt, std::nullopt).value();
  fs::path run = kivo::sdk::user::tactile_run_dir(user.user_id, "KG1BENCH").value() / "run_1";
  fs::create_directories(run);
  // A fixed seed gives the same bags on every run, which keeps figures comparable between runs.
  std::mt19937 rng(7);
  std::vector<std::string> bags;
  double mib = 0;
  for (int i = 1; i <= kBags; ++i) {
    bags.push_back(make_bag(rng));
    // The stream is a temporary, closed at the end of this statement, so each bag is fully written
    // before the export reads the directory.
    std::ofstream(run / ("step" + std::to_string(i) + "_a.bag"), std::ios::binary) << bags.back();
    mib += static_cast<double>(bags.back().size()) / (1 << 20);
  }
  std::printf("bundle with %d bags, %.1f MiB\n", kBags, mib);

  // Baseline: zlib at the same level over the same bytes, in memory.
  std::vector<std::vector<Bytef>> deflated;
  auto start = Clock::now();
  for (const auto& b : bags) {
    // n goes in as the buffer's capacity, the worst case for this input, and comes back as the
    // compressed size; the resize below cuts the buffer to it.
    uLongf n = compressBound(b.size());
    std::vector<Bytef> out(n);
    compress2(out.data(), &n, reinterpret_cast<const Bytef*>(b.data()), b.size(), 6);
    out.resize(n);
    deflated.push_back(std::move(out));
  }
  double deflate_s = seconds_since(start);
  start = Clock::now();
  for (std::size_t i = 0; i < bags.size(); ++i) {
    uLongf n = bags[i].size();
    // Allocating and zeroing the output lies inside the timed loop and so counts towards the
    // inflate baseline.
    std::vector<Bytef> out(n);
    uncompress(out.data(), &n, deflated[i].data(), deflated[i].size());
  }
  double inflate_s = seconds_since(start);

  fs::path zip = root / "bundle.zip";
  start = Clock::now();
  auto exported = kivo::sdk::bundle::export_user_data(user.user_id, zip);
  double export_s = seconds_since(start);
  if (!exported) {
    std::fprintf(stderr, "export failed: %s\n", exported.error().message().c_str());
    return 1;
  }
  start = Clock::now();
  // Reads the zip that the export has just written, so it can run only after the export succeeded.
  auto preview = kivo::sdk::bundle::preview_user_data(zip);
  double preview_s = seconds_since(start);
  if (!preview) {
    std::fprintf(stderr, "preview failed: %s\n", preview.error().message().c_str());
    return 1;
  }
  report("export (collect, deflate, write)", mib, export_s, deflate_s, "deflate alone");
  report("extract and validate (preview)", mib, preview_s, inflate_s, "inflate alone");
  fs::remove_all(root);
  return 0;
}
