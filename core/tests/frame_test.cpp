/*
 * Checks the frame codec from both ends: builders are encoded and compared with literal frames,
 * and frames are decoded, damaged or cut short to see which error comes back. A frame is an
 * 18-byte header, the payload and a two-byte CRC stored low byte first, and many of the sizes
 * below follow from that sum. The CRC functions are also tested on their own, the sliced form
 * against the plain one. Two tests use a random seed and report it. The last test fixes the
 * display texts of the error and status types.
 */
#include "core/frame/frame.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/testing/support.hpp"
#include "core/frame/errors.hpp"
#include "core/tests/frame_print.hpp"

namespace kivo::core::frame {

namespace {

using kivo::testing::from_hex;

// Encodes into a buffer of kFrameBufferSize and returns just the bytes written. A function that
// returns a value cannot use ASSERT, so a failed encode is recorded by EXPECT and an empty vector
// comes back, which then fails the caller's own checks.
std::vector<std::uint8_t> encode(FrameBuilder b) {
  std::vector<std::uint8_t> out(kFrameBufferSize);
  auto n = Frame::encode(b, out);
  EXPECT_TRUE(n) << (n ? "" : variant_name(n.error()));
  out.resize(n ? *n : 0);
  return out;
}

// A header and payload with the exact frame they must encode to. header.payload_len stays 0 here,
// because set_payload fills in the length on the builder's copy.
struct Golden {
  const char* name;
  PacketHeader header;
  std::vector<std::uint8_t> payload;
  std::vector<std::uint8_t> wire;
};

std::vector<Golden> goldens() {
  PacketHeader discover;  // msg_type 0, session 0, seq 0, node 0
  PacketHeader get;
  get.msg_type = 0x20;
  get.session_id = 0x12345678;
  get.seq = 7;
  get.node_id = 3;
  // In the second frame 0x12345678 appears as 78 56 34 12, seq 7 as 07 00 00 00 and node 3 as 03
  // 00. Multi-byte header fields go out low byte first, and the payload length sits at offsets 16
  // and 17.
  return {
      {"discover", discover, {0x01, 0x00},
       from_hex("4B 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02 00 01 00 1C D1")},
      {"get", get, {0x01, 0x00, 0x05},
       from_hex("4B 10 20 00 78 56 34 12 07 00 00 00 00 00 03 00 03 00 01 00 05 64 C6")},
  };
}

TEST(Frame, GoldenFramesEncodeDecodeAndRejectAnyChangedByte) {
  for (const auto& g : goldens()) {
    SCOPED_TRACE(g.name);
    FrameBuilder b(g.header);
    ASSERT_TRUE(b.set_payload(g.payload));
    const auto wire = encode(b);
    ASSERT_EQ(wire, g.wire);

    // Trailing bytes after the frame are ignored.
    auto padded = g.wire;
    // The extra bytes start like another frame, so decode has to take its end from payload_len and
    // not from the size of the input.
    padded.insert(padded.end(), {0x4B, 0x10, 0xFF, 0x00, 0x7E});
    auto f = Frame::decode(padded);
    ASSERT_TRUE(f);
    PacketHeader want = g.header;
    want.payload_len = static_cast<std::uint16_t>(g.payload.size());
    EXPECT_EQ(f->header, want);
    EXPECT_EQ(std::vector<std::uint8_t>(f->payload().begin(), f->payload().end()), g.payload);

    for (std::size_t i = 0; i < g.wire.size(); ++i) {
      // XOR with a nonzero value is sure to change the byte: 0x01 flips the lowest bit, 0x80 the
      // highest and 0xFF all of them.
      for (std::uint8_t delta : {0x01, 0x80, 0xFF}) {
        auto bad = g.wire;
        bad[i] ^= delta;
        auto r = Frame::decode(bad);
        ASSERT_FALSE(r) << "byte " << i << " ^ " << int(delta);
        if (i == 0) {
          EXPECT_EQ(r.error(), FrameCodecError::InvalidMagic);
        } else if (i == 1 && (delta & 0xF0) != 0) {
          EXPECT_EQ(r.error(), FrameCodecError::UnsupportedVersion);
        } else if (i != 16 && i != 17) {  // a changed length may move the CRC past the end
          EXPECT_EQ(r.error(), FrameCodecError::ChecksumError) << "byte " << i;
        }
      }
    }
  }
}

TEST(Frame, Crc) {
  const std::string check = "123456789";
  const auto* p = reinterpret_cast<const std::uint8_t*>(check.data());
  // 0x29B1 is the well-known check value of CRC-16/CCITT-FALSE for this string, with a starting
  // register of 0xFFFF.
  EXPECT_EQ(crc16_plain({p, check.size()}), 0x29B1);

  auto wire = goldens()[0].wire;
  EXPECT_EQ(crc16_plain(std::span(wire).first(20)), 0x46BD);  // not the frame CRC
  // crc16 takes the whole frame and counts its last two bytes, the CRC slot, as zeros. Carrying
  // the plain result 0x46BD over two zero bytes gives 0xD11C, which is stored as 1C D1. This lets
  // the CRC be computed before or after the slot is filled.
  EXPECT_EQ(crc16(wire), 0xD11C);
  wire[20] = 0x55;  // the slot's contents do not count
  EXPECT_EQ(crc16(wire), 0xD11C);

  const std::uint8_t one[] = {0x4B};
  // Input too short to hold the two-byte slot gives 0 instead of reading before its start.
  EXPECT_EQ(crc16(one), 0);
  EXPECT_EQ(crc16({}), 0);
}

// The sliced CRC is the byte-at-a-time one for every length (the tail of
// fewer than eight bytes included), start offset and starting register.
TEST(Frame, CrcSlicedMatchesPlain) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> buf(1600);
  for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
  for (std::size_t offset = 0; offset < 8; ++offset) {
    // The lengths lie around multiples of eight, where the sliced loop hands over to the tail. The
    // longest, 1592 from offset 7, ends at 1599 and so stays inside the 1600-byte buffer.
    for (std::size_t len : {0, 1, 2, 7, 8, 9, 15, 16, 17, 22, 64, 255, 1500, 1592}) {
      const auto bytes = std::span(buf).subspan(offset, len);
      for (std::uint16_t init : {0xFFFF, 0x0000, 0x1D0F}) {
        ASSERT_EQ(crc16_sliced(bytes, init), crc16_plain(bytes, init))
            << "offset " << offset << " length " << len << " init " << init;
      }
    }
  }
  const std::vector<std::uint8_t> ones(1024, 0xFF);
  EXPECT_EQ(crc16_sliced(ones), crc16_plain(ones));
}

// The first failing check decides the error: length, magic, version,
// available bytes, payload limit, CRC.
TEST(Frame, DecodeCheckOrder) {
  // Builds a zeroed frame of the given total size and writes only the fields that fit, so len can
  // disagree with the bytes present. The CRC slot stays zero.
  auto frame_with = [](std::uint8_t magic, std::uint8_t version, std::uint16_t len,
                       std::size_t total) {
    std::vector<std::uint8_t> v(total, 0);
    if (total > 0) v[0] = magic;
    if (total > 1) v[1] = version;
    if (total > 17) {
      v[16] = static_cast<std::uint8_t>(len);
      v[17] = static_cast<std::uint8_t>(len >> 8);
    }
    return v;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> in;
    std::optional<FrameCodecError> header_err;  // PacketHeader::decode
    std::optional<FrameCodecError> frame_err;   // Frame::decode
  };
  const auto ok = std::nullopt;
  // Each row breaks more than one rule or sits on a limit, which shows which check comes first. A
  // length of 1481 needs 18 + 1481 + 2 = 1501 bytes: with all of them the payload limit fails,
  // with 1000 the missing bytes are reported first. A length of 4 needs 24 bytes, one more than
  // the 23 given.
  const Case cases[] = {
      {"17 bytes, bad magic", frame_with(0x00, 0x10, 0, 17), FrameCodecError::InsufficientData,
       FrameCodecError::InsufficientData},
      {"bad magic, short body", frame_with(0x4C, 0x10, 100, 18), FrameCodecError::InvalidMagic,
       FrameCodecError::InvalidMagic},
      {"version 0x20", frame_with(0x4B, 0x20, 0, 20), FrameCodecError::UnsupportedVersion,
       FrameCodecError::UnsupportedVersion},
      {"version 0x00", frame_with(0x4B, 0x00, 0, 20), FrameCodecError::UnsupportedVersion,
       FrameCodecError::UnsupportedVersion},
      {"version 0x1F, bad crc", frame_with(0x4B, 0x1F, 0, 20), ok,
       FrameCodecError::ChecksumError},
      {"len 1481 with 1501 bytes", frame_with(0x4B, 0x10, 1481, 1501), ok,
       FrameCodecError::PayloadTooLarge},
      {"len 1481 with 1000 bytes", frame_with(0x4B, 0x10, 1481, 1000), ok,
       FrameCodecError::InsufficientData},
      {"len 4 with 23 bytes", frame_with(0x4B, 0x10, 4, 23), ok,
       FrameCodecError::InsufficientData},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = PacketHeader::decode(c.in);
    // error() may only be read from a failed result, so a success is turned into an empty optional
    // before the comparison.
    EXPECT_EQ(h ? std::nullopt : std::optional(h.error()), c.header_err);
    auto f = Frame::decode(c.in);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), *c.frame_err);
  }

  // A 0x1F version with a good CRC decodes.
  FrameBuilder b;
  b.header.version = 0x1F;
  auto wire = encode(b);
  auto f = Frame::decode(wire);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->header.version, 0x1F);
}

TEST(Frame, PayloadCapacityAndBufferLimits) {
  std::vector<std::uint8_t> big(1501, 0xA5);
  FrameBuilder b;
  ASSERT_TRUE(b.set_payload(std::span(big).first(1500)));
  EXPECT_EQ(b.header.payload_len, 1500);
  // A rejected append leaves the stored payload as it was, still 1500 bytes.
  EXPECT_FALSE(b.append(std::span(big).first(1)));
  EXPECT_EQ(b.payload_size(), 1500u);

  // A rejected set_payload is different: it leaves the builder empty, so the earlier payload is
  // lost.
  auto r = b.set_payload(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), FrameCodecError::PayloadTooLarge);
  EXPECT_EQ(b.payload_size(), 0u);

  // append leaves payload_len for encode to fix.
  ASSERT_TRUE(b.set_payload(std::span(big).first(2)));
  ASSERT_TRUE(b.append(std::span(big).first(3)));
  EXPECT_EQ(b.header.payload_len, 2);
  // The size comes from the five bytes stored and not from the stale length of 2: 18 + 5 + 2 = 25.
  EXPECT_EQ(encode(b).size(), 25u);

  std::vector<std::uint8_t> out(kFrameBufferSize);
  // The builder accepts 1481 bytes, but the frame would take 1501 and the buffer has 1500. 1480 is
  // therefore the largest payload that can be sent, and it fills the buffer exactly.
  ASSERT_TRUE(b.set_payload(std::span(big).first(1481)));
  auto e = Frame::encode(b, out);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), FrameCodecError::BufferTooSmall);
  ASSERT_TRUE(b.set_payload(std::span(big).first(1480)));
  e = Frame::encode(b, out);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, kFrameBufferSize);
  EXPECT_TRUE(Frame::decode(out));

  // One byte less than the header needs.
  std::uint8_t small[17];
  auto h = PacketHeader{}.encode(small);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error(), FrameCodecError::BufferTooSmall);
}

TEST(Frame, RandomRoundTrips) {
  const auto seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  // std::uniform_int_distribution is not defined for character-sized types, so values are drawn as
  // unsigned long and narrowed by the caller. Both ends of the range are included.
  auto u = [&](unsigned long max) {
    return std::uniform_int_distribution<unsigned long>(0, max)(rng);
  };
  std::vector<std::uint8_t> out(kFrameBufferSize);
  for (int i = 0; i < 500; ++i) {
    FrameBuilder b;
    // The high half of the version must stay 1 or decode rejects the frame; the low half may be
    // anything.
    b.header.version = static_cast<std::uint8_t>(0x10 | u(15));
    b.header.msg_type = static_cast<std::uint8_t>(u(255));
    b.header.flags = static_cast<std::uint8_t>(u(255));
    b.header.session_id = static_cast<std::uint32_t>(u(UINT32_MAX));
    b.header.seq = static_cast<std::uint32_t>(u(UINT32_MAX));
    b.header.reserved = {static_cast<std::uint8_t>(u(255)), static_cast<std::uint8_t>(u(255))};
    b.header.node_id = static_cast<std::uint16_t>(u(UINT16_MAX));
    std::vector<std::uint8_t> payload(u(kMaxDecodedPayload));
    for (auto& x : payload) x = static_cast<std::uint8_t>(u(255));
    ASSERT_TRUE(b.set_payload(payload));
    auto n = Frame::encode(b, out);
    ASSERT_TRUE(n) << "seed " << seed;
    // The buffer is reused and keeps bytes of longer frames from earlier rounds, so decode is
    // given only the part just written.
    auto f = Frame::decode(std::span(out).first(*n));
    ASSERT_TRUE(f) << "seed " << seed;
    // Compares every header field, including the reserved bytes and flags, which the codec must
    // carry through unchanged.
    EXPECT_EQ(f->header, b.header) << "seed " << seed;
    ASSERT_TRUE(std::equal(f->payload().begin(), f->payload().end(), payload.begin(),
                           payload.end()))
        << "seed " << seed;
  }
}

TEST(FrameErrors, DisplayTexts) {
  const std::tuple<FrameCodecError, const char*, const char*> codec[] = {
      {FrameCodecError::BufferTooSmall, "BufferTooSmall", "Buffer too small"},
      {FrameCodecError::InsufficientData, "InsufficientData", "Insufficient data"},
      {FrameCodecError::InvalidMagic, "InvalidMagic", "Invalid magic number"},
      {FrameCodecError::UnsupportedVersion, "UnsupportedVersion", "Unsupported protocol version"},
      {FrameCodecError::ChecksumError, "ChecksumError", "Checksum error"},
      {FrameCodecError::PayloadTooLarge, "PayloadTooLarge", "Payload too large"},
      {FrameCodecError::SerializeError, "SerializeError", "Serialization error"},
      {FrameCodecError::DeserializeError, "DeserializeError", "Deserialization error"},
  };
  for (auto& [e, name, text] : codec) {
    EXPECT_EQ(variant_name(e), name);
    EXPECT_EQ(fmt::format("{}", e), text);
  }

  // Versions print as two uppercase hex digits with the device's first, and status codes as four
  // digits. TooManyStreams is code 20, hence 0x0014.
  const std::pair<ProtocolError, const char*> proto[] = {
      {ProtocolError::frame_decode(FrameCodecError::PayloadTooLarge),
       "Frame decode error: Payload too large"},
      {ProtocolError::invalid_magic(), "Invalid magic byte"},
      {ProtocolError::invalid_msg_type(200), "Invalid message type: 200"},
      {ProtocolError::unexpected_response(3, 33), "Unexpected response type: expected 3, got 33"},
      {ProtocolError::crc_failed(), "CRC check failed"},
      {ProtocolError::serialize_error(), "Payload serialize error"},
      {ProtocolError::deserialize_error(), "Payload deserialize error"},
      {ProtocolError::server_error(ProtocolStatus::AccessDenied),
       "Device returned error: Access denied (0x0004)"},
      {ProtocolError::server_error(ProtocolStatus::TooManyStreams),
       "Device returned error: Too many streams (0x0014)"},
      {ProtocolError::incompatible_version(0x10, 0x01),
       "Incompatible protocol version: device=0x10, sdk=0x01"},
      {ProtocolError::incompatible_version(0xAB, 0x01),
       "Incompatible protocol version: device=0xAB, sdk=0x01"},
  };
  for (auto& [e, text] : proto) EXPECT_EQ(fmt::format("{}", e), text);

  // The position in this array is the status code, so a new status has to be added at its own
  // number and the loop limit raised with it.
  const char* status_texts[] = {
      "Success", "Internal error", "Invalid argument", "Resource not found", "Access denied",
      "Timeout", "Unsupported version", "Session expired", "Buffer overflow", "Stream not found",
      "Rate limit exceeded", "Session limit exceeded", "Device busy", "Serialization failed",
      "Deserialization failed", "Checksum error", "Invalid magic number", "Session not found",
      "Invalid session", "Session already exists", "Too many streams",
  };
  for (std::uint16_t code = 0; code <= 20; ++code) {
    auto s = status_from_code(code);
    EXPECT_EQ(static_cast<std::uint16_t>(s), code);
    EXPECT_EQ(fmt::format("{}", s), status_texts[code]);
  }
  // Codes past 20 fall back to internal error, and the original number is lost: 21 is shown as
  // 0x0001.
  for (std::uint16_t code : {21, 255, 0xFFFF}) {
    EXPECT_EQ(fmt::format("{}", ProtocolError::server_error(status_from_code(code))),
              "Device returned error: Internal error (0x0001)")
        << code;
  }
}

}  // namespace
}  // namespace kivo::core::frame
