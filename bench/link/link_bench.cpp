// Device link costs: frame encode, decode and CRC throughput, and request
// round trips through the message manager and actor over an in-memory
// transport that answers every request at once, and over a serial port
// (a pty whose far end answers at once: the time is the serial receive
// path's, since no real line is involved). Each benchmark reports
// heap allocations per operation (counted by a global operator new).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "base/runtime.hpp"
#include "client/message/manager.hpp"
#include "client/message/open.hpp"
#include "core/frame/frame.hpp"
#include "core/frame/messages.hpp"

#include "bench/alloc_count.hpp"

using kivo::bench::g_allocs;

namespace {

namespace fr = kivo::core::frame;
using kivo::base::Runtime;
namespace client = kivo::client;

void report_allocs(benchmark::State& state, std::int64_t before) {
  state.counters["allocs/op"] = benchmark::Counter(
      static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations()));
}

fr::FrameBuilder builder_with(std::size_t payload) {
  fr::FrameBuilder b;
  b.header.msg_type = fr::msg::kGet;
  b.header.session_id = 0x12345678;
  std::vector<std::uint8_t> bytes(payload, 0x5A);
  (void)b.set_payload(bytes);
  return b;
}

void BM_FrameEncode(benchmark::State& state) {
  auto b = builder_with(static_cast<std::size_t>(state.range(0)));
  std::array<std::uint8_t, fr::kFrameBufferSize> out{};
  const auto before = g_allocs.load();
  for (auto _ : state) {
    ++b.header.seq;
    auto n = fr::Frame::encode(b, out);
    benchmark::DoNotOptimize(n);
  }
  report_allocs(state, before);
  state.SetBytesProcessed(state.iterations() * (state.range(0) + 20));
}
BENCHMARK(BM_FrameEncode)->Arg(3)->Arg(256)->Arg(1480);

void BM_FrameDecode(benchmark::State& state) {
  auto b = builder_with(static_cast<std::size_t>(state.range(0)));
  std::array<std::uint8_t, fr::kFrameBufferSize> wire{};
  const auto n = *fr::Frame::encode(b, wire);
  const std::span<const std::uint8_t> in(wire.data(), n);
  const auto before = g_allocs.load();
  for (auto _ : state) {
    auto f = fr::Frame::decode(in);
    benchmark::DoNotOptimize(f);
  }
  report_allocs(state, before);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_FrameDecode)->Arg(3)->Arg(256)->Arg(1480);

void BM_Crc16(benchmark::State& state) {
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(state.range(0)), 0xA5);
  const auto before = g_allocs.load();
  for (auto _ : state) benchmark::DoNotOptimize(fr::crc16(buf));
  report_allocs(state, before);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc16)->Arg(22)->Arg(1500);

/// Answers each request at once with code + 1 and a fresh CRC. Replies sit
/// in a fixed ring; a timer serves as the wake-up, so the transport itself
/// allocates nothing once warm.
class EchoTransport final : public client::Transport {
 public:
  asio::awaitable<std::expected<void, client::TransportError>> send(
      std::span<const std::uint8_t> frame) override {
    if (count_ < ring_.size() && frame.size() <= fr::kFrameBufferSize) {
      auto& slot = ring_[(head_ + count_) % ring_.size()];
      std::copy(frame.begin(), frame.end(), slot.bytes.begin());
      slot.bytes[2] = static_cast<std::uint8_t>(slot.bytes[2] + 1);
      const auto crc = fr::crc16(std::span(slot.bytes).first(frame.size()));
      slot.bytes[frame.size() - 2] = static_cast<std::uint8_t>(crc);
      slot.bytes[frame.size() - 1] = static_cast<std::uint8_t>(crc >> 8);
      slot.size = frame.size();
      ++count_;
      if (wake_) wake_->cancel();
    }
    co_return std::expected<void, client::TransportError>{};
  }

  asio::awaitable<std::expected<std::size_t, client::TransportError>> receive(
      std::span<std::uint8_t> buffer) override {
    while (count_ == 0) {
      if (!wake_) {
        wake_.emplace(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      }
      asio::error_code ec;
      co_await wake_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) {
        throw asio::system_error(asio::error::operation_aborted);
      }
    }
    auto& slot = ring_[head_];
    std::copy_n(slot.bytes.begin(), slot.size, buffer.begin());
    head_ = (head_ + 1) % ring_.size();
    --count_;
    co_return slot.size;
  }

  const client::LinkInfo& link_info() const override { return info_; }
  asio::awaitable<std::expected<void, client::TransportError>> close() override {
    co_return std::expected<void, client::TransportError>{};
  }

 private:
  struct Slot {
    std::array<std::uint8_t, fr::kFrameBufferSize> bytes{};
    std::size_t size = 0;
  };
  std::array<Slot, 64> ring_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::optional<asio::steady_timer> wake_;
  client::LinkInfo info_;
};

asio::awaitable<void> requester(client::MessageManager m, std::int64_t n, std::int64_t* ok) {
  auto b = builder_with(3);
  for (std::int64_t i = 0; i < n; ++i) {
    auto r = co_await m.request(b);
    if (r) ++*ok;
  }
}

// Round trips on one thread (a caller-driven runtime), `range(0)` tasks
// issuing requests concurrently.
void BM_RequestRoundTrip(benchmark::State& state) {
  const auto tasks = state.range(0);
  auto rt = Runtime::current_thread();
  auto m = client::MessageManager::start(*rt, std::make_unique<EchoTransport>(), {}).value();
  std::int64_t ok = 0;
  // Warm caches and the actor's tables.
  (void)rt->block_on(requester(m, 64, &ok));
  ok = 0;
  const auto before = g_allocs.load();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<kivo::base::TaskHandle> handles;
    for (std::int64_t t = 0; t < tasks - 1; ++t) {
      handles.push_back(rt->spawn(requester(m, 100, &ok)));
    }
    state.ResumeTiming();
    (void)rt->block_on(requester(m, 100, &ok));
    for (auto& h : handles) (void)rt->block_on(h.wait());
  }
  const double requests = static_cast<double>(state.iterations() * tasks * 100);
  state.counters["allocs/request"] =
      benchmark::Counter(static_cast<double>(g_allocs.load() - before) / requests);
  state.counters["requests/s"] = benchmark::Counter(requests, benchmark::Counter::kIsRate);
  state.counters["failed"] = benchmark::Counter(requests - static_cast<double>(ok));
  (void)rt->block_on(m.shutdown());
  (void)m.actor_task().join(std::chrono::seconds(5));
}
BENCHMARK(BM_RequestRoundTrip)->Arg(1)->Arg(16)->Unit(benchmark::kMicrosecond);

/// The device end of a pty: answers every frame with code + 1 and a fresh
/// CRC until stopped.
class PtyEcho {
 public:
  PtyEcho() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0 &&
        ::ptsname_r(master_, name, sizeof name) == 0) {
      path_ = name;
    }
  }
  ~PtyEcho() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (master_ >= 0) ::close(master_);
  }
  const std::string& path() const { return path_; }
  void start() { thread_ = std::thread([this] { run(); }); }

 private:
  bool read_exact(std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      pollfd pfd{master_, POLLIN, 0};
      if (::poll(&pfd, 1, 50) <= 0) {
        if (stop_) return false;
        continue;
      }
      auto r = ::read(master_, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  void run() {
    std::array<std::uint8_t, fr::kFrameBufferSize> f{};
    while (read_exact(f.data(), fr::kHeaderSize)) {
      const std::size_t len = f[16] | (f[17] << 8);
      if (len > fr::kMaxDecodedPayload || !read_exact(f.data() + fr::kHeaderSize, len + 2)) return;
      const std::size_t total = fr::kHeaderSize + len + 2;
      f[2] = static_cast<std::uint8_t>(f[2] + 1);
      const auto crc = fr::crc16(std::span(f).first(total));
      f[total - 2] = static_cast<std::uint8_t>(crc);
      f[total - 1] = static_cast<std::uint8_t>(crc >> 8);
      if (::write(master_, f.data(), total) != static_cast<ssize_t>(total)) return;
    }
  }

  int master_ = -1;
  std::string path_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One request at a time over the serial transport. A receive that waited
// out its 100 ms window on an idle port instead of on readiness shows up
// here as round trips of tens of milliseconds.
void BM_SerialRequestRoundTrip(benchmark::State& state) {
  PtyEcho device;
  auto rt = Runtime::multi_thread("bench-serial", 1);
  auto m = rt->block_on(client::open_usb(*rt, device.path(), {}));
  if (!m || !*m) {
    state.SkipWithError("serial open failed");
    return;
  }
  device.start();
  std::int64_t ok = 0;
  for (auto _ : state) (void)rt->block_on(requester(**m, 1, &ok));
  state.counters["failed"] = benchmark::Counter(static_cast<double>(state.iterations() - ok));
  (void)rt->block_on((*m)->shutdown());
  (void)(*m)->actor_task().join(std::chrono::seconds(5));
}
BENCHMARK(BM_SerialRequestRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
