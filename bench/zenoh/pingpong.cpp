// Latency and throughput of the Zenoh stack over loopback TCP, each figure
// beside a raw TCP ping-pong measured in the same run: round trips through
// subscriber queues and through callbacks, peer to peer and via a router. Prints a table; run
// `build/bench/zenoh/zenoh_pingpong [round_trips [latency [row]]]`
// ("latency": round trips only; "row": only the rows whose name holds it,
// beside the baseline).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "zenoh/session.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRuns = 3;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// --- raw TCP ----------------------------------------------------------------

void exact(int fd, void* buf, std::size_t n, bool write) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = write ? ::send(fd, p, n, MSG_NOSIGNAL) : ::recv(fd, p, n, 0);
    if (r <= 0) std::abort();
    p += r;
    n -= static_cast<std::size_t>(r);
  }
}

/// Round-trip times of one run, microseconds: median and 99th percentile.
struct Spread {
  double p50 = 0;
  double p99 = 0;
};

Spread spread(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

/// Times `one` round trip `round_trips` times after a tenth as many warm-ups.
template <class F>
Spread time_round_trips(int round_trips, F&& one) {
  for (int i = 0; i < round_trips / 10; ++i) one();
  std::vector<double> us(static_cast<std::size_t>(round_trips));
  for (auto& u : us) {
    const auto t0 = Clock::now();
    one();
    u = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  }
  return spread(std::move(us));
}

// Round trips of 8-byte messages between two threads over loopback TCP.
Spread raw_tcp_round_trip_us(int round_trips) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int server = ::accept(listener, nullptr, nullptr);
  int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const int total = round_trips + round_trips / 10;
  std::thread echo([&] {
    std::uint64_t v = 0;
    for (int i = 0; i < total; ++i) {
      exact(server, &v, sizeof v, false);
      exact(server, &v, sizeof v, true);
    }
  });
  std::uint64_t v = 0;
  const Spread out = time_round_trips(round_trips, [&] {
    exact(client, &v, sizeof v, true);
    exact(client, &v, sizeof v, false);
  });
  echo.join();
  ::close(client);
  ::close(server);
  ::close(listener);
  return out;
}

// --- our stack ----------------------------------------------------------------

std::shared_ptr<kz::Session> open(const char* mode, const std::string& listen,
                                  const std::string& connect) {
  kz::Config cfg;
  (void)cfg.insert_json5("mode", fmt::format("\"{}\"", mode));
  if (!listen.empty()) (void)cfg.insert_json5("listen/endpoints", listen);
  (void)cfg.insert_json5("connect/endpoints", connect);
  (void)cfg.insert_json5("scouting/multicast/enabled", "false");
  auto s = kz::Session::open_blocking(std::move(cfg));
  if (!s) {
    fmt::print(stderr, "open {}: {}\n", mode, s.error().message());
    std::exit(1);
  }
  return *s;
}

// Two nodes A and B that talk; through a router R between two clients, or
// peer to peer.
struct Pair {
  std::shared_ptr<kz::Session> r;
  std::shared_ptr<kz::Session> a;
  std::shared_ptr<kz::Session> b;

  explicit Pair(bool via_router) {
    if (via_router) {
      r = open("router", R"(["tcp/127.0.0.1:0"])", "[]");
      auto at = fmt::format(R"(["{}"])", r->locators().at(0));
      a = open("client", "", at);
      b = open("client", "", at);
    } else {
      a = open("peer", R"(["tcp/127.0.0.1:0"])", "[]");
      b = open("peer", "[]", fmt::format(R"(["{}"])", a->locators().at(0)));
    }
  }
  ~Pair() {
    for (auto* s : {&a, &b, &r}) {
      if (*s) (*s)->close_blocking();
    }
  }
};

void wait_matching(const kz::Publisher& pub) {
  auto listener = pub.matching_listener();
  while (!pub.matching_status()) (void)listener->receiver().recv_blocking(1s);
}

// Round trips: A puts on "ping", B answers each on "pong"; both read their
// subscribers' queues.
Spread round_trip_us(bool via_router, int round_trips) {
  Pair p(via_router);
  auto ping_sub = p.b->declare_subscriber("bench/ping");
  auto pong_sub = p.a->declare_subscriber("bench/pong");
  auto ping = p.a->declare_publisher("bench/ping", true);
  auto pong = p.b->declare_publisher("bench/pong", true);
  wait_matching(*ping);
  wait_matching(*pong);
  const int warmup = round_trips / 10;
  std::thread echo([&] {
    for (int i = 0; i < warmup + round_trips; ++i) {
      auto s = ping_sub->receiver().recv_blocking(5s);
      if (!s) std::abort();
      (void)pong->put(s->payload);
    }
  });
  kivo::base::Bytes payload(std::vector<std::uint8_t>(8, 0x5a));
  const Spread out = time_round_trips(round_trips, [&] {
    (void)ping->put(payload);
    if (!pong_sub->receiver().recv_blocking(5s)) std::abort();
  });
  echo.join();
  return out;
}

// Round trips with callbacks: B answers each ping from its subscriber's
// callback on the thread that read it, and A's callback wakes A's waiting
// thread, as a round trip on the pull queues cannot.
Spread callback_round_trip_us(bool via_router, int round_trips) {
  Pair p(via_router);
  auto pong = p.b->declare_publisher("bench/pong", true);
  auto ping_sub = p.b->declare_subscriber(
      "bench/ping", kz::SampleHandler([&](const kz::Sample& s) { (void)pong->put(s.payload); }));
  // A's thread sleeps on a condition, as a blocking receive would.
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t pongs = 0;
  auto pong_sub = p.a->declare_subscriber("bench/pong", kz::SampleHandler([&](const kz::Sample&) {
    {
      std::lock_guard lock(mu);
      ++pongs;
    }
    cv.notify_one();
  }));
  auto ping = p.a->declare_publisher("bench/ping", true);
  wait_matching(*ping);
  wait_matching(*pong);
  kivo::base::Bytes payload(std::vector<std::uint8_t>(8, 0x5a));
  std::uint64_t seen = 0;
  return time_round_trips(round_trips, [&] {
    (void)ping->put(payload);
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return pongs > seen; });
    seen = pongs;
  });
}

// Messages per second from A's publisher to B's subscriber: the count B
// received over the time from the first put to the last receipt.
double throughput(bool via_router, std::size_t size, int messages) {
  Pair p(via_router);
  // Room for every sample: the figure is the stack's, not a slow reader's.
  auto sub = p.b->declare_subscriber("bench/tp", static_cast<std::size_t>(messages));
  auto pub = p.a->declare_publisher("bench/tp");
  wait_matching(*pub);
  std::atomic<int> got{0};
  Clock::time_point last;
  std::thread reader([&] {
    while (got.load() < messages) {
      if (!sub->receiver().recv_blocking(500ms)) break;
      got.fetch_add(1);
      last = Clock::now();
    }
  });
  kivo::base::Bytes payload(std::vector<std::uint8_t>(size, 0x5a));
  auto t0 = Clock::now();
  for (int i = 0; i < messages; ++i) {
    while (!pub->put(payload)) std::this_thread::yield();  // congested: retry
  }
  reader.join();
  if (got.load() < messages) {
    // A congested link drops data pushes (a put still succeeds); the
    // subscriber's own queue is large enough to drop nothing.
    fmt::print("  ({} of {} samples dropped: {} on congestion, {} by a full queue)\n",
               messages - got.load(), messages, messages - got.load() - static_cast<int>(sub->dropped()),
               sub->dropped());
  }
  return got.load() / std::chrono::duration<double>(last - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int round_trips = argc > 1 ? std::atoi(argv[1]) : 20000;
  // Fewer large ones: every sample stays queued until read.
  auto messages_of = [](std::size_t size) { return size > 64 ? 200000 : 1000000; };
  // Runs alternate, so a change of load meets every figure alike.
  struct Row {
    const char* name;
    std::function<Spread()> run;
    std::vector<double> p50 = {};
    std::vector<double> p99 = {};
  };
  std::vector<Row> rows;
  rows.push_back({"raw TCP ping-pong (baseline)", [&] { return raw_tcp_round_trip_us(round_trips); }});
  rows.push_back({"zenoh, peer to peer, queues", [&] { return round_trip_us(false, round_trips); }});
  rows.push_back({"zenoh, client-router-client, queues", [&] { return round_trip_us(true, round_trips); }});
  rows.push_back({"zenoh, peer to peer, callbacks (goal 2x)",
                  [&] { return callback_round_trip_us(false, round_trips); }});
  rows.push_back({"zenoh, client-router-client, callbacks",
                  [&] { return callback_round_trip_us(true, round_trips); }});
  // A third argument keeps the baseline and the rows whose name holds it.
  if (argc > 3) {
    const std::string only = argv[3];
    std::erase_if(rows, [&](const Row& r) {
      return &r != &rows[0] && std::string(r.name).find(only) == std::string::npos;
    });
  }
  for (int i = 0; i < kRuns; ++i) {
    for (auto& r : rows) {
      const Spread s = r.run();
      r.p50.push_back(s.p50);
      r.p99.push_back(s.p99);
    }
  }
  const double base = median(rows[0].p50);
  fmt::print("8-byte ping/pong round trip, median of {} runs of {} round trips each\n", kRuns,
             round_trips);
  fmt::print("  {:<44} {:>9} {:>9}  {}\n", "", "p50 us", "p99 us", "p50 against raw TCP");
  for (const auto& r : rows) {
    fmt::print("  {:<44} {:>9.1f} {:>9.1f}  {:>5.2f}x\n", r.name, median(r.p50), median(r.p99),
               median(r.p50) / base);
  }
  if (rows.size() == 5) {
    fmt::print("  through a router against peer to peer, callbacks (goal 2x): {:.2f}x\n",
               median(rows[4].p50) / median(rows[3].p50));
  }

  if (argc > 2 && std::string(argv[2]) == "latency") return 0;
  fmt::print("throughput from one publisher thread, median of {} runs\n", kRuns);
  for (std::size_t size : {std::size_t{8}, std::size_t{1024}}) {
    for (bool via_router : {true, false}) {
      std::vector<double> rates;
      for (int i = 0; i < kRuns; ++i) {
        rates.push_back(throughput(via_router, size, messages_of(size)));
      }
      double m = median(rates);
      fmt::print("  {:<40} {:>9.0f} k msgs/s  {:>8.1f} MB/s\n",
                 fmt::format("zenoh {} B x {}k, {}", size, messages_of(size) / 1000,
                             via_router ? "client-router-client" : "peer to peer"),
                 m / 1000, m * static_cast<double>(size) / 1e6);
    }
  }
  return 0;
}
