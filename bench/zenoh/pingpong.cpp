// Latency and throughput of the Zenoh stack over loopback TCP, each figure
// beside a raw TCP ping-pong measured in the same run: round trips to a
// thread waiting on a subscriber or a get (answered from a callback, as
// zenoh-pico's z_pong answers), through subscriber queues on both sides and
// through callbacks, peer to peer and via a router. With
// KIVO_ZENOH_PICO_BIN set to a folder holding zenoh-pico's z_ping and
// z_pong (built from its sources), their round trip runs beside ours.
// Prints a table; run
// `build/bench/zenoh/zenoh_pingpong [round_trips [latency [row]]]`
// ("latency": round trips only; "row": only the rows whose name holds it,
// beside the baselines).
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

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
/// `before` runs ahead of each, untimed.
template <class F, class B = void (*)()>
Spread time_round_trips(int round_trips, F&& one, B&& before = [] {}) {
  for (int i = 0; i < round_trips / 10; ++i) {
    before();
    one();
  }
  std::vector<double> us(static_cast<std::size_t>(round_trips));
  for (auto& u : us) {
    before();
    const auto t0 = Clock::now();
    one();
    u = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  }
  return spread(std::move(us));
}

// A TCP socket bound to a port the kernel picks on loopback; `addr` gets its address.
int bound_loopback_socket(sockaddr_in& addr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return fd;
}

// Round trips of 8-byte messages between two threads over loopback TCP.
Spread raw_tcp_round_trip_us(int round_trips) {
  sockaddr_in addr;
  int listener = bound_loopback_socket(addr);
  ::listen(listener, 1);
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

// Round trips as z_ping/z_pong make them: B answers each ping from its
// subscriber's callback, on the thread that read it; A's thread waits in a
// blocking receive of its subscriber (where z_ping spins on a counter).
Spread waiting_round_trip_us(bool via_router, int round_trips) {
  Pair p(via_router);
  auto pong = p.b->declare_publisher("bench/pong", true);
  auto ping_sub = p.b->declare_subscriber(
      "bench/ping", kz::SampleHandler([&](const kz::Sample& s) { (void)pong->put(s.payload); }));
  auto pong_sub = p.a->declare_subscriber("bench/pong");
  auto ping = p.a->declare_publisher("bench/ping", true);
  wait_matching(*ping);
  wait_matching(*pong);
  kivo::base::Bytes payload(std::vector<std::uint8_t>(8, 0x5a));
  return time_round_trips(round_trips, [&] {
    (void)ping->put(payload);
    if (!pong_sub->receiver().recv_blocking(5s)) std::abort();
  });
}

// A get and its reply: B's queryable answers from its callback, A's thread
// waits for the reply.
Spread get_round_trip_us(bool via_router, int round_trips) {
  Pair p(via_router);
  kivo::base::Bytes payload(std::vector<std::uint8_t>(8, 0x5a));
  auto queryable = p.b->declare_queryable(
      "bench/get", kz::QueryHandler([&](kz::Query q) { (void)q.reply("bench/get", payload); }));
  // A knows of the queryable once a get of it is answered.
  for (const auto until = Clock::now() + 10s; Clock::now() < until;) {
    auto r = p.a->get("bench/get", kivo::base::Bytes{}, 1000ms);
    if (r && r->receiver().recv_blocking(1s)) break;
    std::this_thread::sleep_for(10ms);
  }
  // Timed to the first reply, as a blocking caller takes it; the end that
  // follows is awaited outside the time.
  std::optional<kz::Replies> last;
  return time_round_trips(
      round_trips,
      [&] {
        auto replies = p.a->get("bench/get", payload, 5000ms);
        if (!replies || !replies->receiver().recv_blocking(5s)) std::abort();
        last = std::move(*replies);
      },
      [&] {
        if (last) (void)last->receiver().recv_blocking(5s);
      });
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

// --- zenoh-pico's z_ping / z_pong ------------------------------------------

std::uint16_t free_port() {
  sockaddr_in addr;
  ::close(bound_loopback_socket(addr));
  return ntohs(addr.sin_port);
}

// Starts `path` with `args`; its standard input and output are pipes.
struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
};

Child spawn(const std::string& path, std::vector<std::string> args) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
  Child c;
  c.pid = ::fork();
  if (c.pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  c.in = in[1];
  c.out = out[0];
  return c;
}

// Everything the child writes until it exits, and its exit status.
std::pair<std::string, int> finish(Child& c, std::chrono::seconds limit) {
  std::string text;
  const auto deadline = Clock::now() + limit;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      ::kill(c.pid, SIGKILL);
      break;
    }
    pollfd pfd{c.out, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(c.out, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  ::close(c.in);
  ::close(c.out);
  return {text, status};
}

// z_pong listening, z_ping connecting to it peer to peer: the round trips
// z_ping prints, one per line, in microseconds.
std::optional<Spread> pico_round_trip_us(const std::string& dir, int round_trips) {
  const std::string ep = fmt::format("tcp/127.0.0.1:{}", free_port());
  Child pong = spawn(dir + "/z_pong", {"-m", "peer", "-l", ep});
  std::optional<Spread> out;
  // z_ping fails to open its session until z_pong listens.
  const auto deadline = Clock::now() + 10s;
  while (!out && Clock::now() < deadline) {
    Child ping = spawn(dir + "/z_ping", {"-m", "peer", "-e", ep, "-n",
                                         std::to_string(round_trips), "-w", "500"});
    auto [text, status] = finish(ping, 120s);
    std::vector<double> us;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) {
        us.push_back(std::stod(line));
      }
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && !us.empty()) {
      out = spread(std::move(us));
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  (void)!::write(pong.in, "q", 1);  // z_pong ends on 'q'
  (void)finish(pong, 10s);
  return out;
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
  const char* pico = std::getenv("KIVO_ZENOH_PICO_BIN");
  constexpr const char* kPico = "zenoh-pico z_ping/z_pong, peer to peer";
  constexpr const char* kWaitP2p = "zenoh, peer to peer, waiting subscriber";
  constexpr const char* kWaitRouter = "zenoh, client-router-client, waiting subscriber";
  std::vector<Row> rows;
  rows.push_back({"raw TCP ping-pong (baseline)", [&] { return raw_tcp_round_trip_us(round_trips); }});
  if (pico != nullptr) {
    rows.push_back({kPico, [&]() -> Spread {
                      auto s = pico_round_trip_us(pico, round_trips);
                      if (!s) {
                        fmt::print(stderr, "z_ping/z_pong in {} gave no round trips\n", pico);
                        std::exit(1);
                      }
                      return *s;
                    }});
  }
  rows.push_back({kWaitP2p, [&] { return waiting_round_trip_us(false, round_trips); }});
  rows.push_back({kWaitRouter, [&] { return waiting_round_trip_us(true, round_trips); }});
  rows.push_back({"zenoh, peer to peer, waiting get", [&] { return get_round_trip_us(false, round_trips); }});
  rows.push_back({"zenoh, client-router-client, waiting get",
                  [&] { return get_round_trip_us(true, round_trips); }});
  rows.push_back({"zenoh, peer to peer, queues", [&] { return round_trip_us(false, round_trips); }});
  rows.push_back({"zenoh, client-router-client, queues", [&] { return round_trip_us(true, round_trips); }});
  rows.push_back({"zenoh, peer to peer, callbacks",
                  [&] { return callback_round_trip_us(false, round_trips); }});
  rows.push_back({"zenoh, client-router-client, callbacks",
                  [&] { return callback_round_trip_us(true, round_trips); }});
  // A third argument keeps the baselines and the rows whose name holds it.
  if (argc > 3) {
    const std::string only = argv[3];
    std::erase_if(rows, [&](const Row& r) {
      return &r != &rows[0] && std::string(r.name) != kPico &&
             std::string(r.name).find(only) == std::string::npos;
    });
  }
  for (int i = 0; i < kRuns; ++i) {
    for (auto& r : rows) {
      const Spread s = r.run();
      r.p50.push_back(s.p50);
      r.p99.push_back(s.p99);
    }
  }
  auto find = [&](const char* name) -> const Row* {
    for (const auto& r : rows) {
      if (std::string(r.name) == name) return &r;
    }
    return nullptr;
  };
  const double base = median(rows[0].p50);
  fmt::print("8-byte ping/pong round trip, median of {} runs of {} round trips each\n", kRuns,
             round_trips);
  fmt::print("  {:<48} {:>9} {:>9}  {}\n", "", "p50 us", "p99 us", "p50 against raw TCP");
  for (const auto& r : rows) {
    fmt::print("  {:<48} {:>9.1f} {:>9.1f}  {:>5.2f}x\n", r.name, median(r.p50), median(r.p99),
               median(r.p50) / base);
  }
  const Row* wait_p2p = find(kWaitP2p);
  if (const Row* z = find(kPico); z && wait_p2p) {
    fmt::print("  zenoh-pico's p50 against ours, waiting subscriber (goal 1.0 or more): {:.2f}\n",
               median(z->p50) / median(wait_p2p->p50));
  } else if (pico == nullptr) {
    fmt::print("  zenoh-pico comparison skipped: set KIVO_ZENOH_PICO_BIN to the folder of its "
               "z_ping and z_pong\n");
  }
  if (const Row* r = find(kWaitRouter); r && wait_p2p) {
    fmt::print("  through a router against peer to peer, waiting subscriber (goal 2x): {:.2f}x\n",
               median(r->p50) / median(wait_p2p->p50));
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
