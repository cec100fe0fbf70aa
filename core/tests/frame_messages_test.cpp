/*
 * Pins the exact payload bytes and header fields that the request builders produce, and the values
 * or errors that the payload parsers give for literal input. The request tests call a builder and
 * compare its payload with hex text turned into bytes by from_hex; one of them also runs the
 * result through Frame::encode to check a complete frame. The payload tests mostly go the other
 * way, from raw bytes to a decoded record or a FrameCodecError. The tests share no state, so their
 * order does not matter.
 */
#include "core/frame/messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/support.hpp"
#include "core/tests/frame_print.hpp"

namespace kivo::core::frame {

namespace {

using kivo::testing::from_hex;

std::vector<std::uint8_t> bytes_of(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

TEST(Request, Discover) {
  auto b = request::build_discover(0, 0);
  ASSERT_TRUE(b);
  std::vector<std::uint8_t> out(kFrameBufferSize);
  auto n = Frame::encode(*b, out);
  ASSERT_TRUE(n);
  // encode returns the number of bytes it wrote, here 18 of header, 2 of payload and 2 of CRC.
  // Cutting the buffer to those 22 makes the comparison cover the whole frame and nothing after
  // it.
  out.resize(*n);
  EXPECT_EQ(out, from_hex("4B 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02 00 01 00 1C D1"));

  // After a leading 01 the port is a varint: seven bits per byte, lowest group first, top bit set
  // while more follow. 50000 splits into 0x50, 0x06 and 0x03, which gives D0 86 03. 127 and 128
  // sit on either side of the step from one byte to two.
  const std::pair<std::uint16_t, const char*> ports[] = {
      {0, "01 00"}, {127, "01 7F"}, {128, "01 80 01"}, {50000, "01 D0 86 03"},
      {65535, "01 FF FF 03"}};
  for (auto [port, payload] : ports) {
    auto d = request::build_discover(1, port);
    ASSERT_TRUE(d);
    EXPECT_EQ(bytes_of(d->payload()), from_hex(payload)) << port;
    EXPECT_EQ(d->header.seq, 1u);
    EXPECT_EQ(d->header.session_id, 0u);
    EXPECT_EQ(d->header.msg_type, msg::kDiscover);
  }
}

TEST(Request, Set) {
  const std::uint8_t data[] = {0xAA, 0xBB};
  auto b = request::build_set(0xCAFE, 9, 0x0102, data);
  ASSERT_TRUE(b);
  // Five bytes come before the data, and the last two are 0x0102 with the low byte first.
  // build_get writes the same number as the varint 82 02, so the two encodings must not be mixed
  // up.
  EXPECT_EQ(bytes_of(b->payload()), from_hex("01 00 00 02 01 AA BB"));
  EXPECT_EQ(b->header.payload_len, 7);
  EXPECT_EQ(b->header.msg_type, 0x22);
  EXPECT_EQ(b->header.session_id, 0xCAFEu);
  EXPECT_EQ(b->header.node_id, 9);
  EXPECT_EQ(b->header.seq, 0u);
  EXPECT_EQ(b->header.version, 0x10);
  EXPECT_EQ(b->header.flags, 0);

  std::vector<std::uint8_t> big(2044, 0x11);
  // A builder holds at most 1500 payload bytes. With the five-byte prefix, 1495 bytes of data are
  // the last size that fits, and 1496 would make 1501.
  const std::pair<std::size_t, bool> sizes[] = {{0, true}, {1495, true}, {1496, false},
                                                {2043, false}, {2044, false}};
  for (auto [len, fits] : sizes) {
    auto r = request::build_set(1, 1, 1, std::span(big).first(len));
    ASSERT_EQ(r.has_value(), fits) << len;
    if (fits) {
      EXPECT_EQ(r->header.payload_len, len + 5) << len;
    } else {
      EXPECT_EQ(fmt::format("{}", r.error()), "Frame decode error: Payload too large");
      EXPECT_EQ(r.error(), ProtocolError::frame_decode(FrameCodecError::PayloadTooLarge));
    }
  }
}

// Each builder against the bytes the client wrote for it by hand before.
TEST(Request, SmallRequests) {
  // One builder call with the header fields and payload it must give. These builders return a
  // FrameBuilder directly, with no error to check, so the table can hold the finished frames.
  struct Case {
    const char* name;
    FrameBuilder frame;
    std::uint8_t msg_type;
    std::uint32_t session;
    std::uint16_t node;
    const char* payload;
  };
  // Varints again: 1000 becomes E8 07 and UINT64_MAX takes ten bytes, while the hello's last
  // argument is one raw byte, so 255 stays FF. Time offsets are zigzag-coded first, which keeps
  // small negative values short: -1 maps to 1, 64 to 128 and INT64_MIN to UINT64_MAX. The stream
  // opens end in a 0x64 byte that no argument supplies.
  const Case cases[] = {
      {"hello", request::build_hello(1000, 3), msg::kHello, 0, 0, "01 E8 07 03"},
      {"hello max", request::build_hello(65535, 255), msg::kHello, 0, 0, "01 FF FF 03 FF"},
      {"heartbeat", request::build_heartbeat(0x1234, 300), msg::kHeartbeat, 0x1234, 0,
       "01 AC 02"},
      {"heartbeat max", request::build_heartbeat(1, UINT64_MAX), msg::kHeartbeat, 1, 0,
       "01 FF FF FF FF FF FF FF FF FF 01"},
      {"session close", request::build_session_close(7), msg::kSessionClose, 7, 0, "01 00"},
      {"time sync", request::build_time_sync(5, 127), msg::kTimeSync, 5, 0, "01 7F"},
      {"time offset -1", request::build_time_offset(5, -1), msg::kTimeOffset, 5, 0, "01 01"},
      {"time offset 64", request::build_time_offset(5, 64), msg::kTimeOffset, 5, 0, "01 80 01"},
      {"time offset min", request::build_time_offset(5, INT64_MIN), msg::kTimeOffset, 5, 0,
       "01 FF FF FF FF FF FF FF FF FF 01"},
      {"node types page", request::build_page_request(msg::kNodeTypes, 9, 0, 0), msg::kNodeTypes,
       9, 0, "01 00 00"},
      {"nodes page", request::build_page_request(msg::kNodes, 9, 300, 2), msg::kNodes, 9, 0,
       "01 AC 02 02"},
      {"get", request::build_get(0xCAFE, 4, 0x0102), msg::kGet, 0xCAFE, 4, "01 00 82 02"},
      {"get max", request::build_get(1, 65535, 65535), msg::kGet, 1, 65535, "01 00 FF FF 03"},
      {"subscribe", request::build_stream_open(msg::kSubscribe, 3, 2, 1, 0x0102), msg::kSubscribe,
       3, 2, "01 01 82 02 64"},
      {"publish open", request::build_stream_open(msg::kPublishOpen, 3, 0, 200, 7),
       msg::kPublishOpen, 3, 0, "01 C8 01 07 64"},
      {"stream cancel", request::build_stream_cancel(3, 2, 65535, 9), msg::kStreamCancel, 3, 2,
       "01 FF FF 03 09"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bytes_of(c.frame.payload()), from_hex(c.payload));
    // append can leave payload_len behind the bytes actually stored, so comparing the payload
    // alone would not catch a stale length.
    EXPECT_EQ(c.frame.header.payload_len, c.frame.payload_size());
    EXPECT_EQ(c.frame.header.msg_type, c.msg_type);
    EXPECT_EQ(c.frame.header.session_id, c.session);
    EXPECT_EQ(c.frame.header.node_id, c.node);
    EXPECT_EQ(c.frame.header.seq, 0u);
    EXPECT_EQ(c.frame.header.flags, 0);
  }
}

TEST(Payload, ResponseStatus) {
  const auto two = from_hex("00 00");
  // A status needs three bytes: the code in two, low byte first, then the version. On shorter
  // input the parse form gives an empty result and the decode form an error.
  EXPECT_FALSE(payload::parse_response_status(two));
  auto r = payload::decode_response_status(two);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), FrameCodecError::DeserializeError);

  auto s = payload::decode_response_status(from_hex("04 00 01 FF"));
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (payload::ResponseStatus{4, 0x01}));
  EXPECT_EQ(status_from_code(s->code), ProtocolStatus::AccessDenied);

  // An unknown code is kept as the number it is; only status_from_code maps it to a status.
  auto big = payload::parse_response_status(from_hex("FF FF 10"));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->code, 0xFFFF);
  EXPECT_EQ(big->version, 0x10);
}

TEST(Payload, DiscoverResponse) {
  auto p = from_hex("00 00 01 05 01 02 03 00");
  const std::string sn = "SN-0001";
  p.insert(p.end(), sn.begin(), sn.end());
  // Seven characters and nine zeros fill the 16-byte serial field. The zeros are padding and do
  // not appear in the decoded string.
  p.insert(p.end(), 9, 0);
  auto tail = from_hex("C0 A8 01 0A EE EE");  // bytes after the record are ignored
  p.insert(p.end(), tail.begin(), tail.end());

  auto d = payload::decode_response_body<DiscoverResponse>(p);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->device_type, 5);
  EXPECT_EQ(d->firmware_text(), "1.2.3");
  EXPECT_EQ(d->port, 0);
  EXPECT_EQ(d->serial_number, "SN-0001");
  EXPECT_EQ(d->ipv4_text(), "192.168.1.10");

  struct Bad {
    const char* name;
    std::vector<std::uint8_t> in;
    FrameCodecError err;
  };
  // Two bytes give BufferTooSmall here, though decode_response_status reports DeserializeError for
  // the same input. The record takes 28 bytes with its address at offset 24, so a cut at 26 leaves
  // half the address. FF FF 04 is the varint for 81919, more than 16 bits can hold.
  const Bad bad[] = {
      {"two bytes", from_hex("00 00"), FrameCodecError::BufferTooSmall},
      {"prefix only", from_hex("00 00 01"), FrameCodecError::DeserializeError},
      {"cut in address", std::vector<std::uint8_t>(p.begin(), p.begin() + 26),
       FrameCodecError::DeserializeError},
      {"overlong device type", from_hex("00 00 01 FF FF 04 01 02 03"),
       FrameCodecError::DeserializeError},
  };
  for (const auto& b : bad) {
    auto r = payload::decode_response_body<DiscoverResponse>(b.in);
    ASSERT_FALSE(r) << b.name;
    EXPECT_EQ(r.error(), b.err) << b.name;
  }
}

TEST(Payload, SerialNumberIsLossyUtf8) {
  // Each invalid part becomes one U+FFFD (EF BF BD). A sequence that starts well and breaks off
  // counts as one part, but in ED A0 80 and C0 AF every byte is a part of its own. The split
  // literals are needed because a hex escape would otherwise swallow the B or A after it.
  const std::pair<std::vector<std::uint8_t>, std::string> cases[] = {
      {from_hex("41 42"), "AB"},
      {from_hex("C3 A9"), "\xC3\xA9"},                       // é
      {from_hex("F0 9F 98 80"), "\xF0\x9F\x98\x80"},         // 4-byte sequence
      {from_hex("41 FF 42"), "A\xEF\xBF\xBD" "B"},           // invalid byte
      {from_hex("E2 82 41"), "\xEF\xBF\xBD" "A"},            // cut sequence is one part
      {from_hex("ED A0 80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {from_hex("C0 AF"), "\xEF\xBF\xBD\xEF\xBF\xBD"},        // overlong
      {from_hex("F0 9F"), "\xEF\xBF\xBD"},                   // truncated at end
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(utf8_lossy(in), want);
}

TEST(Payload, StreamPrefix) {
  std::array<std::uint8_t, payload::kStreamPrefixSize> out{};
  payload::encode_stream_prefix(1, 7, out);
  EXPECT_EQ(bytes_of(out), from_hex("07 00 01 00 00 00 00 00 00 00"));
  // The second argument is written first, in two bytes, then the first argument in eight, both low
  // byte first. The call fills all ten bytes, so nothing remains from the call before.
  payload::encode_stream_prefix(0x0102030405060708, 0xBEEF, out);
  EXPECT_EQ(bytes_of(out), from_hex("EF BE 08 07 06 05 04 03 02 01"));
}

TEST(Messages, RetriedAndResponseSets) {
  std::vector<int> tracked, responses;
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would not
  // end.
  for (int t = 0; t < 256; ++t) {
    if (msg::is_tracked_request(static_cast<std::uint8_t>(t))) tracked.push_back(t);
    if (msg::is_response(static_cast<std::uint8_t>(t))) responses.push_back(t);
  }
  // The response to a tracked request is its type plus one, such as 0x22 and 0x23. Responses 0x01,
  // 0x05, 0x0D and 0x0F have no tracked partner.
  EXPECT_EQ(tracked, (std::vector<int>{0x02, 0x06, 0x08, 0x0A, 0x20, 0x22, 0x30, 0x32, 0x34}));
  EXPECT_EQ(responses, (std::vector<int>{0x01, 0x03, 0x05, 0x07, 0x09, 0x0B, 0x0D, 0x0F, 0x21,
                                         0x23, 0x31, 0x33, 0x35}));
}

}  // namespace
}  // namespace kivo::core::frame
