#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "zenoh/codec.hpp"
#include "zenoh/network_msg.hpp"

/// Transport messages of a unicast link.
namespace kz {

namespace tid {
inline constexpr std::uint8_t kOam = 0x00;
inline constexpr std::uint8_t kInit = 0x01;
inline constexpr std::uint8_t kOpen = 0x02;
inline constexpr std::uint8_t kClose = 0x03;
inline constexpr std::uint8_t kKeepAlive = 0x04;
inline constexpr std::uint8_t kFrame = 0x05;
inline constexpr std::uint8_t kFragment = 0x06;
inline constexpr std::uint8_t kJoin = 0x07;
}  // namespace tid

/// Sequence-number and request-id resolution |x|x|x|x|rid|fsn|; 32 bits each.
inline constexpr std::uint8_t kDefaultResolution = 0x0a;
inline constexpr std::uint16_t kDefaultBatchSize = 65535;
/// Patch level this stack speaks: 1 adds the First/Drop fragment markers.
inline constexpr std::uint64_t kPatchCurrent = 1;

/// Close reasons.
namespace close_reason {
inline constexpr std::uint8_t kGeneric = 0x00;
inline constexpr std::uint8_t kUnsupported = 0x01;
inline constexpr std::uint8_t kInvalid = 0x02;
inline constexpr std::uint8_t kMaxSessions = 0x03;
inline constexpr std::uint8_t kMaxLinks = 0x04;
inline constexpr std::uint8_t kExpired = 0x05;
inline constexpr std::uint8_t kUnresponsive = 0x06;
inline constexpr std::uint8_t kConnectionToSelf = 0x07;
}  // namespace close_reason

/// INIT (A=0: InitSyn, A=1: InitAck).
///
///  7 6 5 4 3 2 1 0
/// +-+-+-+-+-+-+-+-+
/// |Z|S|A|   INIT  |
/// |    version    |
/// |zid_len|x|x|wai|
/// ~      [u8]     ~ -- zid
/// |x|x|x|x|rid|fsn| \  if S==1
/// |      u16      | /  batch size, little-endian
/// ~    <u8;z16>   ~ -- cookie, if A==1
/// ~   [InitExts]  ~ -- QoS 0x1, LowLatency 0x5, Patch 0x7 (z64)
struct Init {
  bool ack = false;
  std::uint8_t version = kProtocolVersion;
  WhatAmI whatami = WhatAmI::Peer;
  Zid zid;
  std::uint8_t resolution = kDefaultResolution;
  std::uint16_t batch_size = kDefaultBatchSize;
  base::Bytes cookie;  // InitAck only
  bool qos = false;
  bool lowlatency = false;
  std::uint64_t patch = 0;
  friend bool operator==(const Init&, const Init&) = default;
};

/// OPEN (A=0: OpenSyn, A=1: OpenAck).
///
/// |Z|T|A|   OPEN  |
/// %     lease     % -- seconds if T==1, else milliseconds
/// %  initial_sn   %
/// ~    <u8;z16>   ~ -- cookie, if A==0
/// ~   [OpenExts]  ~
struct Open {
  bool ack = false;
  std::uint64_t lease_ms = 0;
  std::uint64_t initial_sn = 0;
  base::Bytes cookie;  // OpenSyn only
  friend bool operator==(const Open&, const Open&) = default;
};

/// CLOSE: |Z|X|S|  CLOSE  |, reason. S closes the whole session.
struct Close {
  std::uint8_t reason = close_reason::kGeneric;
  bool session = false;
  friend bool operator==(const Close&, const Close&) = default;
};

/// KEEP_ALIVE: |Z|X|X| KALIVE  |.
struct KeepAlive {
  friend bool operator==(const KeepAlive&, const KeepAlive&) = default;
};

/// FRAME: |Z|X|R|  FRAME  |, sn, exts (QoS 0x1, mandatory), network messages
/// up to the next transport message or the end of the batch.
struct Frame {
  bool reliable = true;
  std::uint64_t sn = 0;
  std::vector<NetworkMessage> messages;
  friend bool operator==(const Frame&, const Frame&) = default;
};

/// FRAGMENT: |Z|M|R| FRAGMENT|, sn, exts (QoS 0x1 mandatory, First 0x2,
/// Drop 0x3), then the rest of the batch.
struct Fragment {
  bool reliable = true;
  bool more = false;
  std::uint64_t sn = 0;
  bool first = false;
  bool drop = false;
  base::Bytes payload;
  friend bool operator==(const Fragment&, const Fragment&) = default;
};

using TransportMessage = std::variant<Init, Open, Close, KeepAlive, Frame, Fragment>;

void encode_transport(Writer& w, const TransportMessage& m);
/// Writes a frame header; network messages are appended after it.
void encode_frame_header(Writer& w, bool reliable, std::uint64_t sn);
/// Writes a fragment header; the chunk is appended after it.
void encode_fragment_header(Writer& w, bool reliable, bool more, std::uint64_t sn, bool first);

/// A FRAME's header; its network messages follow it in the batch.
struct FrameHeader {
  bool reliable = true;
  std::uint32_t sn = 0;
};
/// Reads a FRAME's header (header byte, sn, extensions), leaving the reader
/// at its first network message, so a receiver can take the messages one by
/// one.
[[nodiscard]] Result<FrameHeader> decode_frame_header(Reader& r);

/// Reads one transport message; nothing for an OAM, which is skipped. JOIN is
/// refused.
[[nodiscard]] Result<std::optional<TransportMessage>> decode_transport(Reader& r);
/// Reads every message of a batch.
[[nodiscard]] Result<std::vector<TransportMessage>> decode_batch(base::Bytes batch);

}  // namespace kz
