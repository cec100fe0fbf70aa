#pragma once

// A device end of the link protocol for benchmarks, on core/ only: a UDP
// socket on loopback that answers every request (GET, SET, SUBSCRIBE, ...)
// with its response code, the same session and seq and a status-0 payload,
// and, once told, streams 64-byte values at a set rate to the last peer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "core/frame/frame.hpp"
#include "core/frame/messages.hpp"
#include "core/varint.hpp"

namespace kivo::bench {

class LinkResponder {
 public:
  LinkResponder() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    (void)::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LinkResponder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  LinkResponder(const LinkResponder&) = delete;
  LinkResponder& operator=(const LinkResponder&) = delete;

  std::uint16_t port() const { return port_; }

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
  void serve() {
    std::array<std::uint8_t, 2048> in{};
    std::array<std::uint8_t, core::frame::kFrameBufferSize> out{};
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const auto n = ::recvfrom(fd_, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      {
        std::lock_guard lock(mutex_);
        peer_ = from;
      }
      auto req = core::frame::Frame::decode(std::span(in.data(), static_cast<std::size_t>(n)));
      if (!req) continue;
      core::frame::FrameBuilder b(req->header);
      b.header.msg_type = static_cast<std::uint8_t>(req->header.msg_type + 1);
      b.header.flags = 0;
      const std::uint8_t status[] = {0x00, 0x00, 0x01, 0x2A};
      (void)b.set_payload(status);
      const auto m = *core::frame::Frame::encode(b, out);
      (void)::sendto(fd_, out.data(), m, 0, reinterpret_cast<const sockaddr*>(&from), len);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  sockaddr_in peer_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kivo::bench
