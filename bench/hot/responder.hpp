#pragma once

// A device end of the link protocol for benchmarks, on core/ only: a UDP
// socket on loopback that answers every request with its response code, the
// same session and seq and a status-0 payload, and, once told, streams
// 64-byte values at a set rate to the last peer. DISCOVER, HELLO, TIME_SYNC
// and the NODE_TYPES / NODES pages get the answers the simulated device
// gives (a small hand: kNodeTypes types of kResourcesPerType resources, in
// pages of 4, and kNodes nodes in one page), so a whole connect runs
// against it. While `record` is on, every request datagram is kept.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/testing/loopback_udp.hpp"
#include "core/frame/frame.hpp"
#include "core/frame/messages.hpp"
#include "core/varint.hpp"

namespace kivo::bench {

/// A benchmark's device on loopback UDP: answers the device link's
/// requests from a thread of its own, which it owns and joins when
/// destroyed. Construct and destroy on one thread.
class LinkResponder {
 public:
  LinkResponder() : fd_(socket_.fd()), port_(socket_.port()) {
    thread_ = std::thread([this] { serve(); });
  }
  ~LinkResponder() {
    stop_ = true;
    thread_.join();
  }
  LinkResponder(const LinkResponder&) = delete;
  LinkResponder& operator=(const LinkResponder&) = delete;

  static constexpr std::size_t kNodeTypes = 6;
  static constexpr std::size_t kResourcesPerType = 4;
  static constexpr std::size_t kNodes = 8;

  std::uint16_t port() const { return port_; }
  /// The serving thread, for benchmarks that leave its cost out.
  int thread_id() const { return tid_.load(); }
  pthread_t native_thread() { return thread_.native_handle(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  /// Starts (and empties) or stops keeping the requests received.
  void record(bool on) {
    std::lock_guard lock(mutex_);
    recording_ = on;
    recorded_.clear();
  }
  /// The requests kept since `record(true)`, in arrival order.
  std::vector<std::vector<std::uint8_t>> recorded() const {
    std::lock_guard lock(mutex_);
    return recorded_;
  }

  /// Streams `count` values of `stream_id` at `per_second` to the last
  /// peer heard from; returns once all are sent.
  void stream(std::uint16_t stream_id, std::size_t count, double per_second) {
    std::vector<std::uint8_t> payload(13 + 64);
    std::array<std::uint8_t, core::frame::kFrameBufferSize> out{};
    core::frame::FrameBuilder b;
    b.header.msg_type = core::frame::msg::kStreamData;
    sockaddr_in to{};
    {
      std::lock_guard lock(mutex_);
      to = peer_;
    }
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < count; ++i) {
      // Paced in bursts of what is due.
      const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(static_cast<double>(i) / per_second));
      while (std::chrono::steady_clock::now() < due) {
      }
      std::size_t n = core::varint::encode(stream_id, payload.data());
      n += core::varint::encode(static_cast<std::uint64_t>(i), payload.data() + n);
      std::fill(payload.begin() + static_cast<std::ptrdiff_t>(n),
                payload.begin() + static_cast<std::ptrdiff_t>(n + 64), static_cast<std::uint8_t>(i));
      (void)b.set_payload(std::span(payload).first(n + 64));
      b.header.seq = static_cast<std::uint32_t>(i);
      const auto len = *core::frame::Frame::encode(b, out);
      (void)::sendto(fd_, out.data(), len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
  }

 private:
  using Body = std::vector<std::uint8_t>;

  static void varint(Body& out, std::uint64_t v) {
    std::uint8_t buf[10];
    out.insert(out.end(), buf, buf + core::varint::encode(v, buf));
  }
  static void text(Body& out, const std::string& t) {
    varint(out, t.size());
    out.insert(out.end(), t.begin(), t.end());
  }
  static std::uint64_t wall_us() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count());
  }

  /// The varint and the byte after a request's leading 0x01; either one
  /// missing keeps its default.
  static std::pair<std::uint16_t, std::uint8_t> varint_and_byte(std::span<const std::uint8_t> req,
                                                                std::uint16_t first,
                                                                std::uint8_t second) {
    std::size_t pos = 1;
    if (auto v = core::varint::decode<std::uint16_t>(req, pos)) {
      first = *v;
      if (pos < req.size()) second = req[pos];
    }
    return {first, second};
  }

  /// One page of `entries`, `per_page` to a page, as asked by `req`
  /// (0x01, the counter, the page number).
  static Body page(std::span<const std::uint8_t> req, const std::vector<Body>& entries,
                   std::size_t per_page) {
    Body out;
    const auto [counter, number] = varint_and_byte(req, 0, 0);
    const std::size_t pages = (entries.size() + per_page - 1) / per_page;
    const std::size_t first = std::min<std::size_t>(number * per_page, entries.size());
    const std::size_t last = std::min(first + per_page, entries.size());
    varint(out, counter);
    out.push_back(static_cast<std::uint8_t>(pages));
    out.push_back(number);
    varint(out, last - first);
    for (std::size_t i = first; i < last; ++i) out.insert(out.end(), entries[i].begin(), entries[i].end());
    return out;
  }

  static std::vector<Body> node_type_entries() {
    std::vector<Body> out;
    for (std::size_t t = 0; t < kNodeTypes; ++t) {
      Body e{static_cast<std::uint8_t>(t + 1)};
      varint(e, kResourcesPerType);
      for (std::size_t r = 0; r < kResourcesPerType; ++r) {
        varint(e, 0x10 + r);                                 // resource id
        text(e, "type" + std::to_string(t) + "/res" + std::to_string(r));
        e.push_back(0x03);                                  // get, set
        varint(e, 2);                                       // schema id
        varint(e, 0);                                       // priority
        e.push_back(0);                                     // not internal
      }
      out.push_back(std::move(e));
    }
    return out;
  }

  static std::vector<Body> node_entries() {
    std::vector<Body> out;
    for (std::size_t n = 0; n < kNodes; ++n) {
      Body e;
      varint(e, n + 1);
      e.push_back(static_cast<std::uint8_t>(n % kNodeTypes + 1));
      text(e, "finger" + std::to_string(n) + "/S1");
      out.push_back(std::move(e));
    }
    return out;
  }

  /// What follows the status prefix in the answer to `req`.
  Body body_for(const core::frame::Frame& req) {
    namespace msg = core::frame::msg;
    const auto in = req.payload();
    Body out;
    switch (req.header.msg_type) {
      case msg::kDiscover:
        varint(out, 1);                                     // device type
        out.insert(out.end(), {1, 0, 0});                   // firmware
        varint(out, port_);
        out.insert(out.end(), {'B', 'E', 'N', 'C', 'H', '-', '0', '0', '0', '1', 0, 0, 0, 0, 0, 0});
        out.insert(out.end(), {127, 0, 0, 1});
        break;
      case msg::kHello: {
        // Asks for: 0x01, heartbeat period, timeout count.
        const auto [period, count] = varint_and_byte(in, 1000, 3);
        varint(out, ++sessions_);
        varint(out, period);
        out.push_back(count);
        varint(out, 0);
        break;
      }
      case msg::kTimeSync: {
        std::size_t pos = 1;
        const std::uint64_t t1 = core::varint::decode<std::uint64_t>(in, pos).value_or(0);
        varint(out, t1);
        varint(out, wall_us());
        varint(out, wall_us());
        break;
      }
      case msg::kNodeTypes: return page(in, node_types_, 4);
      case msg::kNodes: return page(in, nodes_, 16);
      case msg::kGet: out.insert(out.end(), {0, 0, 0x2A}); break;
      default: out.push_back(0x2A); break;
    }
    return out;
  }

  void serve() {
    tid_ = static_cast<int>(::gettid());
    std::array<std::uint8_t, 2048> in{};
    std::array<std::uint8_t, core::frame::kFrameBufferSize> out{};
    Body payload;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const auto n = ::recvfrom(fd_, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      const std::span<const std::uint8_t> got(in.data(), static_cast<std::size_t>(n));
      {
        std::lock_guard lock(mutex_);
        peer_ = from;
        if (recording_) recorded_.emplace_back(got.begin(), got.end());
      }
      auto req = core::frame::Frame::decode(got);
      if (!req) continue;
      core::frame::FrameBuilder b(req->header);
      b.header.msg_type = static_cast<std::uint8_t>(req->header.msg_type + 1);
      b.header.flags = 0;
      payload.assign({0x00, 0x00, core::frame::kHelloVersion});
      if (req->header.msg_type == core::frame::msg::kGet) {
        payload.insert(payload.end(), {0x00, 0x00, 0x2A});  // no per-GET allocation
      } else {
        const Body body = body_for(*req);
        payload.insert(payload.end(), body.begin(), body.end());
      }
      (void)b.set_payload(payload);
      const auto m = *core::frame::Frame::encode(b, out);
      (void)::sendto(fd_, out.data(), m, 0, reinterpret_cast<const sockaddr*>(&from), len);
    }
  }

  kivo::testing::LoopbackUdpSocket socket_;  // closed after the thread joined
  int fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  sockaddr_in peer_{};
  bool recording_ = false;
  std::vector<std::vector<std::uint8_t>> recorded_;
  std::uint32_t sessions_ = 0;
  const std::vector<Body> node_types_ = node_type_entries();
  const std::vector<Body> nodes_ = node_entries();
  std::atomic<bool> stop_{false};
  std::atomic<int> tid_{0};
  std::thread thread_;
};

}  // namespace kivo::bench
