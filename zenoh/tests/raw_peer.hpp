#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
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

  /// A universal handshake asking for `batch` bytes (InitSyn with S, patch
  /// 1; OpenSyn with a 10 s lease and initial sn 1000 = "e8 07"). Returns
  /// the OpenAck.
  Open handshake_sized(std::uint16_t batch, const std::string& whatami_zid = "31") {
    send(hx(fmt::format("c1 09 {} 01 02 03 04 0a {:02x} {:02x} 27 01", whatami_zid, batch & 0xff,
                        batch >> 8)));
    auto msgs = decode_batch(base::Bytes(recv())).value();
    Init ack = std::get<Init>(msgs.at(0));
    EXPECT_EQ(ack.batch_size, batch);
    std::vector<std::uint8_t> open = hx("42 0a e8 07");
    open.push_back(static_cast<std::uint8_t>(ack.cookie.size()));
    open.insert(open.end(), ack.cookie.begin(), ack.cookie.end());
    send(open);
    return std::get<Open>(decode_batch(base::Bytes(recv())).value().at(0));
  }

  /// Sends network messages in one reliable frame with the next sn (the
  /// first is 1000, as `handshake_sized` announces).
  void send_frame(const std::string& messages_hex) {
    std::vector<std::uint8_t> batch;
    Writer w(batch);
    encode_frame_header(w, true, tx_sn_++);
    auto body = hx(messages_hex);
    batch.insert(batch.end(), body.begin(), body.end());
    send(batch);
  }

  /// Sends one encoded network message as a chain of reliable fragments of
  /// `chunk` bytes, with the next sns.
  void send_fragments(const std::vector<std::uint8_t>& message, std::size_t chunk = 60000) {
    for (std::size_t at = 0; at < message.size(); at += chunk) {
      const std::size_t n = std::min(chunk, message.size() - at);
      std::vector<std::uint8_t> batch;
      Writer w(batch);
      encode_fragment_header(w, true, at + n < message.size(), tx_sn_++, at == 0);
      batch.insert(batch.end(), message.begin() + static_cast<std::ptrdiff_t>(at),
                   message.begin() + static_cast<std::ptrdiff_t>(at + n));
      send(batch);
    }
  }

  /// The network messages of the next batch of a universal transport, with
  /// fragments put back together (empty until a chain completes, for a
  /// keep-alive, or when nothing came in time: see `closed()`). Records the
  /// largest batch seen.
  std::vector<NetworkMessage> recv_messages() {
    std::vector<NetworkMessage> out;
    auto batch = recv();
    if (batch.empty()) {
      closed_ = true;
      return out;
    }
    largest_batch_ = std::max(largest_batch_, batch.size());
    auto msgs = decode_batch(base::Bytes(std::move(batch)));
    EXPECT_TRUE(msgs.has_value());
    if (!msgs) return out;
    for (auto& m : *msgs) {
      if (auto* f = std::get_if<Frame>(&m)) {
        last_sn_ = f->sn;
        for (auto& n : f->messages) out.push_back(std::move(n));
      } else if (auto* frag = std::get_if<Fragment>(&m)) {
        last_sn_ = frag->sn;
        defrag_.insert(defrag_.end(), frag->payload.begin(), frag->payload.end());
        if (frag->more) continue;
        Reader r(base::Bytes(std::move(defrag_)));
        defrag_.clear();
        auto n = decode_network(r);
        EXPECT_TRUE(n.has_value());
        if (n && *n) out.push_back(std::move(**n));
      }
    }
    return out;
  }

  /// The next network message (keep-alives and declarations skipped when
  /// `skip` says so); nothing once the peer closed or went silent.
  template <class Skip>
  std::optional<NetworkMessage> next_message(Skip skip) {
    while (!closed_) {
      if (pending_.empty()) {
        for (auto& m : recv_messages()) pending_.push_back(std::move(m));
        continue;
      }
      NetworkMessage m = std::move(pending_.front());
      pending_.erase(pending_.begin());
      if (!skip(m)) return m;
    }
    return std::nullopt;
  }

  std::size_t largest_batch() const { return largest_batch_; }
  /// The sn of the last frame or fragment received.
  std::uint64_t last_sn() const { return last_sn_; }
  bool closed() const { return closed_; }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket sock_;
  std::uint64_t tx_sn_ = 1000;
  std::vector<std::uint8_t> defrag_;
  std::vector<NetworkMessage> pending_;
  std::size_t largest_batch_ = 0;
  std::uint64_t last_sn_ = 0;
  bool closed_ = false;
};

}  // namespace kz::test
