/*
 * Converts the network message structs to bytes and back. A message opens with a header byte whose
 * low bits hold the id and whose upper bits tell which optional parts follow, so an encoder must
 * set its flags from the same tests that later write the parts. encode_network picks an Encoder
 * overload by variant type, and the overload writes ids, key, extensions and then the nested body;
 * decode_network reads the same parts in the same order. Fields carry no tags of their own, so
 * changing a step on one side means changing it on the other. The only state is the position of
 * the Reader or Writer.
 */
#include "zenoh/network_msg.hpp"

#include <fmt/core.h>

namespace kz {

namespace {

constexpr std::uint8_t kFlagN = 0x20;  // named: the key has a suffix
constexpr std::uint8_t kFlagM = 0x40;  // mapping: the sender's

// Payload body ids have a number space of their own: 0x01 is a PUT here but an UndeclareKeyExpr
// among declarations. The enclosing message decides which table applies.
constexpr std::uint8_t kPutId = 0x01;
constexpr std::uint8_t kDelId = 0x02;
constexpr std::uint8_t kQueryId = 0x03;
constexpr std::uint8_t kReplyId = 0x04;
constexpr std::uint8_t kErrId = 0x05;

// Network extension ids shared by the messages that carry them.
constexpr std::uint8_t kExtQos = 0x1;
// Accepted and dropped when read; the encoders here write neither this nor the node id.
constexpr std::uint8_t kExtTimestamp = 0x2;
constexpr std::uint8_t kExtNodeId = 0x3;
constexpr std::uint8_t kExtTarget = 0x4;
constexpr std::uint8_t kExtBudget = 0x5;
constexpr std::uint8_t kExtTimeout = 0x6;
constexpr std::uint8_t kExtWireExpr = 0x0f;

// Must agree with encode_wire_expr, because the reader learns only from N whether a suffix follows
// the scope. A key with a suffix and the sender's mapping gives 0x60.
std::uint8_t key_flags(const WireExpr& k) {
  return static_cast<std::uint8_t>((k.suffix.empty() ? 0 : kFlagN) |
                                   (k.sender_mapping ? kFlagM : 0));
}

// --- payload bodies ---------------------------------------------------------

void encode_push_body(Writer& w, const PushBody& body) {
  if (const auto* put = std::get_if<Put>(&body)) {
    // The Z flag and the extension depend on the same test; a flag without an extension would make
    // the reader take the payload length for one.
    w.u8(static_cast<std::uint8_t>(kPutId | (put->attachment ? kFlagZ : 0)));
    if (put->attachment) ExtWriter(w).zbuf(0x3, false, put->attachment->span(), false);
    w.zbytes(put->payload.span());
  } else {
    const auto& del = std::get<Del>(body);
    w.u8(static_cast<std::uint8_t>(kDelId | (del.attachment ? kFlagZ : 0)));
    // The attachment id depends on the body: 0x2 in a DEL, 0x3 in a PUT. A DEL ends here, with no
    // payload field.
    if (del.attachment) ExtWriter(w).zbuf(0x2, false, del.attachment->span(), false);
  }
}

// Timestamp and encoding are read past and not kept, so encoding the result again can give fewer
// bytes than were read.
Result<PushBody> decode_push_body(Reader& r) {
  std::uint8_t h = KIVO_TRY(r.u8());
  switch (h & kIdMask) {
    case kPutId: {
      Put put;
      // Untagged fields must be consumed in wire order, timestamp before encoding, even though
      // their values are dropped.
      if ((h & 0x20) != 0) KIVO_TRY(skip_timestamp(r));
      if ((h & 0x40) != 0) KIVO_TRY(skip_encoding(r));
      if ((h & kFlagZ) != 0) {
        KIVO_TRY(read_exts(r, [&](const Ext& e) -> Result<bool> {
          if (e.id == 0x1) return true;  // source info
          if (e.id == 0x3) {
            put.attachment = e.buf;
            return true;
          }
          // False reports the id to read_exts as unknown to this body; true means it was dealt
          // with.
          return false;
        }));
      }
      put.payload = KIVO_TRY(r.zbytes(32));
      return PushBody(std::move(put));
    }
    case kDelId: {
      Del del;
      // Bit 0x40 means an encoding in a PUT but has no meaning in a DEL, so it is not tested here.
      if ((h & 0x20) != 0) KIVO_TRY(skip_timestamp(r));
      if ((h & kFlagZ) != 0) {
        KIVO_TRY(read_exts(r, [&](const Ext& e) -> Result<bool> {
          if (e.id == 0x1) return true;
          if (e.id == 0x2) {
            del.attachment = e.buf;
            return true;
          }
          return false;
        }));
      }
      return PushBody(std::move(del));
    }
    default:
      return fail(ErrorKind::UnknownMessage, fmt::format("push body 0x{:02x}", h & kIdMask));
  }
}

void encode_query(Writer& w, const QueryBody& q) {
  // Decided up front because the header is written before the extensions that it announces.
  bool exts = q.body || q.attachment;
  // With a consolidation and parameters but no extensions the header is 0x03 | 0x20 | 0x40 = 0x63.
  // Empty parameters are left out, and the reader ends up with an empty string either way.
  w.u8(static_cast<std::uint8_t>(kQueryId | (q.consolidation ? 0x20 : 0) |
                                 (q.parameters.empty() ? 0 : 0x40) | (exts ? kFlagZ : 0)));
  if (q.consolidation) w.zint(*q.consolidation);
  if (!q.parameters.empty()) w.zstring(q.parameters);
  ExtWriter ew(w);
  if (q.body) {
    // Body extension: an empty encoding, then the payload up to the end of
    // the extension (the payload has no length of its own).
    std::vector<std::uint8_t> inner;
    Writer iw(inner);
    // The zero stands for the empty encoding; decode_query skips an encoding before it takes the
    // payload, so this must stay first.
    iw.zint(0);
    iw.bytes(q.body->span());
    // The last argument announces a further extension, so it is true exactly when the attachment
    // follows.
    ew.zbuf(0x3, false, inner, q.attachment.has_value());
  }
  if (q.attachment) ew.zbuf(0x5, false, q.attachment->span(), false);
}

Result<QueryBody> decode_query(Reader& r) {
  std::uint8_t h = KIVO_TRY(r.u8());
  if ((h & kIdMask) != kQueryId) {
    return fail(ErrorKind::UnknownMessage, fmt::format("request body 0x{:02x}", h & kIdMask));
  }
  QueryBody q;
  // The read is bounded to 8 bits, so narrowing to a byte loses nothing.
  if ((h & 0x20) != 0) q.consolidation = static_cast<std::uint8_t>(KIVO_TRY(r.zint_bounded(8)));
  if ((h & 0x40) != 0) q.parameters = KIVO_TRY(r.zstring(16));
  auto on_ext = [&](const Ext& e) -> Result<bool> {
    if (e.id == 0x1) return true;
    if (e.id == 0x3) {
      // A second reader over the extension's own bytes keeps the body from running into what
      // follows. If nothing is left after the encoding, the body is set but empty, which differs
      // from a query without a body.
      Reader inner(e.buf);
      KIVO_TRY(skip_encoding(inner));
      q.body = inner.rest();
      return true;
    }
    if (e.id == 0x5) {
      q.attachment = e.buf;
      return true;
    }
    return false;
  };
  if ((h & kFlagZ) != 0) KIVO_TRY(read_exts(r, on_ext));
  return q;
}

void encode_response_body(Writer& w, const std::variant<ReplyBody, Err>& body) {
  if (const auto* reply = std::get_if<ReplyBody>(&body)) {
    // A reply nests a complete push body with its own header: a PUT reply without consolidation or
    // attachment starts with the bytes 0x04, 0x01.
    w.u8(static_cast<std::uint8_t>(kReplyId | (reply->consolidation ? 0x20 : 0)));
    if (reply->consolidation) w.zint(*reply->consolidation);
    encode_push_body(w, reply->body);
  } else {
    // An error is written without encoding or extensions, so its header is the bare id.
    w.u8(kErrId);
    w.zbytes(std::get<Err>(body).payload.span());
  }
}

Result<std::variant<ReplyBody, Err>> decode_response_body(Reader& r) {
  std::uint8_t h = KIVO_TRY(r.u8());
  // Accepts id 0x1 and drops its value; for other ids it returns false.
  auto ignore_all = [](const Ext& e) -> Result<bool> { return e.id == 0x1; };
  switch (h & kIdMask) {
    case kReplyId: {
      ReplyBody reply;
      if ((h & 0x20) != 0) {
        reply.consolidation = static_cast<std::uint8_t>(KIVO_TRY(r.zint_bounded(8)));
      }
      if ((h & kFlagZ) != 0) KIVO_TRY(read_exts(r, ignore_all));
      // The nested body brings its own header, flags and extensions, so the reply's extensions
      // must be consumed before it.
      reply.body = KIVO_TRY(decode_push_body(r));
      return std::variant<ReplyBody, Err>(std::move(reply));
    }
    case kErrId: {
      Err err;
      if ((h & 0x40) != 0) KIVO_TRY(skip_encoding(r));
      if ((h & kFlagZ) != 0) KIVO_TRY(read_exts(r, ignore_all));
      err.payload = KIVO_TRY(r.zbytes(32));
      return std::variant<ReplyBody, Err>(std::move(err));
    }
    default:
      return fail(ErrorKind::UnknownMessage, fmt::format("response body 0x{:02x}", h & kIdMask));
  }
}

// --- declarations -----------------------------------------------------------

void encode_wire_expr_ext(ExtWriter& ew, const WireExpr& k) {
  // |X|X|X|X|X|X|M|N|, key_scope:z16, key_suffix if N.
  std::vector<std::uint8_t> inner;
  // Built in a separate buffer because the extension is written as one finished block of bytes.
  Writer iw(inner);
  // The flags sit in bits 0 and 1 here, not at the header positions 0x20 and 0x40, so key_flags
  // can't be reused. Suffix and sender mapping together give 0x03.
  iw.u8(static_cast<std::uint8_t>((k.suffix.empty() ? 0 : 0x01) | (k.sender_mapping ? 0x02 : 0)));
  encode_wire_expr(iw, k);
  ew.zbuf(kExtWireExpr, true, inner, false);
}

// Reads from the extension's own bytes, so a key that is cut short fails here and cannot take
// bytes from the enclosing message.
Result<WireExpr> decode_wire_expr_ext(const base::Bytes& buf) {
  Reader r(buf);
  std::uint8_t flags = KIVO_TRY(r.u8());
  return decode_wire_expr(r, (flags & 0x01) != 0, (flags & 0x02) != 0);
}

// Serves the subscriber, queryable and token forms, which share an id and an optional key. The key
// travels as an extension, so the header needs only the Z flag and no N or M.
template <class T>
void encode_undeclare(Writer& w, std::uint8_t id, const T& d) {
  w.u8(static_cast<std::uint8_t>(id | (d.key ? kFlagZ : 0)));
  w.zint(d.id);
  if (d.key) {
    ExtWriter ew(w);
    encode_wire_expr_ext(ew, *d.key);
  }
}

// The caller has already consumed the header byte and passes it in for its Z flag. Without the
// extension the key stays unset, so users of the result must handle a missing key.
template <class T>
Result<T> decode_undeclare(Reader& r, std::uint8_t h) {
  T d;
  d.id = KIVO_TRY(r.z32());
  auto on_ext = [&](const Ext& e) -> Result<bool> {
    if (e.id != kExtWireExpr) return false;
    d.key = KIVO_TRY(decode_wire_expr_ext(e.buf));
    return true;
  };
  if ((h & kFlagZ) != 0) KIVO_TRY(read_exts(r, on_ext));
  return d;
}

void encode_declare_body(Writer& w, const DeclareBody& body) {
  std::visit(
      [&](const auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, DeclareKeyExpr>) {
          // Only N is set here, since this declaration has no mapping bit; the decoder accordingly
          // passes false for the mapping.
          w.u8(static_cast<std::uint8_t>(0x00 | (d.key.suffix.empty() ? 0 : kFlagN)));
          w.zint(d.id);
          encode_wire_expr(w, d.key);
        } else if constexpr (std::is_same_v<T, UndeclareKeyExpr>) {
          w.u8(0x01);
          w.zint(d.id);
        } else if constexpr (std::is_same_v<T, DeclareSubscriber>) {
          w.u8(static_cast<std::uint8_t>(0x02 | key_flags(d.key)));
          w.zint(d.id);
          encode_wire_expr(w, d.key);
        } else if constexpr (std::is_same_v<T, UndeclareSubscriber>) {
          encode_undeclare(w, 0x03, d);
        } else if constexpr (std::is_same_v<T, DeclareQueryable>) {
          // The extension is left out when both values equal the struct's defaults, which is what
          // the decoder then leaves in place.
          bool info = d.complete || d.distance != 0;
          w.u8(static_cast<std::uint8_t>(0x04 | key_flags(d.key) | (info ? kFlagZ : 0)));
          w.zint(d.id);
          encode_wire_expr(w, d.key);
          if (info) {
            // Bit 0 holds complete and the distance starts at bit 8: complete with distance 2
            // gives 1 | 0x200 = 0x201.
            std::uint64_t v = (d.complete ? 1u : 0u) | (static_cast<std::uint64_t>(d.distance) << 8);
            ExtWriter(w).z64(0x1, false, v, false);
          }
        } else if constexpr (std::is_same_v<T, UndeclareQueryable>) {
          encode_undeclare(w, 0x05, d);
        } else if constexpr (std::is_same_v<T, DeclareToken>) {
          w.u8(static_cast<std::uint8_t>(0x06 | key_flags(d.key)));
          w.zint(d.id);
          encode_wire_expr(w, d.key);
        } else if constexpr (std::is_same_v<T, UndeclareToken>) {
          encode_undeclare(w, 0x07, d);
        } else {
          // A type newly added to DeclareBody without a branch above stops the build here instead
          // of being sent as a final.
          static_assert(std::is_same_v<T, DeclareFinal>);
          w.u8(0x1a);
        }
      },
      body);
}

Result<DeclareBody> decode_declare_body(Reader& r) {
  std::uint8_t h = KIVO_TRY(r.u8());
  // Both bits are taken before the id is known and have meaning only in the cases that use them.
  bool named = (h & kFlagN) != 0;
  bool mapping = (h & kFlagM) != 0;
  // Runs read_exts only when Z is set; calling it without the flag would parse the next message's
  // bytes as extensions.
  auto skip = [&](auto&& known) -> Result<void> {
    if ((h & kFlagZ) == 0) return {};
    return read_exts(r, known);
  };
  auto none = [](const Ext&) -> Result<bool> { return false; };
  switch (h & kIdMask) {
    case 0x00: {
      DeclareKeyExpr d;
      // Key expression ids are 16 bits wide, the other declaration ids 32.
      d.id = KIVO_TRY(r.z16());
      d.key = KIVO_TRY(decode_wire_expr(r, named, false));
      KIVO_TRY(skip(none));
      return DeclareBody(std::move(d));
    }
    case 0x01: {
      UndeclareKeyExpr d;
      d.id = KIVO_TRY(r.z16());
      KIVO_TRY(skip(none));
      return DeclareBody(d);
    }
    case 0x02: {
      DeclareSubscriber d;
      d.id = KIVO_TRY(r.z32());
      d.key = KIVO_TRY(decode_wire_expr(r, named, mapping));
      KIVO_TRY(skip([](const Ext& e) -> Result<bool> { return e.id == 0x1; }));
      return DeclareBody(std::move(d));
    }
    case 0x03:
      return DeclareBody(KIVO_TRY(decode_undeclare<UndeclareSubscriber>(r, h)));
    case 0x04: {
      DeclareQueryable d;
      d.id = KIVO_TRY(r.z32());
      d.key = KIVO_TRY(decode_wire_expr(r, named, mapping));
      KIVO_TRY(skip([&](const Ext& e) -> Result<bool> {
        if (e.id != 0x1) return false;
        d.complete = (e.value & 1u) != 0;
        // Undoes the packing of the encoder: 0x201 gives complete and (0x201 >> 8) & 0xffff = 2.
        // Bits above 23 are ignored.
        d.distance = static_cast<std::uint16_t>((e.value >> 8) & 0xffffu);
        return true;
      }));
      return DeclareBody(std::move(d));
    }
    case 0x05:
      return DeclareBody(KIVO_TRY(decode_undeclare<UndeclareQueryable>(r, h)));
    case 0x06: {
      DeclareToken d;
      d.id = KIVO_TRY(r.z32());
      d.key = KIVO_TRY(decode_wire_expr(r, named, mapping));
      KIVO_TRY(skip(none));
      return DeclareBody(std::move(d));
    }
    case 0x07:
      return DeclareBody(KIVO_TRY(decode_undeclare<UndeclareToken>(r, h)));
    // The same number is ResponseFinal among the network ids; it is told apart only by being read
    // inside a Declare.
    case 0x1a:
      KIVO_TRY(skip(none));
      return DeclareBody(DeclareFinal{});
    default:
      return fail(ErrorKind::UnknownMessage, fmt::format("declaration 0x{:02x}", h & kIdMask));
  }
}

// --- network messages -------------------------------------------------------

// Reads QoS, Timestamp and NodeId; `more` handles the message's own ids.
template <class F>
Result<void> read_network_exts(Reader& r, std::uint8_t& qos, F&& more) {
  // The caller must have checked Z first. Without a QoS extension `qos` is not touched and keeps
  // the caller's default.
  return read_exts(r, [&](const Ext& e) -> Result<bool> {
    switch (e.id) {
      case kExtQos:
        qos = static_cast<std::uint8_t>(e.value & 0xff);
        return true;
      case kExtTimestamp:
        return true;
      default:
        // The node id arrives here too, so a message that accepts it must do so in `more`.
        return more(e);
    }
  });
}

bool node_id_ext(const Ext& e) { return e.id == kExtNodeId; }

// Has one overload for each alternative of NetworkMessage; std::visit does not compile if one
// lacks a match. It refers to the Writer and does not own it.
struct Encoder {
  Writer& w;

  // Writes nothing for the default value, so callers use the same comparison when they set Z.
  // `more` tells whether another extension follows.
  void qos_ext(std::uint8_t qos, bool more) {
    if (qos != kQosDefault) ExtWriter(w).z64(kExtQos, false, qos, more);
  }

  void operator()(const Push& m) {
    bool exts = m.qos != kQosDefault;
    w.u8(static_cast<std::uint8_t>(nid::kPush | key_flags(m.key) | (exts ? kFlagZ : 0)));
    encode_wire_expr(w, m.key);
    qos_ext(m.qos, false);
    encode_push_body(w, m.body);
  }

  void operator()(const Request& m) {
    bool target = m.target != QueryTarget::BestMatching;
    // Must be true exactly when at least one of the four writes below happens.
    bool exts = m.qos != kQosDefault || target || m.budget || m.timeout_ms;
    w.u8(static_cast<std::uint8_t>(nid::kRequest | key_flags(m.key) | (exts ? kFlagZ : 0)));
    w.zint(m.id);
    encode_wire_expr(w, m.key);
    ExtWriter ew(w);
    // Each extension's last argument looks ahead to those still to come. With default QoS, a
    // target of All and a timeout only, QoS is skipped, the target is written with more = true and
    // the timeout with more = false.
    qos_ext(m.qos, target || m.budget || m.timeout_ms);
    // The default target is not sent; the reader's Request starts out with BestMatching. The true
    // marks the extension as mandatory.
    if (target) ew.z64(kExtTarget, true, static_cast<std::uint8_t>(m.target), m.budget || m.timeout_ms);
    if (m.budget) ew.z64(kExtBudget, false, *m.budget, m.timeout_ms.has_value());
    if (m.timeout_ms) ew.z64(kExtTimeout, false, *m.timeout_ms, false);
    encode_query(w, m.query);
  }

  void operator()(const Response& m) {
    bool exts = m.qos != kQosDefault;
    w.u8(static_cast<std::uint8_t>(nid::kResponse | key_flags(m.key) | (exts ? kFlagZ : 0)));
    w.zint(m.request_id);
    encode_wire_expr(w, m.key);
    qos_ext(m.qos, false);
    encode_response_body(w, m.body);
  }

  void operator()(const ResponseFinal& m) {
    w.u8(static_cast<std::uint8_t>(nid::kResponseFinal | (m.qos != kQosDefault ? kFlagZ : 0)));
    w.zint(m.request_id);
    qos_ext(m.qos, false);
  }

  void operator()(const Interest& m) {
    // The mode takes bits 5 and 6, where other messages keep N and M: CurrentFuture gives 0x19 |
    // 0x60 = 0x79. The key's flags move to the options byte.
    w.u8(static_cast<std::uint8_t>(nid::kInterest | (static_cast<unsigned>(m.mode) << 5) |
                                   (m.qos != kQosDefault ? kFlagZ : 0)));
    w.zint(m.id);
    // A Final carries just its id; options and key are ignored even if set.
    if (m.mode != InterestMode::Final) {
      // R, N and M are cleared and set again from the key, so a caller's stray bits can't
      // contradict what is written. Options 0x03 with a suffixed key and no sender mapping become
      // 0x33.
      std::uint8_t opts = static_cast<std::uint8_t>(
          m.options & ~(interest_opt::kRestricted | interest_opt::kNamed | interest_opt::kMapping));
      if (m.key) {
        opts = static_cast<std::uint8_t>(
            opts | interest_opt::kRestricted | (m.key->suffix.empty() ? 0 : interest_opt::kNamed) |
            (m.key->sender_mapping ? interest_opt::kMapping : 0));
      }
      w.u8(opts);
      if (m.key) encode_wire_expr(w, *m.key);
    }
    qos_ext(m.qos, false);
  }

  void operator()(const Declare& m) {
    // Bit 0x20 means that an interest id follows, not that a key has a suffix.
    w.u8(static_cast<std::uint8_t>(nid::kDeclare | (m.interest_id ? 0x20 : 0) |
                                   (m.qos != kQosDefault ? kFlagZ : 0)));
    if (m.interest_id) w.zint(*m.interest_id);
    // These are the extensions of the Declare itself; the declaration after them has its own
    // header and its own Z.
    qos_ext(m.qos, false);
    encode_declare_body(w, m.body);
  }
};

}  // namespace

// Relies on each message type having a member named `qos`; a new alternative without one will not
// compile.
std::uint8_t network_qos(const NetworkMessage& m) {
  return std::visit([](const auto& v) { return v.qos; }, m);
}

void set_network_qos(NetworkMessage& m, std::uint8_t qos) {
  std::visit([qos](auto& v) { v.qos = qos; }, m);
}

void encode_network(Writer& w, const NetworkMessage& m) { std::visit(Encoder{w}, m); }

// Exact because it runs the real encoder, at the cost of a temporary buffer holding the whole
// message, payload included.
std::size_t network_size(const NetworkMessage& m) {
  std::vector<std::uint8_t> buf;
  Writer w(buf);
  encode_network(w, m);
  return buf.size();
}

// Consumes one message and leaves the reader just behind it, so a caller can go on with the next.
// After an error the position is wherever reading stopped.
Result<std::optional<NetworkMessage>> decode_network(Reader& r) {
  std::uint8_t h = KIVO_TRY(r.u8());
  // Valid for Push, Request and Response only; Interest and Declare give these bits other meanings
  // and read them from `h` again.
  bool named = (h & kFlagN) != 0;
  bool mapping = (h & kFlagM) != 0;
  bool exts = (h & kFlagZ) != 0;
  switch (h & kIdMask) {
    case nid::kPush: {
      Push m;
      m.key = KIVO_TRY(decode_wire_expr(r, named, mapping));
      if (exts) KIVO_TRY(read_network_exts(r, m.qos, node_id_ext));
      m.body = KIVO_TRY(decode_push_body(r));
      return NetworkMessage(std::move(m));
    }
    case nid::kRequest: {
      Request m;
      m.id = KIVO_TRY(r.z32());
      m.key = KIVO_TRY(decode_wire_expr(r, named, mapping));
      if (exts) {
        KIVO_TRY(read_network_exts(r, m.qos, [&](const Ext& e) -> Result<bool> {
          switch (e.id) {
            case kExtNodeId:
              return true;
            case kExtTarget:
              // Checked before the cast, since only 0 to 2 name a QueryTarget; 3 fails the whole
              // message.
              if (e.value > 2) return fail(ErrorKind::BadField, "query target");
              m.target = static_cast<QueryTarget>(e.value);
              return true;
            case kExtBudget:
              m.budget = e.value;
              return true;
            case kExtTimeout:
              m.timeout_ms = e.value;
              return true;
            default:
              return false;
          }
        }));
      }
      m.query = KIVO_TRY(decode_query(r));
      return NetworkMessage(std::move(m));
    }
    case nid::kResponse: {
      Response m;
      m.request_id = KIVO_TRY(r.z32());
      m.key = KIVO_TRY(decode_wire_expr(r, named, mapping));
      if (exts) {
        // 0x3 is the responder id here.
        KIVO_TRY(read_network_exts(r, m.qos, node_id_ext));
      }
      m.body = KIVO_TRY(decode_response_body(r));
      return NetworkMessage(std::move(m));
    }
    case nid::kResponseFinal: {
      ResponseFinal m;
      m.request_id = KIVO_TRY(r.z32());
      // No extension ids beyond QoS and timestamp are recognised here, not even the node id.
      if (exts) KIVO_TRY(read_network_exts(r, m.qos, [](const Ext&) -> Result<bool> { return false; }));
      return NetworkMessage(m);
    }
    case nid::kInterest: {
      Interest m;
      // The mask drops Z, which the shift also brings down: 0xf9 >> 5 is 7, and 7 & 3 gives
      // CurrentFuture.
      m.mode = static_cast<InterestMode>((h >> 5) & 0x03);
      m.id = KIVO_TRY(r.z32());
      if (m.mode != InterestMode::Final) {
        std::uint8_t opts = KIVO_TRY(r.u8());
        // The key's presence and contents already express R, N and M, so they are not kept in
        // `options`.
        m.options = static_cast<std::uint8_t>(
            opts & ~(interest_opt::kRestricted | interest_opt::kNamed | interest_opt::kMapping));
        // N and M count only together with R; without R no key bytes follow.
        if ((opts & interest_opt::kRestricted) != 0) {
          m.key = KIVO_TRY(decode_wire_expr(r, (opts & interest_opt::kNamed) != 0,
                                            (opts & interest_opt::kMapping) != 0));
        }
      }
      if (exts) KIVO_TRY(read_network_exts(r, m.qos, node_id_ext));
      return NetworkMessage(std::move(m));
    }
    case nid::kDeclare: {
      Declare m;
      if ((h & 0x20) != 0) m.interest_id = KIVO_TRY(r.z32());
      if (exts) KIVO_TRY(read_network_exts(r, m.qos, node_id_ext));
      m.body = KIVO_TRY(decode_declare_body(r));
      return NetworkMessage(std::move(m));
    }
    case nid::kOam:
      KIVO_TRY(skip_oam(r, h));
      // An empty optional is a success: the OAM was consumed and there is nothing to handle.
      return std::optional<NetworkMessage>();
    default:
      return fail(ErrorKind::UnknownMessage, fmt::format("network message 0x{:02x}", h & kIdMask));
  }
}

}  // namespace kz
