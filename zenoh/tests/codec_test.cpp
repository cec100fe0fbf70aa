/*
 * Pins the zenoh wire format byte for byte. goldens() pairs message values with hand-written
 * bytes, and two tests walk that list: one encodes and decodes each entry, the other feeds the
 * decoder each shorter prefix. The remaining tests use tables of raw bytes for what a round trip
 * cannot show, such as extensions to skip, fields to refuse and messages sharing one batch.
 * Decoders return a Result, so a refusal is checked by its error and a wrong value by comparison.
 */
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "zenoh/codec.hpp"
#include "zenoh/network_msg.hpp"
#include "zenoh/scouting_msg.hpp"
#include "zenoh/tests/hex.hpp"
#include "zenoh/transport_msg.hpp"

namespace kz {
namespace {

using test::hx;
using test::to_hex;

base::Bytes b(std::string_view text) { return base::Bytes::copy_from(text); }
base::Bytes raw(std::vector<std::uint8_t> v) { return base::Bytes(std::move(v)); }
Zid zid(std::vector<std::uint8_t> v) { return Zid::from_bytes(v).value(); }

// A golden entry: the value, how to encode it and how to decode one of it
// (the decoder must consume the whole input).
struct Golden {
  std::string name;
  std::string hex;
  std::function<void(Writer&)> encode;
  // An error means the bytes did not decode; false means they decoded to something else. The
  // prefix test depends on that difference.
  std::function<Result<bool>(Reader&)> decode_equal;
};

// The lambdas capture m by value, so an entry stays valid after the locals of goldens() are gone.
// An empty optional from the decoder counts as a mismatch, not as an error.
template <class M>
Golden transport(std::string name, std::string hex, M m) {
  return {std::move(name), std::move(hex), [m](Writer& w) { encode_transport(w, m); },
          [m](Reader& r) -> Result<bool> {
            auto got = KIVO_TRY(decode_transport(r));
            return got.has_value() && *got == TransportMessage(m);
          }};
}

template <class M>
Golden network(std::string name, std::string hex, M m) {
  return {std::move(name), std::move(hex), [m](Writer& w) { encode_network(w, m); },
          [m](Reader& r) -> Result<bool> {
            auto got = KIVO_TRY(decode_network(r));
            return got.has_value() && *got == NetworkMessage(m);
          }};
}

template <class M>
Golden scouting(std::string name, std::string hex, M m) {
  return {std::move(name), std::move(hex), [m](Writer& w) { encode_scouting(w, m); },
          [m](Reader& r) -> Result<bool> {
            auto got = KIVO_TRY(decode_scouting(r));
            return got == ScoutingMessage(m);
          }};
}

// A zint carries seven bits per byte, lowest first, with 0x80 meaning that more follow: 300 is 2 *
// 128 + 44, hence ac 02. A ninth byte carries eight full bits, so UINT64_MAX takes nine bytes and
// not ten.
Golden zint(std::string name, std::string hex, std::uint64_t v) {
  return {std::move(name), std::move(hex), [v](Writer& w) { w.zint(v); },
          [v](Reader& r) -> Result<bool> { return KIVO_TRY(r.zint()) == v; }};
}

const WireExpr kCapKey{0, "kivo/x/@capability", false};

std::vector<Golden> goldens() {
  Init init_syn;
  init_syn.whatami = WhatAmI::Peer;
  // The byte after the version holds the id length minus one in its high nibble and the role in
  // its low bits: four bytes and Peer give 31, one byte and Client give 02.
  init_syn.zid = zid({0x01, 0x02, 0x03, 0x04});
  init_syn.lowlatency = true;
  init_syn.patch = 1;

  Init init_ack;
  init_ack.ack = true;
  init_ack.whatami = WhatAmI::Router;
  init_ack.zid = zid({0xaa});
  init_ack.cookie = raw({0xde, 0xad, 0xbe, 0xef});
  init_ack.lowlatency = true;
  init_ack.patch = 1;

  Init init_sized;
  init_sized.whatami = WhatAmI::Client;
  init_sized.zid = zid({0x11});
  // Goes out as two little-endian bytes, 00 08, and sets 0x40 in the header.
  init_sized.batch_size = 2048;

  // A lease of whole seconds is sent in seconds with 0x40 set in the header, so 3000 becomes 03.
  // 2500 stays in milliseconds as c4 13, which is 19 * 128 + 68.
  Open open_3000{false, 3000, 1000, raw({0xde, 0xad, 0xbe, 0xef})};
  Open open_2500{false, 2500, 1000, raw({0xde, 0xad, 0xbe, 0xef})};
  Open open_ack{true, 3000, 5, {}};

  // The express bit makes the QoS differ from the default, so the extension 21 15 appears. The
  // messages below with kQosDefault carry no QoS bytes.
  Push express_push{WireExpr{0, "kivo/x/joint", false}, kQosDefault | kQosExpress,
                    Put{b("abc"), std::nullopt}};
  Frame frame{true, 7, {express_push}};

  Request request;
  request.id = 1;
  request.key = kCapKey;
  request.query.parameters = "kind=nodes&index=3";
  // Eight bytes plus one for the empty encoding give the extension length 09.
  request.query.body = raw({1, 2, 3, 4, 5, 6, 7, 8});

  Response reply{1, kCapKey, kQosDefault, ReplyBody{std::nullopt, Put{b("hi"), std::nullopt}}};
  Response err{1, kCapKey, kQosDefault, Err{b("bad")}};

  Declare token{5, kQosDefault, DeclareToken{42, WireExpr{0, "kivo/x/@alive", false}}};
  Declare final_decl{5, kQosDefault, DeclareFinal{}};
  // A key adds 0x30 to the options byte: K|T is 09 in all_interest and 39 here, and K|S|A becomes
  // b3.
  Interest alive_interest{5, InterestMode::CurrentFuture,
                          interest_opt::kKeyExprs | interest_opt::kTokens,
                          WireExpr{0, "kivo/*/@alive", false}, kQosDefault};
  Interest aggregate_interest{5, InterestMode::CurrentFuture,
                              interest_opt::kKeyExprs | interest_opt::kSubscribers |
                                  interest_opt::kAggregate,
                              WireExpr{0, "demo/a", false}, kQosDefault};
  Interest all_interest{6, InterestMode::CurrentFuture,
                        interest_opt::kKeyExprs | interest_opt::kTokens, std::nullopt, kQosDefault};

  return {
      zint("zint 0", "00", 0),
      zint("zint 127", "7f", 127),
      zint("zint 128", "80 01", 128),
      zint("zint 300", "ac 02", 300),
      zint("zint max", "ff ff ff ff ff ff ff ff ff", UINT64_MAX),
      transport("InitSyn lowlatency patch", "81 09 31 01 02 03 04 85 27 01", init_syn),
      transport("InitAck", "a1 09 00 aa 04 de ad be ef 85 27 01", init_ack),
      transport("InitSyn batch 2048", "41 09 02 11 0a 00 08", init_sized),
      transport("OpenSyn 3000 ms", "42 03 e8 07 04 de ad be ef", open_3000),
      transport("OpenSyn 2500 ms", "02 c4 13 e8 07 04 de ad be ef", open_2500),
      transport("OpenAck", "62 03 05", open_ack),
      transport("Close session expired", "23 05", Close{close_reason::kExpired, true}),
      transport("KeepAlive", "04", KeepAlive{}),
      transport("Frame express Push/Put", "25 07 bd 00 0c 'kivo/x/joint' 21 15 01 03 'abc'", frame),
      // The body extension: encoding (empty), then the payload to its end.
      network("Request/Query",
              "3c 01 00 12 'kivo/x/@capability' c3 12 'kind=nodes&index=3' 43 09 00 "
              "01 02 03 04 05 06 07 08",
              request),
      network("Reply", "3b 01 00 12 'kivo/x/@capability' 04 01 02 'hi'", reply),
      network("Err", "3b 01 00 12 'kivo/x/@capability' 05 03 'bad'", err),
      network("ResponseFinal", "1a 01", ResponseFinal{1, kQosDefault}),
      network("D_TOKEN with interest id", "3e 05 26 2a 00 0d 'kivo/x/@alive'", token),
      network("D_FINAL", "3e 05 1a", final_decl),
      network("Interest CurrentFuture K|T on a key", "79 05 39 00 0d 'kivo/*/@alive'",
              alive_interest),
      network("Interest CurrentFuture K|T", "79 06 09", all_interest),
      network("Interest CurrentFuture K|S|A on a key", "79 05 b3 00 06 'demo/a'",
              aggregate_interest),
      scouting("Scout", "01 09 0b 42", Scout{kProtocolVersion, 0x03, zid({0x42})}),
      scouting("Hello", "22 09 10 01 02 01 12 'tcp/127.0.0.1:7447'",
               Hello{kProtocolVersion, WhatAmI::Router, zid({0x01, 0x02}),
                     {"tcp/127.0.0.1:7447"}}),
  };
}

TEST(ZenohCodec, GoldenVectorsEncodeAndDecode) {
  for (const auto& g : goldens()) {
    SCOPED_TRACE(g.name);
    std::vector<std::uint8_t> want = hx(g.hex);
    std::vector<std::uint8_t> got;
    Writer w(got);
    g.encode(w);
    // Compared as hex text so that a failure prints readable bytes.
    EXPECT_EQ(to_hex(got), to_hex(want));

    Reader r = Reader::of(want);
    auto equal = g.decode_equal(r);
    ASSERT_TRUE(equal.has_value()) << equal.error().message();
    EXPECT_TRUE(*equal);
    // Catches a decoder that stops early and leaves bytes behind.
    EXPECT_TRUE(r.empty());
  }
}

// The cuts run from no bytes to all but the last. A golden therefore must not have a prefix that
// is a complete message: a frame of two messages, cut after the first, would still decode and fail
// here.
TEST(ZenohCodec, EveryCutOfAGoldenVectorIsAnError) {
  for (const auto& g : goldens()) {
    std::vector<std::uint8_t> full = hx(g.hex);
    for (std::size_t cut = 0; cut < full.size(); ++cut) {
      SCOPED_TRACE(g.name + " cut at " + std::to_string(cut));
      Reader r = Reader::of(std::span(full.data(), cut));
      auto res = g.decode_equal(r);
      EXPECT_FALSE(res.has_value());
    }
  }
}

// Decoding rules beyond the golden values: one push per row.
TEST(ZenohCodec, ExtensionChainsAndRefusals) {
  struct Case {
    const char* name;
    const char* hex;
    std::optional<ErrorKind> error;  // nothing: decodes
  };
  // In an extension header 0x10 marks it mandatory and 0x60 selects the body, so 2a and 3a differ
  // only in whether an unknown one may be skipped. 6a sets both body bits, which is the reserved
  // form. The scope 80 80 04 is 4 * 16384 = 65536, one above the 16-bit range.
  const Case cases[] = {
      {"unknown optional z64 skipped", "9d 01 2a 05 01 01 'a'", std::nullopt},
      {"unknown optional zbuf skipped", "9d 01 4b 02 ff ff 01 01 'a'", std::nullopt},
      {"node id is a known mandatory one", "9d 01 33 00 01 01 'a'", std::nullopt},
      {"timestamp ext parsed and ignored", "9d 01 42 03 01 01 aa 01 01 'a'", std::nullopt},
      {"put timestamp and encoding ignored", "1d 01 61 05 01 aa 0b 01 'x' 01 'a'", std::nullopt},
      {"unknown mandatory refused", "9d 01 3a 05 01 01 'a'", ErrorKind::UnknownMandatoryExtension},
      {"reserved ext encoding", "9d 01 6a 01 01 'a'", ErrorKind::BadField},
      {"scope beyond z16", "1d 80 80 04 01 01 'a'", ErrorKind::BadInt},
      {"unknown push body", "1d 01 07", ErrorKind::UnknownMessage},
      {"empty suffix with N", "3d 00 00 01 01 'a'", ErrorKind::BadField},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = hx(c.hex);
    Reader r = Reader::of(bytes);
    auto res = decode_network(r);
    if (c.error) {
      ASSERT_FALSE(res.has_value());
      EXPECT_EQ(res.error().kind, *c.error) << res.error().message();
    } else {
      ASSERT_TRUE(res.has_value()) << res.error().message();
      ASSERT_TRUE(res->has_value());
      // The first star opens the Result, the second the optional inside it.
      const auto& push = std::get<Push>(**res);
      EXPECT_EQ(std::get<Put>(push.body).payload, b("a"));
      EXPECT_TRUE(r.empty());
    }
  }
}

// A get's payload as other encoders write it: any encoding, then the
// payload bytes up to the end of the body extension.
TEST(ZenohCodec, QueryBodyTakesTheRestOfItsExtension) {
  struct Case {
    const char* name;
    const char* body_ext;  // the Query's extension chain
    std::optional<std::string> payload;  // nothing: refused
  };
  // The first encoding byte is the id shifted left by one, with the low bit set when a schema
  // follows: id 10 is 14, or 15 with a schema. In the schema row the length 07 covers 15, 03,
  // three schema bytes and the two of 'ab'. An empty payload still counts as a body that is
  // present.
  const Case cases[] = {
      {"empty encoding", "43 03 00 'ab'", "ab"},
      {"encoding id 10", "43 03 14 'ab'", "ab"},
      {"encoding with a schema", "43 07 15 03 'x;y' 'ab'", "ab"},
      {"empty payload", "43 01 00", ""},
      {"body then attachment", "c3 03 00 'ab' 45 01 'z'", "ab"},
      {"no room for the encoding", "43 00", std::nullopt},
      {"schema cut", "43 03 15 03 'x'", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The query header 83 has its extension bit set, so each row must supply at least one
    // extension.
    auto bytes = hx(std::string("3c 07 00 03 'q/x' 83 ") + c.body_ext);
    Reader r = Reader::of(bytes);
    auto res = decode_network(r);
    if (!c.payload) {
      EXPECT_FALSE(res.has_value());
      continue;
    }
    ASSERT_TRUE(res.has_value()) << res.error().message();
    const auto& req = std::get<Request>(**res);
    ASSERT_TRUE(req.query.body.has_value());
    EXPECT_EQ(req.query.body->as_string_view(), *c.payload);
    EXPECT_TRUE(r.empty());
  }
}

TEST(ZenohCodec, TransportBatchRules) {
  struct Case {
    const char* name;
    const char* hex;
    std::optional<ErrorKind> error;
    std::size_t messages;
  };
  // The count covers transport messages, not the network messages inside a frame. A frame has no
  // length: it goes on while network messages follow, so 04 after 1a 01 ends it and is read as a
  // KeepAlive. A frame holding no message is refused as truncated.
  const Case cases[] = {
      {"OAM is skipped", "00 01 04", std::nullopt, 1},
      {"OAM with a z64 body is skipped", "20 01 05 04", std::nullopt, 1},
      {"network OAM inside a frame is skipped", "25 00 1f 01 1a 01", std::nullopt, 1},
      {"frame QoS is a known mandatory extension", "a5 00 31 05 1a 01", std::nullopt, 1},
      {"frame then keepalive", "25 00 1a 01 04", std::nullopt, 2},
      {"JOIN refused", "07 09 00", ErrorKind::UnknownMessage, 0},
      {"unknown transport id", "08", ErrorKind::UnknownMessage, 0},
      {"whatami 0b11", "01 09 03 01", ErrorKind::BadField, 0},
      {"empty frame", "25 00", ErrorKind::Truncated, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = decode_batch(base::Bytes(hx(c.hex)));
    if (c.error) {
      ASSERT_FALSE(res.has_value());
      EXPECT_EQ(res.error().kind, *c.error) << res.error().message();
    } else {
      ASSERT_TRUE(res.has_value()) << res.error().message();
      EXPECT_EQ(res->size(), c.messages);
    }
  }
}

TEST(ZenohCodec, FragmentMarkersAndPayloadRoundTrip) {
  Fragment f{true, true, 9, true, false, base::Bytes(hx("01 02 03"))};
  std::vector<std::uint8_t> out;
  Writer w(out);
  encode_transport(w, f);
  // R|M|Z, sn 9, First marker, then the chunk.
  EXPECT_EQ(to_hex(out), to_hex(hx("e6 09 02 01 02 03")));
  // The chunk has no length field and runs to the end of the batch.
  auto back = decode_batch(base::Bytes::copy_from(out));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::get<Fragment>(back->at(0)), f);
}

TEST(ZenohCodec, ZidLengths) {
  // Ids of 0 and 17 bytes are refused, while a random one has 16.
  EXPECT_FALSE(Zid::from_bytes({}).has_value());
  EXPECT_FALSE(Zid::from_bytes(std::vector<std::uint8_t>(17, 1)).has_value());
  // The text form prints the last byte first.
  EXPECT_EQ(Zid::from_bytes(hx("01 ab")).value().to_string(), "ab01");
  EXPECT_EQ(Zid::random().size(), 16u);
}

}  // namespace
}  // namespace kz
