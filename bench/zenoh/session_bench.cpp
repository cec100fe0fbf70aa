#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "zenoh/session.hpp"

// Sessions over loopback TCP; scouting stays off so nothing leaves the host.
namespace kz {
namespace {

using Clock = std::chrono::steady_clock;

std::shared_ptr<Session> open(const char* mode, const std::string& listen,
                              const std::string& connect) {
  Config cfg;
  (void)cfg.insert_json5("mode", fmt::format("\"{}\"", mode));
  if (!listen.empty()) (void)cfg.insert_json5("listen/endpoints", listen);
  (void)cfg.insert_json5("connect/endpoints", connect);
  (void)cfg.insert_json5("scouting/multicast/enabled", "false");
  auto s = Session::open_blocking(std::move(cfg));
  return s ? *s : nullptr;
}

// Client A and peer P attached to router R.
struct Star {
  std::shared_ptr<Session> r = open("router", R"(["tcp/127.0.0.1:0"])", "[]");
  std::string at = fmt::format(R"(["{}"])", r->locators().at(0));
  std::shared_ptr<Session> a = open("client", "", at);
  std::shared_ptr<Session> p = open("peer", "[]", at);
};

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

// One 64-byte put on client A until peer P's subscriber has it, through R.
void BM_PutToSubscriberViaRouter(benchmark::State& state) {
  Star star;
  auto sub = star.p->declare_subscriber("bench/**");
  auto pub = star.a->declare_publisher("bench/x", true);
  auto matching = pub->matching_listener();
  while (!pub->matching_status()) (void)matching->receiver().recv_blocking(std::chrono::seconds(5));
  base::Bytes payload(std::vector<std::uint8_t>(64, 0x5a));
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    (void)pub->put(payload);
    auto got = sub->receiver().recv_blocking(std::chrono::seconds(5));
    auto t1 = Clock::now();
    if (!got) state.SkipWithError("sample lost");
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  state.counters["p50_us"] = percentile(us, 0.5);
  state.counters["p99_us"] = percentile(us, 0.99);
}
BENCHMARK(BM_PutToSubscriberViaRouter)->UseRealTime();

// From a subscriber declared on client A to the matching event of a
// publisher on router R (the target is under 50 ms).
void BM_MatchingEvent(benchmark::State& state) {
  Star star;
  auto pub = star.r->declare_publisher("m/key");
  auto listener = pub->matching_listener();
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto sub = star.a->declare_subscriber("m/*");
    auto on = listener->receiver().recv_blocking(std::chrono::seconds(5));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    state.PauseTiming();
    { auto drop = std::move(*sub); }
    (void)listener->receiver().recv_blocking(std::chrono::seconds(5));
    state.ResumeTiming();
    if (!on || !*on) state.SkipWithError("no matching event");
  }
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["max_ms"] = percentile(ms, 1.0);
}
BENCHMARK(BM_MatchingEvent)->UseRealTime()->Iterations(50);

long rss_kb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Resident memory an idle peer session adds (the target is under 5 MB).
void BM_IdleSessionMemory(benchmark::State& state) {
  constexpr int kSessions = 8;
  for (auto _ : state) {
    long before = rss_kb();
    std::vector<std::shared_ptr<Session>> sessions;
    for (int i = 0; i < kSessions; ++i) {
      sessions.push_back(open("peer", R"(["tcp/127.0.0.1:0"])", "[]"));
    }
    state.counters["rss_kb_per_session"] =
        static_cast<double>(rss_kb() - before) / static_cast<double>(kSessions);
  }
}
BENCHMARK(BM_IdleSessionMemory)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace kz
