/*
 * Checks how client-layer errors turn into SdkError values, comparing both the kind and the whole
 * display text. Most tests run a table of rows through from_client_error or from_client_error_at.
 * The device status test starts one step earlier, from reply bytes, and follows each code through
 * the client's two reply readers before converting the result. The remaining tests cover results
 * that hold a value or an error, and the prefix put before retargeting texts. Each test builds its
 * own inputs, so they can run in any order.
 */
#include "sdk/error/client_errors.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <array>

#include "client/device/wire.hpp"
#include "client/stream_frame/open_reply.hpp"
#include "core/frame/messages.hpp"

namespace kivo::sdk {
namespace {

using client::ClientError;
using client::TransportError;
using Kind = SdkError::Kind;

// One conversion: a label for failure output, the client error going in, and the kind and complete
// text expected out. The text matters as much as the kind, because many different client errors
// end up as Internal and differ only in their wording.
struct Row {
  const char* name;
  ClientError in;
  Kind kind;
  std::string text;
};

// Three outcomes are covered: a client error with an SDK variant of its own, one wrapped as
// Internal with its text kept, and one recognised by its wording. The last is case-sensitive:
// "Session already exists" becomes SessionAlreadyExists even inside a longer device message, while
// "session already exists" stays Internal.
TEST(FromClientError, EveryClientVariantGivesOneSdkError) {
  // Expected wherever a session clash is recognised, whether it arrives as a session error or as
  // protocol text. The original wording, including any status code in it, is replaced by this
  // advice.
  const std::string exists =
      "Session already exists on device (another session is active; disconnect and retry after "
      "the heartbeat timeout)";
  // The client kind alone does not decide the result. A plain operation_timeout() gives
  // OperationTimeout, but the same kind passed to device_library or worded_as_protocol gives
  // Internal with a protocol text. Likewise a wrapped disconnected() that carries the session
  // wording becomes SessionAlreadyExists, not Disconnected. Some detail is dropped on the way:
  // sn_not_found("AB12") loses its serial number. connection_timeout(250) gains a fourth hint
  // naming the 250 ms, which the call without a number lacks.
  const std::vector<Row> rows{
      {"transport", ClientError::transport(TransportError::io("refused")), Kind::Internal,
       "Internal error: Transport error: IO error: refused"},
      {"protocol other", ClientError::protocol("bad frame"), Kind::Internal,
       "Internal error: Protocol error: bad frame"},
      {"already exists bare", ClientError::protocol("Session already exists"),
       Kind::SessionAlreadyExists, exists},
      {"already exists in device status",
       ClientError::protocol("Device returned error: Session already exists (0x0013)"),
       Kind::SessionAlreadyExists, exists},
      {"already exists other case", ClientError::protocol("session already exists"), Kind::Internal,
       "Internal error: Protocol error: session already exists"},
      {"operation timeout", ClientError::operation_timeout(), Kind::OperationTimeout,
       "Operation timeout - device not responding"},
      {"network no reply", ClientError::network(client::ZenohProxyError::no_reply()),
       Kind::Internal, "Internal error: Protocol error: No reply from Zenoh queryable"},
      {"network refusal", ClientError::network(client::ZenohProxyError::query_failed("x")),
       Kind::Internal, "Internal error: Protocol error: Zenoh query error: x"},
      {"device library timeout",
       ClientError::device_library(ClientError::Kind::OperationTimeout, "timeout"), Kind::Internal,
       "Internal error: Protocol error: timeout"},
      {"device library unsupported",
       ClientError::device_library(ClientError::Kind::Unsupported, "unsupported: effort"),
       Kind::Internal, "Internal error: Protocol error: unsupported: effort"},
      {"disconnected", ClientError::disconnected(), Kind::Disconnected, "Device disconnected"},
      {"schema mismatch keeps key and ids", ClientError::schema_mismatch("a/b", 0x0001, 0x00AB),
       Kind::SchemaMismatch, "Schema mismatch at 'a/b': expected 0x0001, got 0x00ab"},
      {"path not found", ClientError::path_not_found("a/b"), Kind::PathNotFound,
       "Path not found: a/b"},
      {"deserialize", ClientError::deserialize_error(), Kind::Deserialization,
       "Deserialization error: from client"},
      {"serialize", ClientError::serialize_error(), Kind::Serialization, "Serialization error"},
      {"no data", ClientError::no_data(), Kind::NoData, "No data available"},
      {"current thread runtime", ClientError::current_thread_runtime_not_supported(),
       Kind::Internal,
       "Internal error: Sync API not supported in current-thread runtime. Please use async API "
       "instead."},
      {"lagged", ClientError::lagged(7), Kind::Internal,
       "Internal error: Subscription lagged by 7 messages"},
      {"session already exists", ClientError::session(client::SessionError::already_exists()),
       Kind::SessionAlreadyExists, exists},
      {"session not established", ClientError::session(client::SessionError::not_established()),
       Kind::Internal, "Internal error: Session error: Session not established"},
      {"device not found", ClientError::device_not_found(), Kind::DeviceNotFound,
       "Device not found"},
      {"sn not found", ClientError::sn_not_found("AB12"), Kind::DeviceNotFound,
       "Device not found"},
      {"multiple devices", ClientError::multiple_devices_found(2, "A, B"), Kind::Internal,
       "Internal error: Found 2 devices, please specify SN to connect. Available: A, B"},
      {"connection timeout", ClientError::connection_timeout(), Kind::ConnectionTimeout,
       "Connection timeout - please check: 1) Device IP is reachable (same subnet) 2) Device "
       "static IP configuration 3) Firewall settings"},
      {"connection timeout after its time-out", ClientError::connection_timeout(250),
       Kind::ConnectionTimeout,
       "Connection timeout - please check: 1) Device IP is reachable (same subnet) 2) Device "
       "static IP configuration 3) Firewall settings 4) The request time-out: no answer came "
       "within 250 ms (ConnectOptions.timeout_ms)"},
      {"invalid path", ClientError::invalid_path("x"), Kind::Internal,
       "Internal error: Invalid path format: x"},
      {"clock jump", ClientError::clock_jump(-5, 7), Kind::ClockJump,
       "Client wall clock jumped during sync: utc_delta=-5us, mono_delta=7us"},
      {"invalid config", ClientError::invalid_config("bad"), Kind::InvalidConfig,
       "Invalid configuration: bad"},
      {"unsupported", ClientError::unsupported("zenoh"), Kind::Unsupported,
       "Unsupported operation: zenoh"},
      {"internal", ClientError::internal("RawPublisher runtime dropped unexpectedly"),
       Kind::Internal, "Internal error: Protocol error: RawPublisher runtime dropped unexpectedly"},
      {"unsupported worded as protocol",
       ClientError::worded_as_protocol(client::ClientError::Kind::Unsupported,
                                       "publish_raw only supported on Zenoh backend"),
       Kind::Internal, "Internal error: Protocol error: publish_raw only supported on Zenoh backend"},
      {"timeout worded as protocol",
       ClientError::worded_as_protocol(client::ClientError::Kind::OperationTimeout,
                                       "Zenoh session initialization timed out after 3s"),
       Kind::Internal, "Internal error: Protocol error: Zenoh session initialization timed out after 3s"},
      {"already exists worded as protocol",
       ClientError::wrapping(ClientError::disconnected(), "Session already exists"),
       Kind::SessionAlreadyExists, exists},
  };
  // Non-fatal checks let the remaining rows run after a mismatch, and the trace tells which row
  // failed.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const SdkError e = from_client_error(r.in);
    EXPECT_EQ(e.kind(), r.kind);
    EXPECT_EQ(e.message(), r.text);
  }
}

// Every status a device answers with, read where the client reads a reply
// (the status at its head; a stream's open) and carried to the SDK's error:
// the client keeps the status, the texts are the protocol error's, and only
// a refused session becomes the SDK's variant of its own.
TEST(FromClientError, EveryDeviceStatusReachesTheSdkAsAStatus) {
  namespace fr = core::frame;
  using S = fr::ProtocolStatus;
  // The code is what goes on the wire and the status is what the client should decode it to. They
  // are separate fields because the two differ for codes the client does not know.
  struct Status {
    std::uint16_t code;
    S status;
    const char* text;
  };
  // The hexadecimal number in each text belongs to the decoded status: code 10 prints 0x000A and
  // 17 prints 0x0011, but 21 and 0x1234 both print 0x0001.
  const Status statuses[] = {
      {1, S::InternalError, "Internal error (0x0001)"},
      {2, S::InvalidArgument, "Invalid argument (0x0002)"},
      {3, S::ResourceNotFound, "Resource not found (0x0003)"},
      {4, S::AccessDenied, "Access denied (0x0004)"},
      {5, S::Timeout, "Timeout (0x0005)"},
      {6, S::UnsupportedVersion, "Unsupported version (0x0006)"},
      {7, S::SessionExpired, "Session expired (0x0007)"},
      {8, S::BufferOverflow, "Buffer overflow (0x0008)"},
      {9, S::StreamNotFound, "Stream not found (0x0009)"},
      {10, S::RateLimitExceeded, "Rate limit exceeded (0x000A)"},
      {11, S::SessionLimitExceeded, "Session limit exceeded (0x000B)"},
      {12, S::DeviceBusy, "Device busy (0x000C)"},
      {13, S::SerializeFailed, "Serialization failed (0x000D)"},
      {14, S::DeserializeFailed, "Deserialization failed (0x000E)"},
      {15, S::ChecksumError, "Checksum error (0x000F)"},
      {16, S::InvalidMagic, "Invalid magic number (0x0010)"},
      {17, S::SessionNotFound, "Session not found (0x0011)"},
      {18, S::InvalidSession, "Invalid session (0x0012)"},
      {19, S::SessionAlreadyExists, "Session already exists (0x0013)"},
      {20, S::TooManyStreams, "Too many streams (0x0014)"},
      // Unknown codes are reported as an internal error.
      {21, S::InternalError, "Internal error (0x0001)"},
      {0x1234, S::InternalError, "Internal error (0x0001)"},
  };
  const std::string exists =
      "Session already exists on device (another session is active; disconnect and retry after "
      "the heartbeat timeout)";
  for (const auto& c : statuses) {
    SCOPED_TRACE(c.text);
    // The status is sent low byte first, so 0x1234 becomes 34 12 and code 19 becomes 13 00. The
    // third byte lies behind the status and must not influence the decoded value.
    const std::array<std::uint8_t, 3> payload{static_cast<std::uint8_t>(c.code & 0xFF),
                                              static_cast<std::uint8_t>(c.code >> 8), 0x10};
    auto answered = client::wire::check_status(payload);
    // Must be fatal, since the next line reads the error, which exists only when the result holds
    // no value.
    ASSERT_FALSE(answered);
    const ClientError& e = answered.error();
    EXPECT_EQ(e.kind(), ClientError::Kind::Protocol);
    EXPECT_EQ(e.device_status(), c.status);
    // Fatal as well, because the protocol error is dereferenced right after.
    ASSERT_TRUE(e.protocol_error());
    EXPECT_EQ(*e.protocol_error(), fr::ProtocolError::server_error(c.status));
    const std::string text = std::string("Protocol error: Device returned error: ") + c.text;
    EXPECT_EQ(e.message(), text);
    const SdkError sdk = from_client_error(e);
    // Code 19 is the one row that takes the other branch; for the rest the SDK text is the client
    // text with "Internal error: " in front.
    const bool refused_session = c.status == S::SessionAlreadyExists;
    EXPECT_EQ(sdk.kind(), refused_session ? Kind::SessionAlreadyExists : Kind::Internal);
    EXPECT_EQ(sdk.message(), refused_session ? exists : "Internal error: " + text);

    // A stream refused with it tells the code as a number, and stays internal.
    fr::Frame reply;
    // The reply is typed one above the subscribe request, while granted_stream_id is given the
    // request's own type.
    reply.header.msg_type = fr::msg::kSubscribe + 1;
    ASSERT_TRUE(reply.set_payload(payload));
    auto granted = client::stream::granted_stream_id(reply, fr::msg::kSubscribe);
    ASSERT_FALSE(granted);
    // The decoded status survives on this route, but no protocol error is attached. For code 21
    // the status is InternalError although the text still says 21.
    EXPECT_EQ(granted.error().device_status(), c.status);
    EXPECT_FALSE(granted.error().protocol_error());
    // This text carries the raw code in decimal, so 0x1234 reads status_code=4660. Code 19 reads
    // status_code=19, which lacks the session wording and therefore converts to Internal here.
    const std::string refused = fmt::format("Protocol error: SUB failed: status_code={}", c.code);
    EXPECT_EQ(granted.error().message(), refused);
    EXPECT_EQ(from_client_error(granted.error()).message(), "Internal error: " + refused);
  }
}

// Past the resolution of a path, a path the device does not know is the
// caller's; every other failure converts as without a path.
TEST(FromClientError, AtAPathNotFoundNamesTheCallersPath) {
  // Only the first row should change: the device's "/hand/joint_state" is replaced by the dotted
  // path handed in by the caller. The schema mismatch row uses a slashed key to prove that the
  // caller's path does not leak into other errors.
  const std::vector<Row> rows{
      {"device's path", ClientError::path_not_found("/hand/joint_state"), Kind::PathNotFound,
       "Path not found: hand.joint_state"},
      {"schema mismatch keeps the device's key",
       ClientError::schema_mismatch("hand/joint_state", 0x0001, 0x00AB), Kind::SchemaMismatch,
       "Schema mismatch at 'hand/joint_state': expected 0x0001, got 0x00ab"},
      {"disconnected", ClientError::disconnected(), Kind::Disconnected, "Device disconnected"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The same caller path goes with every row, even those whose error has no path at all.
    const SdkError e = from_client_error_at(r.in, "hand.joint_state");
    EXPECT_EQ(e.kind(), r.kind);
    EXPECT_EQ(e.message(), r.text);
  }
}

// A held value passes through unchanged, and the void result is checked separately because it has
// no value to compare. An error must come out as its SDK counterpart, here NoData.
TEST(FromClientError, ResultsCarryValuesAndConvertErrors) {
  EXPECT_EQ(map_client_result(client::Result<int>(5)).value(), 5);
  EXPECT_TRUE(map_client_result(client::Result<void>()).has_value());
  const auto bad = map_client_result(client::Result<int>(std::unexpected(ClientError::no_data())));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), Kind::NoData);
}

// Two prefixes are stacked: "retargeting: " is added to the library's text, and "Algorithm error:
// " comes from the display text of the Algorithm variant.
TEST(FromRetargeting, WrapsTheLibraryText) {
  EXPECT_EQ(from_retargeting("config error: x").message(),
            "Algorithm error: retargeting: config error: x");
}

}  // namespace
}  // namespace kivo::sdk
