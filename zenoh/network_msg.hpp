#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "zenoh/codec.hpp"

/// Network messages and the payload and declaration bodies they carry.
namespace kz {

namespace nid {
inline constexpr std::uint8_t kInterest = 0x19;
inline constexpr std::uint8_t kResponseFinal = 0x1a;
inline constexpr std::uint8_t kResponse = 0x1b;
inline constexpr std::uint8_t kRequest = 0x1c;
inline constexpr std::uint8_t kPush = 0x1d;
inline constexpr std::uint8_t kDeclare = 0x1e;
inline constexpr std::uint8_t kOam = 0x1f;
}  // namespace nid

/// True when a header byte's id is one of the network message ids.
inline constexpr bool is_network_id(std::uint8_t header) {
  std::uint8_t id = header & kIdMask;
  return id >= nid::kInterest && id <= nid::kOam;
}

/// QoS extension value of a network message.
///
///  7 6 5 4 3 2 1 0
/// +-+-+-+-+-+-+-+-+
/// %0|r|F|E|D|prio %
/// - prio: priority class; D: don't drop; E: express; F: don't drop the first.
/// The extension is sent only when it differs from the default (Data, drop).
inline constexpr std::uint8_t kQosDefault = 0x05;
inline constexpr std::uint8_t kQosExpress = 0x10;

/// PUT body.
///
///  7 6 5 4 3 2 1 0
/// +-+-+-+-+-+-+-+-+
/// |Z|E|T|   PUT   |
/// ~ ts: <u8;z16>  ~  if T==1 (read and ignored)
/// ~   encoding    ~  if E==1 (read and ignored)
/// ~  [put_exts]   ~  if Z==1 (attachment 0x3)
/// ~ pl: <u8;z32>  ~
struct Put {
  base::Bytes payload;
  std::optional<base::Bytes> attachment;
  friend bool operator==(const Put&, const Put&) = default;
};

/// DEL body: |Z|X|T|   DEL   |, ts if T, exts.
struct Del {
  std::optional<base::Bytes> attachment;
  friend bool operator==(const Del&, const Del&) = default;
};

using PushBody = std::variant<Put, Del>;

/// QUERY body.
///
///  7 6 5 4 3 2 1 0
/// +-+-+-+-+-+-+-+-+
/// |Z|P|C|  QUERY  |
/// % consolidation %  if C==1 (u8)
/// ~ ps: <u8;z16>  ~  if P==1 -- selector parameters
/// ~  [qry_exts]   ~  if Z==1 -- body 0x3, attachment 0x5
/// The body extension (a zbuf) holds the payload's encoding, then the
/// payload bytes up to the end of the extension, with no length of their own.
struct QueryBody {
  std::optional<std::uint8_t> consolidation;
  std::string parameters;
  std::optional<base::Bytes> body;
  std::optional<base::Bytes> attachment;
  friend bool operator==(const QueryBody&, const QueryBody&) = default;
};

/// REPLY body: |Z|X|C|  REPLY  |, consolidation if C, exts, then a PUT or DEL.
struct ReplyBody {
  std::optional<std::uint8_t> consolidation;
  PushBody body;
  friend bool operator==(const ReplyBody&, const ReplyBody&) = default;
};

/// ERR body: |Z|E|X|   ERR   |, encoding if E (ignored), exts, `pl: <u8;z32>`.
struct Err {
  base::Bytes payload;
  friend bool operator==(const Err&, const Err&) = default;
};

/// PUSH.
///
///  7 6 5 4 3 2 1 0
/// +-+-+-+-+-+-+-+-+
/// |Z|M|N|  PUSH   |
/// ~ key_scope:z16 ~
/// ~  key_suffix   ~  if N==1 -- <u8;z16>
/// ~  [push_exts]  ~  if Z==1 -- QoS 0x1, Timestamp 0x2, NodeId 0x3 (M)
/// ~   PushBody    ~
struct Push {
  WireExpr key;
  std::uint8_t qos = kQosDefault;
  PushBody body;
  friend bool operator==(const Push&, const Push&) = default;
};

/// Query targets of the Request target extension.
enum class QueryTarget : std::uint8_t { BestMatching = 0, All = 1, AllComplete = 2 };

/// REQUEST.
///
///  7 6 5 4 3 2 1 0
/// +-+-+-+-+-+-+-+-+
/// |Z|M|N| REQUEST |
/// ~ request_id:z32~
/// ~ key_scope:z16 ~
/// ~  key_suffix   ~  if N==1
/// ~   [req_exts]  ~  if Z==1 -- QoS 0x1, Timestamp 0x2, NodeId 0x3 (M),
///                      target 0x4 (M), budget 0x5, timeout 0x6 (ms)
/// ~  RequestBody  ~  -- a QUERY
struct Request {
  std::uint32_t id = 0;
  WireExpr key;
  std::uint8_t qos = kQosDefault;
  QueryTarget target = QueryTarget::BestMatching;
  std::optional<std::uint64_t> budget;
  std::optional<std::uint64_t> timeout_ms;
  QueryBody query;
  friend bool operator==(const Request&, const Request&) = default;
};

/// RESPONSE.
///
/// |Z|M|N| RESPONSE|, request_id:z32, key_scope:z16, key_suffix if N,
/// exts (QoS 0x1, Timestamp 0x2, ResponderId 0x3), then a REPLY or ERR.
struct Response {
  std::uint32_t request_id = 0;
  WireExpr key;
  std::uint8_t qos = kQosDefault;
  std::variant<ReplyBody, Err> body;
  friend bool operator==(const Response&, const Response&) = default;
};

/// RESPONSE_FINAL: |Z|X|X| RES_FINAL|, request_id:z32, exts.
struct ResponseFinal {
  std::uint32_t request_id = 0;
  std::uint8_t qos = kQosDefault;
  friend bool operator==(const ResponseFinal&, const ResponseFinal&) = default;
};

enum class InterestMode : std::uint8_t { Final = 0, Current = 1, Future = 2, CurrentFuture = 3 };

/// Interest option bits |A|M|N|R|T|Q|S|K| (R, N, M follow the key).
namespace interest_opt {
inline constexpr std::uint8_t kKeyExprs = 0x01;
inline constexpr std::uint8_t kSubscribers = 0x02;
inline constexpr std::uint8_t kQueryables = 0x04;
inline constexpr std::uint8_t kTokens = 0x08;
inline constexpr std::uint8_t kRestricted = 0x10;
inline constexpr std::uint8_t kNamed = 0x20;
inline constexpr std::uint8_t kMapping = 0x40;
inline constexpr std::uint8_t kAggregate = 0x80;
}  // namespace interest_opt

/// INTEREST.
///
///  7 6 5 4 3 2 1 0
/// +-+-+-+-+-+-+-+-+
/// |Z|Mod|INTEREST |
/// ~    id:z32     ~
/// |A|M|N|R|T|Q|S|K|  if Mod!=Final
/// ~ key_scope:z16 ~  if Mod!=Final && R==1
/// ~  key_suffix   ~  if Mod!=Final && R==1 && N==1
/// ~  [int_exts]   ~  if Z==1
struct Interest {
  std::uint32_t id = 0;
  InterestMode mode = InterestMode::Final;
  /// K, S, Q, T and A bits; R, N and M come from `key`.
  std::uint8_t options = 0;
  std::optional<WireExpr> key;
  std::uint8_t qos = kQosDefault;
  friend bool operator==(const Interest&, const Interest&) = default;
};

/// D_KEYEXPR 0x00: |Z|X|N| D_KEXPR |, expr_id:z16, key_scope:z16, suffix if N.
struct DeclareKeyExpr {
  std::uint16_t id = 0;
  WireExpr key;
  friend bool operator==(const DeclareKeyExpr&, const DeclareKeyExpr&) = default;
};
/// U_KEYEXPR 0x01: expr_id:z16.
struct UndeclareKeyExpr {
  std::uint16_t id = 0;
  friend bool operator==(const UndeclareKeyExpr&, const UndeclareKeyExpr&) = default;
};
/// D_SUBSCRIBER 0x02: |Z|M|N| D_SUB |, subs_id:z32, key, exts (info 0x1).
struct DeclareSubscriber {
  std::uint32_t id = 0;
  WireExpr key;
  friend bool operator==(const DeclareSubscriber&, const DeclareSubscriber&) = default;
};
/// U_SUBSCRIBER 0x03: subs_id:z32, exts (WireExpr 0x0f, mandatory).
struct UndeclareSubscriber {
  std::uint32_t id = 0;
  std::optional<WireExpr> key;
  friend bool operator==(const UndeclareSubscriber&, const UndeclareSubscriber&) = default;
};
/// D_QUERYABLE 0x04: |Z|M|N| D_QBL |, qbls_id:z32, key, exts (info 0x1:
/// bit 0 complete, distance in bits 8..23).
struct DeclareQueryable {
  std::uint32_t id = 0;
  WireExpr key;
  bool complete = false;
  std::uint16_t distance = 0;
  friend bool operator==(const DeclareQueryable&, const DeclareQueryable&) = default;
};
/// U_QUERYABLE 0x05: qbls_id:z32, exts (WireExpr 0x0f).
struct UndeclareQueryable {
  std::uint32_t id = 0;
  std::optional<WireExpr> key;
  friend bool operator==(const UndeclareQueryable&, const UndeclareQueryable&) = default;
};
/// D_TOKEN 0x06: |Z|M|N| D_TKN |, token_id:z32, key.
struct DeclareToken {
  std::uint32_t id = 0;
  WireExpr key;
  friend bool operator==(const DeclareToken&, const DeclareToken&) = default;
};
/// U_TOKEN 0x07: token_id:z32, exts (WireExpr 0x0f).
struct UndeclareToken {
  std::uint32_t id = 0;
  std::optional<WireExpr> key;
  friend bool operator==(const UndeclareToken&, const UndeclareToken&) = default;
};
/// D_FINAL 0x1a: |Z|X|X| D_FINAL |.
struct DeclareFinal {
  friend bool operator==(const DeclareFinal&, const DeclareFinal&) = default;
};

using DeclareBody =
    std::variant<DeclareKeyExpr, UndeclareKeyExpr, DeclareSubscriber, UndeclareSubscriber,
                 DeclareQueryable, UndeclareQueryable, DeclareToken, UndeclareToken, DeclareFinal>;

/// DECLARE: |Z|X|I| DECLARE |, interest_id:z32 if I, exts, declaration.
struct Declare {
  std::optional<std::uint32_t> interest_id;
  std::uint8_t qos = kQosDefault;
  DeclareBody body;
  friend bool operator==(const Declare&, const Declare&) = default;
};

using NetworkMessage = std::variant<Push, Request, Response, ResponseFinal, Interest, Declare>;

/// The QoS byte of any network message.
std::uint8_t network_qos(const NetworkMessage& m);
void set_network_qos(NetworkMessage& m, std::uint8_t qos);

void encode_network(Writer& w, const NetworkMessage& m);
/// Reads one network message; nothing for an OAM, which is skipped.
[[nodiscard]] Result<std::optional<NetworkMessage>> decode_network(Reader& r);

/// Encoded size of a message (encodes it once).
std::size_t network_size(const NetworkMessage& m);

}  // namespace kz
