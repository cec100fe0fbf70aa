/*
 * Pins the exact texts and kinds of the client's errors, which callers may show or match on.
 * Tables pair an error built by a factory function with the text expected from formatting,
 * message() or debug_text(). The later tests separate two things that can differ: the kind, which
 * says what went wrong, and the wording, which may still read as a protocol error. A change of one
 * character in a message therefore fails here.
 */
#include "client/error.hpp"

#include <gtest/gtest.h>

#include "client/device/options.hpp"
#include "client/device/wire.hpp"
#include "core/frame/errors.hpp"

namespace kivo::client {
namespace {

TEST(ClientError, DisplayTexts) {
  // Nested transport and session errors put their own text behind a prefix for the outer error.
  // Schema numbers are printed as four uppercase hex digits, so 0x1F reads 0x001F. An internal
  // error is worded as a protocol error and can be told apart by its kind alone.
  const std::pair<ClientError, const char*> cases[] = {
      {ClientError::transport(TransportError::io("Connection refused (os error 111)")),
       "Transport error: IO error: Connection refused (os error 111)"},
      {ClientError::transport(TransportError::connection_closed()),
       "Transport error: Connection closed"},
      {ClientError::transport(TransportError::send_failed()), "Transport error: Send failed"},
      {ClientError::transport(TransportError::recv_failed()), "Transport error: Receive failed"},
      {ClientError::transport(TransportError::invalid_address("x:y")),
       "Transport error: Invalid address: x:y"},
      {ClientError::protocol("Decode failed: ChecksumError"),
       "Protocol error: Decode failed: ChecksumError"},
      {ClientError::operation_timeout(), "Operation timeout - device not responding"},
      {ClientError::disconnected(), "Disconnected"},
      {ClientError::schema_mismatch("/joint/state", 0x00ab, 0x1F),
       "Schema mismatch for '/joint/state': expected 0x00AB, got 0x001F"},
      {ClientError::path_not_found("/nope"), "Resource path not found: /nope"},
      {ClientError::deserialize_error(), "Deserialize error"},
      {ClientError::serialize_error(), "Serialize error"},
      {ClientError::no_data(), "No data available"},
      {ClientError::current_thread_runtime_not_supported(),
       "Sync API not supported in current-thread runtime. Please use async API instead."},
      {ClientError::lagged(42), "Subscription lagged by 42 messages"},
      {ClientError::session(SessionError::not_established()),
       "Session error: Session not established"},
      {ClientError::session(SessionError::already_exists()), "Session error: Session already exists"},
      {ClientError::session(SessionError::invalid_state("Connected", "Idle")),
       "Session error: Invalid session state: expected Connected, got Idle"},
      {ClientError::session(SessionError::id_mismatch(5, 6)),
       "Session error: Session ID mismatch: expected 5, got 6"},
      {ClientError::session(SessionError::heartbeat_timeout()), "Session error: Heartbeat timeout"},
      {ClientError::device_not_found(), "No device found"},
      {ClientError::multiple_devices_found(3, "A, B, C"),
       "Found 3 devices, please specify SN to connect. Available: A, B, C"},
      {ClientError::sn_not_found("SN9"), "Device with SN 'SN9' not found"},
      {ClientError::connection_timeout(),
       "Connection timeout - please check: 1) Device IP is reachable (same subnet) 2) Device "
       "static IP configuration 3) Firewall settings"},
      {ClientError::invalid_path("a//b"), "Invalid path format: a//b"},
      {ClientError::clock_jump(1000000, -3), "Client wall clock jumped during sync: utc_delta=1000000us, mono_delta=-3us"},
      {ClientError::invalid_config("x"), "Invalid configuration: x"},
      {ClientError::unsupported("publish"), "Operation not supported by backend: publish"},
      {ClientError::internal("Zenoh connect thread panicked"),
       "Protocol error: Zenoh connect thread panicked"},
  };
  // Goes through the fmt formatter, the path a log line takes, whereas the next test calls
  // message() directly.
  for (auto& [e, text] : cases) EXPECT_EQ(fmt::format("{}", e), text);
}

TEST(ClientError, DeviceStatusTexts) {
  namespace fr = core::frame;
  // These errors come from the wire helpers, which turn frame-level failures into protocol errors.
  // Status 300 is not a known code, so status_from_code falls back to the internal error and the
  // text shows 0x0001, not 300. The wire versions of the serialize errors read differently from
  // the ClientError ones of the same name: "Protocol error: Payload deserialize error" against
  // "Deserialize error".
  const std::pair<ClientError, const char*> cases[] = {
      {wire::protocol_error(fr::ProtocolError::server_error(fr::ProtocolStatus::AccessDenied)),
       "Protocol error: Device returned error: Access denied (0x0004)"},
      {wire::protocol_error(fr::ProtocolError::server_error(fr::status_from_code(300))),
       "Protocol error: Device returned error: Internal error (0x0001)"},
      {wire::protocol_error(fr::ProtocolError::unexpected_response(3, 7)),
       "Protocol error: Unexpected response type: expected 3, got 7"},
      {wire::protocol_error(fr::ProtocolError::incompatible_version(0x10, 0x01)),
       "Protocol error: Incompatible protocol version: device=0x10, sdk=0x01"},
      {wire::deserialize_error(), "Protocol error: Payload deserialize error"},
      {wire::serialize_error(), "Protocol error: Payload serialize error"},
  };
  for (auto& [e, text] : cases) EXPECT_EQ(e.message(), text);
}

TEST(ClientError, DebugForms) {
  // The debug form names the variant and its fields. Strings are quoted, with inner quotes
  // escaped, and numbers are decimal, so the schema number 0x105 that the display text would show
  // in hex appears as 261 here. A session id mismatch prints under the longer name
  // SessionIdMismatch.
  const std::pair<ClientError, const char*> cases[] = {
      {ClientError::transport(TransportError::recv_failed()), "Transport(RecvFailed)"},
      {ClientError::transport(TransportError::io("refused \"x\"")),
       "Transport(Io(\"refused \\\"x\\\"\"))"},
      {ClientError::protocol("Payload deserialize error"),
       "Protocol(\"Payload deserialize error\")"},
      {ClientError::session(SessionError::id_mismatch(5, 6)),
       "Session(SessionIdMismatch { expected: 5, got: 6 })"},
      {ClientError::session(SessionError::invalid_state("Connected", "Idle")),
       "Session(InvalidState { expected: \"Connected\", got: \"Idle\" })"},
      {ClientError::multiple_devices_found(2, "A, B"),
       "MultipleDevicesFound { count: 2, sns: \"A, B\" }"},
      {ClientError::schema_mismatch("p", 0x105, 0x3a),
       "SchemaMismatch { path: \"p\", expected: 261, actual: 58 }"},
      {ClientError::clock_jump(-1, 2), "ClockJump { utc_delta_us: -1, mono_delta_us: 2 }"},
      {ClientError::lagged(9), "Lagged(9)"},
  };
  for (auto& [e, text] : cases) EXPECT_EQ(e.debug_text(), text);
}

// The proxy's failures keep the text they always had; the kind tells a
// missing reply (a timeout) from a refusal.
TEST(ClientError, NetworkFailuresKeepTheirTextUnderTheirKind) {
  using P = ZenohProxyError;
  struct Case {
    ZenohProxyError in;
    ClientError::Kind kind;
    const char* text;
  };
  // A missing reply is the one proxy failure that becomes OperationTimeout; failed queries, puts
  // and subscriptions become Protocol. All four texts begin with "Protocol error", so code that
  // wants to retry on a timeout must look at the kind and not at the text.
  const Case cases[] = {
      {P::no_reply(), ClientError::Kind::OperationTimeout,
       "Protocol error: No reply from Zenoh queryable"},
      {P::query_failed("Reply error: x"), ClientError::Kind::Protocol,
       "Protocol error: Zenoh query error: Reply error: x"},
      {P::put_failed("closed"), ClientError::Kind::Protocol,
       "Protocol error: Zenoh put error: closed"},
      {P::subscribe_failed("bad key"), ClientError::Kind::Protocol,
       "Protocol error: Zenoh subscribe error: bad key"},
  };
  for (const auto& c : cases) {
    // Names the row in failure output, since the checks below do not print it themselves.
    SCOPED_TRACE(c.text);
    const auto e = ClientError::network(c.in);
    EXPECT_EQ(e.kind(), c.kind);
    // The proxy's own kind is carried along, which still separates put, query and subscribe
    // failures after they have all become Protocol.
    EXPECT_EQ(e.network_error(), c.in.kind());
    EXPECT_EQ(fmt::format("{}", e), c.text);
    // The debug form shows the variant Protocol even where kind() is OperationTimeout, and quotes
    // the proxy's message without the display prefix.
    EXPECT_EQ(e.debug_text(), fmt::format("Protocol({:?})", c.in.message()));
  }
  // A plain operation timeout has the same kind as a missing network reply but no proxy error
  // behind it, so an empty network_error() tells the two apart.
  EXPECT_EQ(ClientError::operation_timeout().network_error(), std::nullopt);
}

// A failure told apart by its kind still reads as the protocol error it
// always did; one wrapped in a caller's words keeps the kind of its cause.
TEST(ClientError, KindsWordedAsProtocolErrors) {
  using K = ClientError::Kind;
  struct Case {
    ClientError in;
    K kind;
    const char* text;
  };
  // Wrapping takes the kind from the cause and the words from the caller. The cause's own text is
  // dropped unless the caller repeats it: wrapping protocol("a") with "b" leaves just "b". A
  // wrapped Disconnected thus reads as a protocol error but still answers to the Disconnected
  // kind.
  const Case cases[] = {
      {ClientError::internal("Runtime not available in non-async context"), K::Internal,
       "Runtime not available in non-async context"},
      {ClientError::worded_as_protocol(K::Unsupported, "publish_raw only supported on Zenoh backend"),
       K::Unsupported, "publish_raw only supported on Zenoh backend"},
      {ClientError::wrapping(ClientError::network(ZenohProxyError::no_reply()),
                             "Failed to get Zenoh capabilities: x"),
       K::OperationTimeout, "Failed to get Zenoh capabilities: x"},
      {ClientError::wrapping(ClientError::disconnected(), "Zenoh session init failed: y"),
       K::Disconnected, "Zenoh session init failed: y"},
      {ClientError::wrapping(ClientError::protocol("a"), "b"), K::Protocol, "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.in.kind(), c.kind);
    // text() is the bare wording, message() puts "Protocol error: " in front of it, and
    // debug_text() quotes it inside Protocol(...). For "b" these are b, Protocol error: b and
    // Protocol("b").
    EXPECT_EQ(c.in.text(), c.text);
    EXPECT_EQ(c.in.message(), fmt::format("Protocol error: {}", c.text));
    EXPECT_EQ(c.in.debug_text(), fmt::format("Protocol({:?})", c.text));
  }
}

TEST(DisconnectReason, Texts) {
  // These are lower-case phrases without a prefix, unlike the error texts above; the similar
  // heartbeat and transport errors have their own wording.
  const std::pair<DisconnectReason, const char*> cases[] = {
      {DisconnectReason::UserInitiated, "user initiated"},
      {DisconnectReason::HeartbeatTimeout, "heartbeat timeout"},
      {DisconnectReason::TransportError, "transport error"},
      {DisconnectReason::SessionInvalid, "session invalid"},
  };
  for (auto& [r, text] : cases) EXPECT_EQ(display_text(r), text);
}

}  // namespace
}  // namespace kivo::client
