// Device session round trips on loopback UDP against an in-process
// responder: GET and SET per second, and what the device's request adds
// over the message manager's. Each benchmark reports heap allocations per
// operation in the whole process (actor and responder threads included).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/async.hpp"
#include "base/testing/loopback_udp.hpp"
#include "client/device/device.hpp"
#include "core/frame/device_kind.hpp"
#include "core/frame/frame.hpp"
#include "core/frame/messages.hpp"
#include "core/varint.hpp"

#include "bench/alloc_count.hpp"

using kivo::bench::g_allocs;

namespace {

namespace fr = kivo::core::frame;
namespace vi = kivo::core::varint;
namespace client = kivo::client;
using Bytes = std::vector<std::uint8_t>;

// `before` has to be read right before the timed loop, since the counter covers the whole process:
// 300 allocations over 100 iterations report 3 per operation.
void report_allocs(benchmark::State& state, std::int64_t before) {
  state.counters["allocs/op"] = benchmark::Counter(
      static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations()));
}

/// Answers every request on a loopback socket from its own thread.
class Responder {
 public:
  // The descriptor and port come from socket_, which is declared first and so is already open. The
  // thread starts in the body, once every member it reads is initialised.
  Responder() : fd_(socket_.fd()), port_(socket_.port()) {
    thread_ = std::thread([this] { run(); });
  }
  ~Responder() {
    // run() looks at the flag at least after each 50 ms poll, so the join returns soon. Joining
    // here keeps the thread from touching members that are being destroyed.
    stop_.store(true);
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  static void put_varint(Bytes& out, std::uint64_t v) {
    // Ten bytes hold any 64-bit value at seven bits a byte; encode returns how many it wrote, and
    // only those are appended.
    std::uint8_t buf[10];
    out.insert(out.end(), buf, buf + vi::encode(v, buf));
  }

  // Builds the reply body for a request type. A type without a case of its own gets just the three
  // leading bytes that start every body. The vector allocates on the responder's thread, and that
  // is part of the reported figure.
  Bytes body_for(std::uint8_t type) const {
    Bytes out = {0, 0, 0x01};
    switch (type) {
      case fr::msg::kDiscover:
        put_varint(out, fr::kind_code(fr::DeviceKind::Example));
        out.insert(out.end(), {1, 0, 0});
        put_varint(out, port_);
        out.insert(out.end(), 16, 'S');
        out.insert(out.end(), {127, 0, 0, 1});
        break;
      case fr::msg::kHello:
        put_varint(out, 1);
        put_varint(out, 60000);
        out.push_back(3);
        put_varint(out, 0);
        break;
      case fr::msg::kTimeSync: {
        // One clock reading serves both timestamps, so the reply shows no time spent between them.
        const auto now = client::system_clock()->wall_us();
        put_varint(out, 0);
        put_varint(out, now);
        put_varint(out, now);
        break;
      }
      case fr::msg::kGet:
        out.insert(out.end(), {0, 0, 1, 2, 3, 4, 5, 6, 7, 8});
        break;
      default:
        break;
    }
    return out;
  }

  void run() {
    std::array<std::uint8_t, 1500> in{};
    std::array<std::uint8_t, 1500> out{};
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      // The timeout bounds how long a quiet socket can delay the check of stop_; a timeout and a
      // poll error both just go round again.
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      auto n = ::recvfrom(fd_, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Drops errors and empty datagrams before n is cast to an unsigned size, where -1 would
      // become a huge length.
      if (n <= 0) continue;
      auto req = fr::Frame::decode(std::span(in.data(), static_cast<std::size_t>(n)));
      if (!req) continue;
      fr::FrameBuilder reply;
      // Copying the request's header returns its fields to the sender unchanged, apart from the
      // type and flags set below. A reply's type is the request's plus one, and the cast is needed
      // because the addition is done in int.
      reply.header = req->header;
      reply.header.msg_type = static_cast<std::uint8_t>(req->header.msg_type + 1);
      reply.header.flags = 0;
      (void)reply.set_payload(body_for(req->header.msg_type));
      auto m = fr::Frame::encode(reply, out);
      if (m) {
        (void)::sendto(fd_, out.data(), *m, 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  kivo::testing::LoopbackUdpSocket socket_;  // closed after the thread joined
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Written by the destroying thread and read by the responder's, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The responder is declared before the device, so it is already answering when the constructor
// connects, and it is destroyed only after the device has gone.
struct Session {
  Session() {
    client::ConnectOptions o;
    // Periodic traffic would add allocations to a process-wide count, so time sync has no interval
    // and the heartbeat is set to 60 s.
    o.auto_time_sync_interval.reset();
    o.heartbeat_interval_ms = 60000;
    auto d = client::ClientDevice::connect_udp(responder.address(), std::nullopt, o);
    if (d) device = std::move(*d);
  }
  Responder responder;
  std::unique_ptr<client::ClientDevice> device;
};

// Built on the first call and shared by all benchmarks here. They take the reference before
// reading the counter, so connecting is left out of their figures.
Session& session() {
  static Session s;
  return s;
}

// Both request benchmarks call this inside their timed loops, so the cost of building the frame is
// the same in each and cancels when they are compared.
fr::FrameBuilder get_frame() {
  fr::FrameBuilder b;
  b.header.msg_type = fr::msg::kGet;
  b.header.session_id = 1;
  b.header.node_id = 1;
  const std::array<std::uint8_t, 3> payload = {0x01, 0x00, 0x04};
  (void)b.set_payload(payload);
  return b;
}

void BM_Get(benchmark::State& state) {
  auto& dev = *session().device;
  const auto before = g_allocs.load();
  for (auto _ : state) {
    auto v = dev.get_raw(4, 1);
    if (!v) state.SkipWithError("GET failed");
    benchmark::DoNotOptimize(v);
  }
  report_allocs(state, before);
}
// The calling thread mostly waits for the reply, which its CPU time would not show; real time
// measures the whole round trip.
BENCHMARK(BM_Get)->UseRealTime();

void BM_Set(benchmark::State& state) {
  auto& dev = *session().device;
  // Made before the counter is read, so its allocation is not charged to the SETs.
  const Bytes value(8, 0x5A);
  const auto before = g_allocs.load();
  for (auto _ : state) {
    auto r = dev.set_raw(4, 1, value);
    if (!r) state.SkipWithError("SET failed");
  }
  report_allocs(state, before);
}
BENCHMARK(BM_Set)->UseRealTime();

// The same GET frame through the message manager alone, blocking the same way.
void BM_MessageManagerRequest(benchmark::State& state) {
  auto& dev = *session().device;
  const auto before = g_allocs.load();
  for (auto _ : state) {
    // The call only starts the request; run_blocking waits for its result, so each iteration is a
    // complete round trip as in BM_DeviceRequest.
    auto r = dev.run_blocking(dev.messages().request(get_frame()));
    if (!r) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(r);
  }
  report_allocs(state, before);
}
BENCHMARK(BM_MessageManagerRequest)->UseRealTime();

void BM_DeviceRequest(benchmark::State& state) {
  auto& dev = *session().device;
  const auto before = g_allocs.load();
  for (auto _ : state) {
    // Same frame as in BM_MessageManagerRequest, but with the expected reply type named; the
    // difference between the two results is what the device's request adds.
    auto r = dev.request(get_frame(), fr::msg::kGetResp);
    if (!r) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(r);
  }
  report_allocs(state, before);
}
BENCHMARK(BM_DeviceRequest)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
