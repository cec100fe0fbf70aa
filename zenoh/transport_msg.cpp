/*
 * Converts transport messages to and from their wire bytes. Encoding visits the message variant
 * and writes a header byte whose flags announce the optional fields, so each encoder settles those
 * before its first write. Decoding reads that byte, picks a decoder by its id bits and leaves the
 * reader behind the message, which lets decode_batch repeat until the batch is empty. The separate
 * header functions serve callers that append or read the payload themselves. A read that fails
 * ends the decoding with its error.
 */
#include "zenoh/transport_msg.hpp"

#include <limits>

#include <fmt/core.h>

namespace kz {

namespace {

// INIT and OPEN: set on the acknowledging message. The flag bits are reused between messages, so
// 0x20 and 0x40 can be read only once the message id is known.
constexpr std::uint8_t kFlagA = 0x20;
constexpr std::uint8_t kFlagS = 0x40;  // INIT: size parameters
constexpr std::uint8_t kFlagT = 0x40;  // OPEN: lease in seconds
constexpr std::uint8_t kFlagR = 0x20;  // FRAME/FRAGMENT: reliable
constexpr std::uint8_t kFlagM = 0x40;  // FRAGMENT: more follow

// Ids are scoped to the message: QoS is recognised in INIT, FRAME and FRAGMENT, LowLatency and
// Patch only in INIT, First and Drop only in FRAGMENT.
constexpr std::uint8_t kExtQos = 0x1;
constexpr std::uint8_t kExtLowLatency = 0x5;
constexpr std::uint8_t kExtPatch = 0x7;
constexpr std::uint8_t kExtFirst = 0x2;
constexpr std::uint8_t kExtDrop = 0x3;

void encode_init(Writer& w, const Init& m) {
  // Resolution and batch size travel together: if either differs from its default, both are
  // written. Otherwise the decoder's defaults stand in for them.
  bool size = m.resolution != kDefaultResolution || m.batch_size != kDefaultBatchSize;
  bool exts = m.qos || m.lowlatency || m.patch > 0;
  w.u8(static_cast<std::uint8_t>(tid::kInit | (m.ack ? kFlagA : 0) | (size ? kFlagS : 0) |
                                 (exts ? kFlagZ : 0)));
  w.u8(m.version);
  // The high four bits hold the ZenohId length minus one, so the length must be 1 to 16. A 16-byte
  // id with whatami value 1 gives 0xF1.
  w.u8(static_cast<std::uint8_t>(((m.zid.size() - 1) << 4) | static_cast<unsigned>(m.whatami)));
  w.bytes(m.zid.bytes());
  if (size) {
    w.u8(m.resolution);
    w.u8(static_cast<std::uint8_t>(m.batch_size & 0xff));
    w.u8(static_cast<std::uint8_t>(m.batch_size >> 8));
  }
  if (m.ack) w.zbytes(m.cookie.span());
  ExtWriter ew(w);
  // The last argument says whether another extension follows, so it has to cover every later one.
  // Adding an extension at the end means extending the conditions of all those before it.
  if (m.qos) ew.unit(kExtQos, false, m.lowlatency || m.patch > 0);
  if (m.lowlatency) ew.unit(kExtLowLatency, false, m.patch > 0);
  if (m.patch > 0) ew.z64(kExtPatch, false, m.patch, false);
}

Result<Init> decode_init(Reader& r, std::uint8_t h) {
  Init m;
  m.ack = (h & kFlagA) != 0;
  m.version = KIVO_TRY(r.u8());
  std::uint8_t b = KIVO_TRY(r.u8());
  // Two bits can hold four values, but 3 is refused before the cast to WhatAmI.
  if ((b & 0x03) == 0x03) return fail(ErrorKind::BadField, "whatami");
  m.whatami = static_cast<WhatAmI>(b & 0x03);
  // Reverses the encoder's minus one: 0xF1 gives 15 + 1 = 16 bytes, and the length can never be
  // zero.
  base::Bytes zid = KIVO_TRY(r.bytes(static_cast<std::size_t>((b >> 4) + 1)));
  m.zid = KIVO_TRY(Zid::from_bytes(zid.span()));
  if ((h & kFlagS) != 0) {
    m.resolution = KIVO_TRY(r.u8());
    std::uint8_t lo = KIVO_TRY(r.u8());
    std::uint8_t hi = KIVO_TRY(r.u8());
    // Low byte first: 0xDC then 0x05 gives 0x05DC, which is 1500.
    m.batch_size = static_cast<std::uint16_t>(lo | (hi << 8));
  }
  if (m.ack) m.cookie = KIVO_TRY(r.zbytes(16));
  if ((h & kFlagZ) != 0) {
    // The callback returns true for an extension it knows and false for one it does not, leaving
    // the unknown one to read_exts.
    KIVO_TRY(read_exts(r, [&](const Ext& e) -> Result<bool> {
      switch (e.id) {
        case kExtQos:
          m.qos = true;
          return true;
        case kExtLowLatency:
          m.lowlatency = true;
          return true;
        case kExtPatch:
          m.patch = e.value;
          return true;
        default:
          return false;
      }
    }));
  }
  return m;
}

void encode_open(Writer& w, const Open& m) {
  // Whole seconds are sent in the shorter form: 10000 ms becomes 10 with T set, while 2500 ms
  // stays 2500 with T clear. Both decode to the original value.
  bool seconds = m.lease_ms % 1000 == 0;
  w.u8(static_cast<std::uint8_t>(tid::kOpen | (m.ack ? kFlagA : 0) | (seconds ? kFlagT : 0)));
  w.zint(seconds ? m.lease_ms / 1000 : m.lease_ms);
  w.zint(m.initial_sn);
  if (!m.ack) w.zbytes(m.cookie.span());
}

Result<Open> decode_open(Reader& r, std::uint8_t h) {
  Open m;
  m.ack = (h & kFlagA) != 0;
  std::uint64_t lease = KIVO_TRY(r.zint());
  if ((h & kFlagT) != 0) {
    // Tested before multiplying, since an oversized lease from the peer would otherwise wrap to a
    // small one.
    if (lease > std::numeric_limits<std::uint64_t>::max() / 1000) {
      return fail(ErrorKind::BadField, "lease");
    }
    lease *= 1000;
  }
  m.lease_ms = lease;
  m.initial_sn = KIVO_TRY(r.zint());
  if (!m.ack) m.cookie = KIVO_TRY(r.zbytes(16));
  if ((h & kFlagZ) != 0) {
    KIVO_TRY(read_exts(r, [](const Ext&) -> Result<bool> { return false; }));
  }
  return m;
}

// frag is null for a FRAME, so First and Drop count as unknown there; for a FRAGMENT they set its
// markers. QoS is accepted in both and its value dropped.
Result<void> frame_exts(Reader& r, std::uint8_t h, Fragment* frag) {
  if ((h & kFlagZ) == 0) return {};
  return read_exts(r, [&](const Ext& e) -> Result<bool> {
    if (e.id == kExtQos) return true;
    if (frag != nullptr && e.id == kExtFirst) {
      frag->first = true;
      return true;
    }
    if (frag != nullptr && e.id == kExtDrop) {
      frag->drop = true;
      return true;
    }
    return false;
  });
}

// A FRAME's sn and extensions, after its header byte `h`.
Result<FrameHeader> decode_frame_rest(Reader& r, std::uint8_t h) {
  FrameHeader fh;
  fh.reliable = (h & kFlagR) != 0;
  // The 32-bit bound makes the narrowing cast lossless.
  fh.sn = static_cast<std::uint32_t>(KIVO_TRY(r.zint_bounded(32)));
  KIVO_TRY(frame_exts(r, h, nullptr));
  return fh;
}

// One overload per alternative of TransportMessage; a new alternative without one fails to compile
// in std::visit.
struct Encoder {
  Writer& w;
  void operator()(const Init& m) { encode_init(w, m); }
  void operator()(const Open& m) { encode_open(w, m); }
  void operator()(const Close& m) {
    w.u8(static_cast<std::uint8_t>(tid::kClose | (m.session ? 0x20 : 0)));
    w.u8(m.reason);
  }
  void operator()(const KeepAlive&) { w.u8(tid::kKeepAlive); }
  void operator()(const Frame& m) {
    encode_frame_header(w, m.reliable, m.sn);
    for (const auto& n : m.messages) encode_network(w, n);
  }
  void operator()(const Fragment& m) {
    bool exts = m.first || m.drop;
    w.u8(static_cast<std::uint8_t>(tid::kFragment | (m.reliable ? kFlagR : 0) |
                                   (m.more ? kFlagM : 0) | (exts ? kFlagZ : 0)));
    w.zint(m.sn);
    ExtWriter ew(w);
    if (m.first) ew.unit(kExtFirst, false, m.drop);
    if (m.drop) ew.unit(kExtDrop, false, false);
    // Written without a length, so a fragment has to be the last message of its batch.
    w.bytes(m.payload.span());
  }
};

}  // namespace

void encode_transport(Writer& w, const TransportMessage& m) { std::visit(Encoder{w}, m); }

// sn must fit in 32 bits, because the decoder refuses more. No extensions are written, and
// decode_transport rejects the frame unless a message follows.
void encode_frame_header(Writer& w, bool reliable, std::uint64_t sn) {
  w.u8(static_cast<std::uint8_t>(tid::kFrame | (reliable ? kFlagR : 0)));
  w.zint(sn);
}

// The extension flag depends on first alone; a fragment with the Drop marker has to go through
// encode_transport.
void encode_fragment_header(Writer& w, bool reliable, bool more, std::uint64_t sn, bool first) {
  w.u8(static_cast<std::uint8_t>(tid::kFragment | (reliable ? kFlagR : 0) |
                                 (more ? kFlagM : 0) | (first ? kFlagZ : 0)));
  w.zint(sn);
  if (first) ExtWriter(w).unit(kExtFirst, false, false);
}

Result<FrameHeader> decode_frame_header(Reader& r) {
  std::uint8_t h = KIVO_TRY(r.u8());
  // The header byte is already consumed here, so after this error the reader no longer stands at
  // the start of the message.
  if ((h & kIdMask) != tid::kFrame) {
    return fail(ErrorKind::UnknownMessage, fmt::format("0x{:02x} is no frame", h & kIdMask));
  }
  return decode_frame_rest(r, h);
}

// An empty optional means a message was skipped, which is not an error; the reader has moved past
// it.
Result<std::optional<TransportMessage>> decode_transport(Reader& r) {
  std::uint8_t h = KIVO_TRY(r.u8());
  switch (h & kIdMask) {
    case tid::kOam:
      KIVO_TRY(skip_oam(r, h));
      return std::optional<TransportMessage>();
    case tid::kInit:
      return TransportMessage(KIVO_TRY(decode_init(r, h)));
    case tid::kOpen:
      return TransportMessage(KIVO_TRY(decode_open(r, h)));
    case tid::kClose: {
      Close m;
      m.session = (h & 0x20) != 0;
      m.reason = KIVO_TRY(r.u8());
      if ((h & kFlagZ) != 0) KIVO_TRY(read_exts(r, [](const Ext&) -> Result<bool> { return false; }));
      return TransportMessage(m);
    }
    case tid::kKeepAlive:
      if ((h & kFlagZ) != 0) KIVO_TRY(read_exts(r, [](const Ext&) -> Result<bool> { return false; }));
      return TransportMessage(KeepAlive{});
    case tid::kFrame: {
      Frame m;
      FrameHeader fh = KIVO_TRY(decode_frame_rest(r, h));
      m.reliable = fh.reliable;
      m.sn = fh.sn;
      // Only peeks at the next id: a byte that is no network id ends the frame and stays in the
      // reader as the next transport message's header.
      while (!r.empty() && is_network_id(KIVO_TRY(r.peek()))) {
        auto n = KIVO_TRY(decode_network(r));
        if (n) m.messages.push_back(std::move(*n));
      }
      // A frame carries at least one message; an empty one is a cut batch.
      if (m.messages.empty()) return fail(ErrorKind::Truncated, "empty frame");
      return TransportMessage(std::move(m));
    }
    case tid::kFragment: {
      Fragment m;
      m.reliable = (h & kFlagR) != 0;
      m.more = (h & kFlagM) != 0;
      m.sn = KIVO_TRY(r.zint_bounded(32));
      KIVO_TRY(frame_exts(r, h, &m));
      // Takes everything left, which also ends the loop in decode_batch.
      m.payload = r.rest();
      return TransportMessage(std::move(m));
    }
    case tid::kJoin:
      return fail(ErrorKind::UnknownMessage, "JOIN is not supported on unicast");
    default:
      return fail(ErrorKind::UnknownMessage, fmt::format("transport message 0x{:02x}", h & kIdMask));
  }
}

// All or nothing: an error in a later message discards those already decoded. The loop ends
// because each round consumes at least a header byte.
Result<std::vector<TransportMessage>> decode_batch(base::Bytes batch) {
  Reader r(std::move(batch));
  std::vector<TransportMessage> out;
  while (!r.empty()) {
    auto m = KIVO_TRY(decode_transport(r));
    if (m) out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace kz
