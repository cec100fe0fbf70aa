#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "zenoh/tests/hex.hpp"
#include "zenoh/transport_msg.hpp"

namespace kz::test {

// A TCP peer driven byte by byte from the test, replaying hand-written bytes.
class RawPeer {
 public:
  explicit RawPeer(std::uint16_t port) : sock_(io_) {
    sock_.connect({asio::ip::make_address("127.0.0.1"), port});
    timeval tv{5, 0};  // a missing answer fails the test instead of hanging it
    ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  void send(const std::vector<std::uint8_t>& batch, bool wide = false) {
    std::vector<std::uint8_t> out;
    std::size_t n = wide ? 4 : 2;
    for (std::size_t i = 0; i < n; ++i)
      out.push_back(static_cast<std::uint8_t>(batch.size() >> (8 * i)));
    out.insert(out.end(), batch.begin(), batch.end());
    asio::write(sock_, asio::buffer(out));
  }

  /// One batch; empty when the peer closed or nothing came in time.
  std::vector<std::uint8_t> recv(bool wide = false) {
    std::size_t n = wide ? 4 : 2;
    std::vector<std::uint8_t> prefix(n);
    asio::error_code ec;
    asio::read(sock_, asio::buffer(prefix), ec);
    if (ec) return {};
    std::size_t len = 0;
    for (std::size_t i = 0; i < n; ++i) len |= static_cast<std::size_t>(prefix[i]) << (8 * i);
    std::vector<std::uint8_t> body(len);
    asio::read(sock_, asio::buffer(body), ec);
    if (ec) return {};
    return body;
  }

  /// InitSyn (zid 01 02 03 04, patch 1, lowlatency if asked), then
  /// OpenSyn with the given lease bytes and the echoed cookie. Returns the InitAck.
  /// `whatami_zid` is the InitSyn byte after the version: 0x31 a peer, 0x30 a router.
  Init handshake(bool lowlatency, const std::string& lease_hex,
                 const std::string& whatami_zid = "31") {
    send(hx(fmt::format("81 09 {} 01 02 03 04 {}27 01", whatami_zid, lowlatency ? "85 " : "")));
    auto ack_bytes = recv();
    auto msgs = decode_batch(base::Bytes(std::move(ack_bytes))).value();
    Init ack = std::get<Init>(msgs.at(0));
    std::vector<std::uint8_t> open = hx(lease_hex + " e8 07");
    open.push_back(static_cast<std::uint8_t>(ack.cookie.size()));
    open.insert(open.end(), ack.cookie.begin(), ack.cookie.end());
    send(open);
    auto open_ack = decode_batch(base::Bytes(recv())).value();
    EXPECT_TRUE(std::get<Open>(open_ack.at(0)).ack);
    return ack;
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket sock_;
};

}  // namespace kz::test
