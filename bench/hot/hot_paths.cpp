// The link and codec hot paths, each figure beside a baseline measured in
// the same run, and their ratio (figure / baseline for rates, baseline /
// figure for times, so 1.0 means as fast as the baseline):
// - CRC-16 of a 1500-byte frame: the frame CRC against the byte-at-a-time
//   reference;
// - postcard encode and decode of a 744-float tactile frame against a
//   copy of its bytes into a new vector (what either must do at least);
// - GET round trip through the message layer over loopback UDP (from a
//   plain thread waiting on the reply, as a blocking GET does; then the
//   same run as a task for the caller, issued inside a task, and a GET by
//   path of a device the device manager connected) against a raw UDP
//   ping-pong with the same responder, with heap allocations per GET;
// - stream values received with none lost, 1 and 4 subscribers, against a
//   raw receive + decode of the same datagrams;
// - a device connect as the device manager makes it (link, DISCOVER, HELLO,
//   clock sync, capability pages) against replaying the requests it sent,
//   each waiting for its answer, on a raw socket, and the threads a connect
//   leaves started;
// - one idle connected device: CPU and thread wake-ups per heartbeat
//   against one thread waking once per heartbeat.
// The responder (bench/hot/responder.hpp) runs in this process on its own
// thread. Figures are noisy on a shared machine: read the ratios.
#include <arpa/inet.h>
#include <dirent.h>
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/async.hpp"
#include "base/channel/broadcast.hpp"
#include "base/runtime.hpp"
#include "client/device/device.hpp"
#include "client/device/options.hpp"
#include "client/manager/device_manager.hpp"
#include "client/message/manager.hpp"
#include "client/message/open.hpp"
#include "client/stream_frame/fragment.hpp"
#include "client/transport/udp.hpp"
#include "core/frame/frame.hpp"
#include "core/frame/messages.hpp"
#include "core/payload/codec.hpp"
#include "core/schema/records.hpp"

#include "bench/alloc_count.hpp"
#include "bench/hot/responder.hpp"

namespace {

namespace fr = kivo::core::frame;
namespace client = kivo::client;
using Clock = std::chrono::steady_clock;
using kivo::base::Runtime;
using kivo::bench::g_allocs;
using kivo::bench::LinkResponder;

/// Best of five runs of `iters` calls: nanoseconds per call.
template <class F>
double ns_per_call(std::size_t iters, F&& f) {
  double best = 1e300;
  for (int run = 0; run < 5; ++run) {
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < iters; ++i) f();
    const std::chrono::duration<double, std::nano> d = Clock::now() - t0;
    best = std::min(best, d.count() / static_cast<double>(iters));
  }
  return best;
}

template <class T>
void keep(const T& v) {
  asm volatile("" : : "g"(&v) : "memory");
}

void row(const char* figure, double value, const char* unit, const char* baseline,
         double base_value, double ratio) {
  std::printf("%-44s %12.1f %-9s | %-34s %12.1f | ratio %.2f\n", figure, value, unit, baseline,
              base_value, ratio);
}

void crc() {
  std::vector<std::uint8_t> buf(1500);
  for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::uint8_t>(i * 31 + 7);
  const double sliced = ns_per_call(20000, [&] { keep(fr::crc16(buf)); });
  const double plain = ns_per_call(20000, [&] { keep(fr::crc16_plain(buf)); });
  const auto mbs = [&](double ns) { return 1500.0 / ns * 1e3; };
  row("CRC-16 over 1500 bytes (goal 1500 MB/s)", mbs(sliced), "MB/s", "byte-at-a-time CRC", mbs(plain),
      mbs(sliced) / mbs(plain));
}

void postcard() {
  namespace payload = kivo::core::payload;
  kivo::core::schema::TactileFrame f;
  f.header = {42, 1'700'000'000'000'000, "left_glove"};
  for (int i = 0; i < 744; ++i) f.data.push_back(static_cast<float>(i % 97) * 0.0137f);
  const auto bytes = payload::postcard_encode(f);
  // Both codecs hand out a new buffer: the baseline copies into a new one too.
  const double copy = ns_per_call(20000, [&] {
    std::vector<std::uint8_t> dst(bytes.size());
    std::memcpy(dst.data(), bytes.data(), bytes.size());
    keep(dst);
  });
  const double enc = ns_per_call(20000, [&] { keep(payload::encode_typed_payload(f, 0)); });
  const double dec =
      ns_per_call(20000, [&] { keep(payload::postcard_decode<kivo::core::schema::TactileFrame>(bytes)); });
  row("postcard encode, 744-float frame (goal 0.5)", enc, "ns", "its bytes copied to a new vector", copy, copy / enc);
  row("postcard decode, 744-float frame (goal 0.5)", dec, "ns", "its bytes copied to a new vector", copy, copy / dec);
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int raw_socket_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int size = client::kUdpReceiveBufferBytes;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  const auto to = loopback(port);
  (void)::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  return fd;
}

fr::FrameBuilder get_request() {
  fr::FrameBuilder b;
  b.header.msg_type = fr::msg::kGet;
  b.header.session_id = 0x1234;
  const std::uint8_t payload[] = {0x01, 0x01, 0x03};
  (void)b.set_payload(payload);
  return b;
}

/// One raw GET exchange on `fd`; false when the answer did not come.
bool raw_get(int fd, std::uint32_t seq) {
  auto b = get_request();
  b.header.seq = seq;
  std::array<std::uint8_t, fr::kFrameBufferSize> out{};
  const auto n = *fr::Frame::encode(b, out);
  if (::send(fd, out.data(), n, 0) < 0) return false;
  const auto got = ::recv(fd, out.data(), out.size(), 0);
  return got > 0 && fr::Frame::decode(std::span(out.data(), static_cast<std::size_t>(got)));
}

client::MessageManager open(Runtime& rt, const LinkResponder& dev) {
  auto m = rt.block_on(client::open_udp(
      rt, "127.0.0.1:" + std::to_string(dev.port()), "127.0.0.1", client::MessageConfig{}));
  if (!m || !*m) {
    std::fprintf(stderr, "cannot open the link\n");
    std::exit(1);
  }
  return std::move(**m);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

/// `n` GETs by `get` after a warm-up: the median microseconds of one GET
/// (the machine is shared: a mean follows whoever else runs) and heap
/// allocations per GET.
template <class Get>
std::pair<double, double> time_gets(std::size_t n, std::size_t& failed, Get&& get) {
  for (int i = 0; i < 200; ++i) (void)get();  // warm up
  std::vector<double> us(n);
  const auto before = g_allocs.load();
  for (std::size_t i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    if (!get()) ++failed;
    us[i] = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  }
  const auto allocs = g_allocs.load() - before;
  return {median(std::move(us)), static_cast<double>(allocs) / static_cast<double>(n)};
}


/// The threads of this process: id to voluntary context switches so far.
std::map<int, long> thread_wakeups() {
  std::map<int, long> out;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream status(std::string("/proc/self/task/") + e->d_name + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        out[std::atoi(e->d_name)] = std::atol(line.c_str() + 24);
      }
    }
  }
  ::closedir(dir);
  return out;
}

double cpu_seconds(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

/// The responder as the device manager sees it after a discovery.
client::DiscoveredDevice udp_target(const LinkResponder& dev) {
  client::DiscoveredDevice target;
  target.address = dev.address();
  target.transport_type = client::TransportType::Udp;
  return target;
}

/// `dev` connected by `devices` as "bench"; exits when it cannot be.
std::shared_ptr<client::DeviceEntry> connect_bench(client::DeviceManager& devices,
                                                   const LinkResponder& dev) {
  auto entry = devices.connect_protocol("bench", "", udp_target(dev));
  if (!entry) {
    std::fprintf(stderr, "connect failed: %s\n", entry.error().message().c_str());
    std::exit(1);
  }
  return *entry;
}

/// A path of `entry`'s catalogue that can be read.
std::string readable_path(const client::DeviceEntry& entry) {
  for (const auto& r : client::DeviceManager::resource_list(entry)) {
    if ((r.access & client::access::kGet) != 0) return r.path;
  }
  std::fprintf(stderr, "no readable resource\n");
  std::exit(1);
}

void get_round_trip(Runtime& rt, const LinkResponder& dev) {
  auto m = open(rt, dev);
  constexpr std::size_t kN = 2000;
  std::size_t failed = 0;
  // A plain thread waiting on the reply itself (what a blocking GET does).
  const auto [us, allocs] = time_gets(kN, failed, [&] { return bool(m.request_blocking(get_request())); });
  // The same request run as a task for the blocking caller (block_on).
  const auto [task_us, task_allocs] = time_gets(kN, failed, [&] {
    auto r = rt.block_on(m.request(get_request()));
    return r && *r;
  });

  // The same requests issued by one task on the runtime.
  std::size_t in_task_failed = 0;
  std::vector<double> in_task(kN);
  (void)rt.block_on([](client::MessageManager mm, std::vector<double>* times,
                       std::size_t* bad) -> asio::awaitable<void> {
    for (auto& one : *times) {
      const auto t0 = Clock::now();
      auto r = co_await mm.request(get_request());
      if (!r) ++*bad;
      one = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    }
  }(m, &in_task, &in_task_failed));
  const double in_task_us = median(std::move(in_task));

  // The same link on the single-thread I/O runtime the device manager's
  // devices share.
  auto io_link = open(Runtime::io(), dev);
  const auto [io_us, io_allocs] =
      time_gets(kN, failed, [&] { return bool(io_link.request_blocking(get_request())); });
  (void)Runtime::background().block_on(io_link.shutdown());
  (void)io_link.actor_task().join(std::chrono::seconds(5));

  const int fd = raw_socket_to(dev.port());
  std::uint32_t seq = 0;
  const auto [raw_us, raw_allocs] = time_gets(kN, failed, [&] { return raw_get(fd, ++seq); });
  (void)raw_allocs;
  ::close(fd);
  row("GET round trip, median (goal 0.5)", us, "us", "raw UDP ping-pong, same responder", raw_us,
      raw_us / us);
  std::printf("%-44s %12.1f %-9s | goal at most 6; %zu failed\n", "  allocations per GET", allocs, "",
              failed + in_task_failed);
  row("  the same run as a task (block_on)", task_us, "us", "raw UDP ping-pong, same responder",
      raw_us, raw_us / task_us);
  std::printf("%-44s %12.1f\n", "    allocations per GET", task_allocs);
  row("  the same, issued inside a runtime task", in_task_us, "us", "raw UDP ping-pong, same responder",
      raw_us, raw_us / in_task_us);
  row("  the link on the shared I/O runtime", io_us, "us", "raw UDP ping-pong, same responder", raw_us,
      raw_us / io_us);
  std::printf("%-44s %12.1f\n", "    allocations per GET", io_allocs);
  (void)rt.block_on(m.shutdown());
  (void)m.actor_task().join(std::chrono::seconds(5));

  // A device connected by the device manager, read by path from a plain
  // thread: what an SDK GET of a device-link resource runs.
  client::DeviceManager devices;
  auto entry = connect_bench(devices, dev);
  const std::string path = readable_path(*entry);
  std::size_t by_path_failed = 0;
  const auto [path_us, path_allocs] = time_gets(kN, by_path_failed, [&] {
    return bool(client::DeviceManager::get_raw(*entry, path));
  });
  (void)devices.disconnect("bench");
  row("GET by path, DeviceManager::get_raw (goal 0.5)", path_us, "us",
      "raw UDP ping-pong, same responder", raw_us, raw_us / path_us);
  std::printf("%-44s %12.1f %-9s | goal at most 2; %zu failed\n", "  allocations per GET", path_allocs,
              "", by_path_failed);

  // A device connected on its own (its own runtime), read by resource id
  // from a plain thread: `ClientDevice::get_raw`, value returned.
  client::ConnectOptions quiet;
  quiet.auto_time_sync_interval.reset();
  quiet.heartbeat_interval_ms = 60000;
  auto device = client::ClientDevice::connect_udp("127.0.0.1:" + std::to_string(dev.port()), quiet);
  if (!device) {
    std::fprintf(stderr, "connect failed: %s\n", device.error().message().c_str());
    std::exit(1);
  }
  std::size_t device_failed = 0;
  const auto [device_us, device_allocs] =
      time_gets(kN, device_failed, [&] { return bool((*device)->get_raw(3, 1)); });
  device->reset();
  row("GET, ClientDevice::get_raw (goal 0.5)", device_us, "us", "raw UDP ping-pong, same responder",
      raw_us, raw_us / device_us);
  std::printf("%-44s %12.1f %-9s | goal at most 2; %zu failed\n", "  allocations per GET",
              device_allocs, "", device_failed);
}

/// Values streamed at `rate` for a fixed span; how many each of
/// `subscribers` received, the least of them.
std::size_t stream_through_sdk(Runtime& rt, LinkResponder& dev, std::size_t subscribers, double rate,
                               std::size_t count) {
  auto m = open(rt, dev);
  (void)rt.block_on(m.request(get_request()));  // the responder learns where to stream
  auto [tx, rx0] = kivo::base::broadcast::channel<kivo::base::Bytes>(4096);
  std::vector<kivo::base::broadcast::Receiver<kivo::base::Bytes>> rxs;
  rxs.push_back(std::move(rx0));
  for (std::size_t i = 1; i < subscribers; ++i) rxs.push_back(tx.subscribe());
  client::CommandSender commands = m.command_sender();
  (void)rt.block_on(commands.send(client::ActorCommand{client::command::RegisterDispatcher{7, tx}}));
  std::vector<std::atomic<std::size_t>> got(subscribers);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < subscribers; ++i) {
    threads.emplace_back([&, i] {
      for (;;) {
        auto v = rxs[i].recv_blocking(std::chrono::milliseconds(300));
        if (!v && v.error().kind() == kivo::base::ChannelErrorKind::Lagged) continue;
        if (!v) break;
        got[i].fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  dev.stream(7, count, rate);
  for (auto& t : threads) t.join();
  std::size_t least = count;
  for (auto& g : got) least = std::min(least, g.load());
  (void)rt.block_on(m.shutdown());
  (void)m.actor_task().join(std::chrono::seconds(5));
  return least;
}

std::size_t stream_raw(LinkResponder& dev, double rate, std::size_t count) {
  const int fd = raw_socket_to(dev.port());
  (void)raw_get(fd, 1);
  std::atomic<std::size_t> got{0};
  std::thread reader([&] {
    timeval tv{0, 300'000};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::array<std::uint8_t, 2048> buf{};
    for (;;) {
      const auto n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      const std::span<const std::uint8_t> frame(buf.data(), static_cast<std::size_t>(n));
      auto h = fr::Frame::check(frame);
      if (!h) continue;
      auto v = client::stream::decode_stream_data(
          frame.subspan(fr::kHeaderSize, h->payload_len));
      if (v) got.fetch_add(1, std::memory_order_relaxed);
    }
  });
  dev.stream(7, count, rate);
  reader.join();
  ::close(fd);
  return got.load();
}

void streams(Runtime& rt, LinkResponder& dev) {
  const double rates[] = {25'000, 50'000, 100'000, 150'000, 200'000, 300'000};
  // One 0.4 s try swings with what else runs on the machine: each rate is
  // tried kTries times for each of the three, interleaved, and holds when
  // most of its tries lost nothing. A figure is the highest rate that holds
  // with every lower one.
  constexpr int kTries = 3;
  double best[3] = {0, 0, 0};  // raw, 1 subscriber, 4 subscribers
  bool failed[3] = {false, false, false};
  for (double rate : rates) {
    const auto count = static_cast<std::size_t>(rate * 0.4);
    int held[3] = {0, 0, 0};
    for (int t = 0; t < kTries; ++t) {
      if (!failed[0]) held[0] += stream_raw(dev, rate, count) == count ? 1 : 0;
      if (!failed[1]) held[1] += stream_through_sdk(rt, dev, 1, rate, count) == count ? 1 : 0;
      if (!failed[2]) held[2] += stream_through_sdk(rt, dev, 4, rate, count) == count ? 1 : 0;
    }
    for (int i = 0; i < 3; ++i) {
      if (failed[i]) continue;
      if (2 * held[i] > kTries) {
        best[i] = rate;
      } else {
        failed[i] = true;
      }
    }
    if (failed[0] && failed[1] && failed[2]) break;
  }
  row("stream values/s, none lost, 1 subscriber", best[1], "values/s", "raw receive + decode",
      best[0], best[1] / best[0]);
  row("stream values/s, none lost, 4 subscribers", best[2], "each", "1 subscriber (goal 0.8)",
      best[1], best[1] > 0 ? best[2] / best[1] : 0);
  std::printf(
      "  (rates tried: 25k to 300k values/s of 64-byte values, 0.4 s each, %d tries each; a rate\n"
      "   holds when most of its tries lose none, the figure is the highest that holds with\n"
      "   every lower one)\n",
      kTries);
}

void connect(LinkResponder& dev) {
  const client::DiscoveredDevice target = udp_target(dev);
  client::DeviceManager devices;
  constexpr int kN = 40;
  std::vector<std::vector<std::uint8_t>> exchanges;
  std::vector<double> times;
  std::size_t most_started = 0;
  for (int i = 0; i < kN + 5; ++i) {
    dev.record(true);
    const std::size_t threads_before = thread_wakeups().size();
    const auto t0 = Clock::now();
    auto entry = devices.connect_protocol("bench", "", target);
    const std::chrono::duration<double, std::micro> d = Clock::now() - t0;
    const std::size_t threads_after = thread_wakeups().size();
    exchanges = dev.recorded();
    dev.record(false);
    if (!entry) {
      std::fprintf(stderr, "connect failed: %s\n", entry.error().message().c_str());
      std::exit(1);
    }
    (void)devices.disconnect("bench");
    if (i >= 5) {  // the first ones warm up
      times.push_back(d.count());
      most_started = std::max(most_started, threads_after > threads_before ? threads_after - threads_before : 0);
    }
  }
  const int fd = raw_socket_to(dev.port());
  timeval tv{1, 0};  // a lost reply counts, it does not hang the run
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::array<std::uint8_t, fr::kFrameBufferSize> in{};
  std::vector<double> replays;
  std::size_t lost = 0;
  for (int i = 0; i < kN + 5; ++i) {
    const auto t0 = Clock::now();
    for (const auto& request : exchanges) {
      if (::send(fd, request.data(), request.size(), 0) < 0 || ::recv(fd, in.data(), in.size(), 0) <= 0) {
        ++lost;
      }
    }
    const std::chrono::duration<double, std::micro> d = Clock::now() - t0;
    if (i >= 5) replays.push_back(d.count());
  }
  ::close(fd);
  const double us = median(times);
  const double replay_us = median(replays);
  row("connect, median (goal 0.2: within 5x)", us, "us", "its requests replayed, raw socket", replay_us,
      replay_us / us);
  std::printf("%-44s %12zu %-9s | goal 0\n", "  threads a connect leaves started", most_started, "");
  std::printf("  (%zu exchanges per connect: DISCOVER, HELLO, TIME_SYNC, TIME_OFFSET, %zu node-type\n"
              "   and 1 node page; %zu replies lost)\n",
              exchanges.size(), (LinkResponder::kNodeTypes + 3) / 4, lost);
}


/// One device connected by the device manager and left alone for
/// `seconds`: the CPU and thread wake-ups of this process's other threads
/// (the responder's and this one's left out), beside one thread that wakes
/// once per heartbeat and does nothing else.
void idle(LinkResponder& dev, double seconds) {
  client::DeviceManager devices;
  auto entry = connect_bench(devices, dev);
  constexpr double kHeartbeat = 1.0;  // the default period, seconds
  std::this_thread::sleep_for(std::chrono::seconds(2));  // settle
  const int own = static_cast<int>(::gettid());
  const auto measure = [&](double span, clockid_t exclude) {
    const auto w0 = thread_wakeups();
    const double c0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_seconds(exclude) -
                      cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(span));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double c1 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_seconds(exclude) -
                      cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    long woke = 0;
    for (const auto& [tid, n] : thread_wakeups()) {
      if (tid == own || tid == dev.thread_id()) continue;
      auto before = w0.find(tid);
      woke += n - (before == w0.end() ? 0 : before->second);
    }
    return std::pair{100.0 * (c1 - c0) / wall, static_cast<double>(woke) / wall * kHeartbeat};
  };
  clockid_t responder_clock{};
  (void)::pthread_getcpuclockid(dev.native_thread(), &responder_clock);
  const auto [cpu, wakes] = measure(seconds, responder_clock);
  (void)devices.disconnect("bench");

  std::atomic<bool> stop{false};
  std::mutex m;
  std::condition_variable cv;
  std::thread ticker([&] {
    std::unique_lock lock(m);
    while (!cv.wait_for(lock, std::chrono::duration<double>(kHeartbeat), [&] { return stop.load(); })) {
    }
  });
  clockid_t ticker_clock{};
  (void)::pthread_getcpuclockid(ticker.native_handle(), &ticker_clock);
  // The baseline's own CPU: the ticker's clock alone.
  const auto w0 = thread_wakeups();
  const double b0 = cpu_seconds(ticker_clock);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(std::min(seconds, 10.0)));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double base_cpu = 100.0 * (cpu_seconds(ticker_clock) - b0) / wall;
  long base_woke = 0;
  for (const auto& [tid, n] : thread_wakeups()) {
    if (tid == own || tid == dev.thread_id()) continue;
    auto before = w0.find(tid);
    base_woke += n - (before == w0.end() ? 0 : before->second);
  }
  {
    std::lock_guard lock(m);
    stop = true;
  }
  cv.notify_all();
  ticker.join();
  std::printf("%-44s %12.3f %-9s | %-34s %12.3f |\n", "idle device, % of a core (goal < 0.05)", cpu, "%",
              "one thread waking per heartbeat", base_cpu);
  std::printf("%-44s %12.1f %-9s | %-34s %12.1f |\n", "  wake-ups per heartbeat (goal at most 2)", wakes,
              "", "the same thread", static_cast<double>(base_woke) / wall * kHeartbeat);
  std::printf("  (over %.0f s; every thread of this process but the responder's and the caller's)\n",
              seconds);
}

}  // namespace

int main(int argc, char** argv) {
  // Sections by name (crc, postcard, get, connect, streams, idle); all without any.
  const auto wanted = [&](std::string_view name) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i) {
      if (name == argv[i]) return true;
    }
    return false;
  };
  std::printf("%-44s %12s %-9s | %-34s %12s |\n", "figure", "value", "unit", "baseline (same run)",
              "value");
  if (wanted("crc")) crc();
  if (wanted("postcard")) postcard();
  auto rt = Runtime::multi_thread("bench-hot", 4);
  LinkResponder dev;
  if (wanted("get")) get_round_trip(*rt, dev);
  if (wanted("connect")) connect(dev);
  if (wanted("streams")) streams(*rt, dev);
  if (wanted("idle")) idle(dev, 20);
  rt->shutdown();
  return 0;
}
