// Requests of the first hand's backend through the SDK device, on the
// simulated bus.
#include <cmath>
#include <functional>
#include <limits>

#include <fmt/ranges.h>

#include <gtest/gtest.h>

#include "client/tests/fake_backend.hpp"
#include "base/num_text.hpp"
#include "client/manager/device_entry.hpp"
#include "sdk/error/client_errors.hpp"
#include "sdk/families/hand/handler.hpp"
#include "sdk/families/hand/tests/hand_fixture.hpp"

namespace kivo::sdk::families::hand::testing {
namespace {

using core::schema::TactileGloveDeviceInfo;
using core::schema::TactileGloveDiagnostics;
using core::schema::TactileGloveFrame;
using core::schema::TactileGloveStatus;
using native::NativeError;

// Adds a known glove to HandTest, so that an answer from the glove can be told from one from the
// hand. The tests ask in two ways: device.get and device.set go through the SDK and show its error
// text, while composite(device) is the backend itself and shows the client's. Where both are asked
// the same thing, the expected texts differ by the SDK's "Internal error: " prefix or by the form
// of the path.
class RequestsTest : public HandTest {
 protected:
  /// A right glove "GLVK-0001" the right hand pairs with.
  sim::SimGlove add_right_glove() {
    // GetTable expects handedness 0 from the hand and 1 from this glove, so a request that reaches
    // the wrong device shows up.
    sim::GloveSpec spec{.serial = "GLVK-0001", .handedness = 1};
    // Unlike the serial above, so the device_info row proves that its text comes from the glove's
    // info record and not from the serial a session is opened by.
    spec.info_serial = "GLOVE-INFO-1";
    spec.hw_revision = {2, 1, 0, 0};
    spec.fw_version = {1, 4, 2, 0};
    // In the order value_text prints them: uptime, frames, CRC errors, dropouts, USB resets. Five
    // different values make a swapped field visible.
    spec.diagnostics = {123456, 789, 3, 4, 5};
    return bus().add_glove(spec);
  }
};

// Turns a typed result into text, so that rows of different types can share one kind of expected
// value. A failure gives the error's message, whatever T is. The branch is chosen at compile time,
// so each may use members that exist for its own T alone. A type without a branch, such as
// HandJointStates, gives "a value", so a GET that succeeds where an error is expected still fails
// its row.
template <class T>
std::string value_text(const SdkResult<T>& r) {
  if (!r) return r.error().message();
  if constexpr (std::is_same_v<T, std::string>) {
    return *r;
  } else if constexpr (std::is_same_v<T, TactileGloveDeviceInfo>) {
    return fmt::format("{} {} {}", r->serial, fmt::join(r->hw_revision, "."),
                       fmt::join(r->fw_version, "."));
  } else if constexpr (std::is_same_v<T, TactileGloveDiagnostics>) {
    return fmt::format("{} {} {} {} {}", r->uptime_ms, r->frame_count, r->crc_err_count,
                       r->dropout_count, r->usb_reset_count);
  } else if constexpr (std::is_floating_point_v<T>) {
    return fmt::format("{}", *r);
  } else if constexpr (std::is_integral_v<T>) {
    // The unary plus promotes a std::uint8_t to int, so every integer type is formatted as a plain
    // number.
    return fmt::format("{}", +*r);
  } else {
    return "a value";
  }
}

// Shows the payload as the backend encoded it. The 02x applies to each element of the join, so the
// bytes 128 and 8 read "80 08".
std::string bytes_text(const client::Result<std::vector<std::uint8_t>>& r) {
  if (!r) return r.error().message();
  return fmt::format("{:02x}", fmt::join(*r, " "));
}

// The firmware version is read twice, once decoded and once as payload. 16908288 is 0x01020000,
// and a varint carries seven bits per byte, lowest first, with the top bit set while more follow.
// The groups are 0, 0, 8 and 8, which gives 80 80 88 08.
TEST_F(RequestsTest, GetTable) {
  add_first_hand();
  add_right_glove();
  auto device = connected();
  auto backend = composite(device);
  ASSERT_NE(backend, nullptr);

  struct Case {
    const char* what;
    // Held as a function and run in the loop at the end, so building the table sends no request
    // and a mismatch is reported under its own `what`.
    std::function<std::string()> call;
    std::string expected;
  };
  // Both spellings of a tactile path reach the same resource, but the errors name it in their own
  // way: SUB-only has a slash even for tactile.status, and the backend's not-found has a dot even
  // for tactile/pressure_frame. Through device.get the not-found error keeps the slash. Case
  // matters, so Input_Voltage is unknown.
  const std::vector<Case> cases = {
      {"input voltage", [&] { return value_text(device.get<float>("input_voltage")); }, "24.25"},
      {"temperature", [&] { return value_text(device.get<float>("temperature")); }, "36.5"},
      {"handedness", [&] { return value_text(device.get<std::uint8_t>("handedness")); }, "0"},
      {"firmware", [&] { return value_text(device.get<std::uint32_t>("firmware_version")); },
       "16908288"},
      {"product sn", [&] { return value_text(device.get<std::string>("product_sn")); }, "KH0001"},
      {"glove side", [&] { return value_text(device.get<std::uint8_t>("tactile/handedness")); },
       "1"},
      {"glove info",
       [&] { return value_text(device.get<TactileGloveDeviceInfo>("tactile/device_info")); },
       "GLOVE-INFO-1 2.1.0.0 1.4.2.0"},
      {"glove diagnostics",
       [&] { return value_text(device.get<TactileGloveDiagnostics>("tactile/diagnostics")); },
       "123456 789 3 4 5"},
      {"firmware varint", [&] { return bytes_text(backend->composite_get("firmware_version")); },
       "80 80 88 08"},
      {"dotted glove side", [&] { return bytes_text(backend->composite_get("tactile.handedness")); }, "01"},
      {"status is SUB-only",
       [&] { return value_text(device.get<TactileGloveStatus>("tactile/status")); },
       "Internal error: Protocol error: tactile/status is SUB-only; use subscribe()"},
      {"dotted status", [&] { return bytes_text(backend->composite_get("tactile.status")); },
       "Protocol error: tactile/status is SUB-only; use subscribe()"},
      {"joint states are SUB-only",
       [&] { return value_text(device.get<HandJointStates>("joint/states")); },
       "Internal error: Protocol error: joint/states is SUB-only; use subscribe()"},
      {"pressure frame by GET",
       [&] { return value_text(device.get<TactileGloveFrame>("tactile/pressure_frame")); },
       "Path not found: tactile/pressure_frame"},
      {"pressure frame at the backend",
       [&] { return bytes_text(backend->composite_get("tactile/pressure_frame")); },
       "Resource path not found: tactile.pressure_frame"},
      {"empty tactile sub-path", [&] { return bytes_text(backend->composite_get("tactile/")); },
       "Resource path not found: tactile."},
      {"joint command", [&] { return bytes_text(backend->composite_get("joint_command")); },
       "Resource path not found: joint_command"},
      {"joint target", [&] { return bytes_text(backend->composite_get("joint/target_position")); },
       "Resource path not found: joint/target_position"},
      {"unknown", [&] { return bytes_text(backend->composite_get("Input_Voltage")); },
       "Resource path not found: Input_Voltage"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
}

// Shows the order of the checks. The missing glove is reported before the sub-path is looked at,
// so even the empty one after "tactile/" gets tactile_not_present. The SUB-only refusal comes
// earlier still, so tactile.status reads the same with or without a glove.
TEST_F(RequestsTest, WithoutAGloveTactileRequestsSayItIsMissing) {
  add_first_hand();
  add_right_glove();
  // The glove is on the bus, yet this connection leaves it out; what counts is what the backend
  // was given, not what is plugged in.
  auto device = connected(/*with_tactile=*/false);
  auto backend = composite(device);
  EXPECT_EQ(bytes_text(backend->composite_get("tactile/handedness")), "Protocol error: tactile_not_present");
  EXPECT_EQ(bytes_text(backend->composite_get("tactile/")), "Protocol error: tactile_not_present");
  EXPECT_EQ(bytes_text(backend->composite_get("tactile/pressure_frame")),
            "Protocol error: tactile_not_present");
  EXPECT_EQ(bytes_text(backend->composite_get("tactile.status")),
            "Protocol error: tactile/status is SUB-only; use subscribe()");
}

TEST_F(RequestsTest, RegisterFailuresReadAsDisconnected) {
  auto hand = add_first_hand();
  auto device = connected();
  // input_voltage is read from this register, so the GETs below fail although the hand is still on
  // the bus.
  hand.set_register_mode(12, sim::RegisterMode::Fail);
  EXPECT_EQ(value_text(device.get<float>("input_voltage")),
            "Internal error: Protocol error: device disconnected");
  // To the client it is a lost device.
  auto got = composite(device)->composite_get("input_voltage");
  ASSERT_FALSE(got.has_value());
  // The kind needs its own check: the text starts with "Protocol error", which is also how errors
  // of kind Protocol start.
  EXPECT_EQ(got.error().kind(), client::ClientError::Kind::Disconnected);
}

TEST_F(RequestsTest, JointCommandTable) {
  auto hand = add_first_hand();
  auto device = connected();
  auto backend = composite(device);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Twenty values with one NaN, so the count check passes and the refusal has to come from the
  // check of the values, naming index 7.
  auto with_nan = ramp(20);
  with_nan[7] = nan;
  HandJointCommand full;
  full.seq = 9;
  full.position = ramp(20);
  // Three velocities and one effort do not fit twenty joints. The command is accepted all the
  // same, which shows that neither list is looked at.
  full.velocity = ramp(3);
  full.effort = ramp(1);

  struct Case {
    const char* what;
    std::function<std::string()> call;
    std::string expected;
    // True if the row must add exactly one target write. False asks for more than no target: no
    // register may be written at all.
    bool writes;
  };
  // The two paths take the same payload but one operation each: joint/target_position is for SET
  // and joint_command for PUB, and the swapped pairs are refused. The undecodable bytes read as
  // seq 1 and a position list of length 5, after which the buffer ends.
  const std::vector<Case> cases = {
      {"19 positions", [&] { return text_of(device.set("joint/target_position", [] {
                               HandJointCommand c;
                               c.position = ramp(19);
                               return c;
                             }())); },
       "Internal error: Protocol error: native: invalid argument: expected 20 position values, "
       "got 19",
       false},
      {"21 positions", [&] { return text_of(backend->publish("joint_command", command_bytes(ramp(21)))); },
       "Protocol error: native: invalid argument: expected 20 position values, got 21", false},
      {"NaN position", [&] { return text_of(backend->composite_set("joint/target_position", command_bytes(with_nan))); },
       "Protocol error: native: invalid argument: expected finite position values, got NaN at "
       "index 7",
       false},
      {"undecodable", [&] { return text_of(backend->composite_set("joint/target_position", std::vector<std::uint8_t>{0x01, 0x05})); },
       "Protocol error: decode: Hit the end of buffer, expected more data", false},
      {"SET of joint_command",
       [&] { return text_of(device.set("joint_command", full)); },
       "Unsupported operation: SET not supported for joint_command", false},
      {"PUB of joint/target_position",
       [&] { return text_of(backend->publish("joint/target_position", command_bytes(ramp(20)))); },
       "Operation not supported by backend: PUB not supported for joint/target_position", false},
      {"20 positions, velocity and effort ignored",
       [&] { return text_of(device.set("joint/target_position", full)); }, "ok", true},
      {"20 positions, nothing else",
       [&] { return text_of(backend->publish("joint_command", command_bytes(ramp(20)))); }, "ok",
       true},
  };
  for (const auto& c : cases) {
    hand.clear_requests();
    // Counted after the clearing, so the difference below belongs to this row whether or not
    // clearing also empties the target writes.
    const auto before = hand.target_writes().size();
    EXPECT_EQ(c.call(), c.expected) << c.what;
    EXPECT_EQ(hand.target_writes().size(), before + (c.writes ? 1 : 0)) << c.what;
    if (!c.writes) {
      EXPECT_TRUE(hand.writes().empty()) << c.what;
    }
  }
  // Finger-major: 0-3 the first finger, 16-19 the fifth.
  const auto grid = hand.target_writes().back();
  EXPECT_EQ(grid[0][0], 0.1);
  EXPECT_EQ(grid[0][3], 0.4);
  EXPECT_EQ(grid[4][0], 0.1 * 17);
  EXPECT_EQ(grid[4][3], 0.1 * 20);
}

// The raw publisher skips the SDK's typed set but ends in the same backend, so one publish gives
// one target write.
TEST_F(RequestsTest, PublisherSendsThroughTheBackend) {
  auto hand = add_first_hand();
  auto device = connected();
  auto publisher = Device::open_raw_publisher(*device.client(), "joint_command");
  ASSERT_TRUE(publisher.has_value()) << text_of(publisher);
  ASSERT_TRUE((*publisher)->publish(command_bytes(ramp(20))).has_value());
  EXPECT_EQ(hand.target_writes().size(), 1U);
  // Refused when the publisher is opened, with an access error. The backend's own "PUB not
  // supported" text, seen in JointCommandTable, does not come up on this way.
  EXPECT_EQ(text_of(Device::open_raw_publisher(*device.client(), "joint/target_position")),
            "Access denied for 'joint/target_position': resource does not support PUB operation");
}

// handler_as gives the backend as the asked type only if it is one. For an entry with another
// backend it returns null, so callers have to test the pointer.
TEST_F(RequestsTest, HandlerIsOnlyTheFirstHandsBackend) {
  add_first_hand();
  auto device = connected();
  EXPECT_NE(composite(device), nullptr);

  auto fake = std::make_shared<client::testing::FakeBackend>();
  auto entry = std::make_shared<client::DeviceEntry>("other", "SN", client::DiscoveredDevice{},
                                                     fake);
  EXPECT_EQ(Device::handler_as<KivoHandComposite>(*entry), nullptr);
}

TEST_F(RequestsTest, ControllerFiltersTargetsUntilReleased) {
  auto hand = add_first_hand();
  auto device = connected();
  auto backend = composite(device);
  auto controller = backend->create_realtime_controller(true, 5.0);
  ASSERT_TRUE(controller.has_value()) << text_of(controller);
  EXPECT_TRUE(hand.controller_attached());

  // While a controller is attached, a target goes to its filter and set still reports success, so
  // success alone does not mean that the target was written to the hand directly.
  ASSERT_TRUE(device.set("joint/target_position", HandJointCommand{0, ramp(20), {}, {}}));
  EXPECT_TRUE(hand.target_writes().empty()) << "the controller's filter takes the targets";

  // The controller is moved in, so the test keeps no share of it and this release is the last one.
  // The same set then writes straight to the hand again.
  backend->release_realtime_controller(std::move(*controller));
  EXPECT_FALSE(hand.controller_attached());
  ASSERT_TRUE(device.set("joint/target_position", HandJointCommand{0, ramp(20), {}, {}}));
  EXPECT_EQ(hand.target_writes().size(), 1U);
}

// Walks through who may share a controller. The stream opens one implicitly at 1000 Hz. With false
// as first argument, a request takes whatever is active, even though it asked for 250 Hz; with
// true, the cutoff has to match, so 5 Hz is refused and 1000 Hz gets the same object.
TEST_F(RequestsTest, OneControllerPerHand) {
  add_first_hand();
  auto device = connected();
  auto backend = composite(device);
  // Has to stay in scope for the whole test: it is what keeps the implicit controller active.
  auto stream = Device::open_stream(*device.client(), "joint/states");
  ASSERT_TRUE(stream.has_value());
  auto implicit = backend->create_realtime_controller(false, 250.0);
  ASSERT_TRUE(implicit.has_value());

  EXPECT_EQ(text_of(backend->create_realtime_controller(true, 5.0)),
            "invalid argument: a realtime controller is already active at 1000 Hz; close it (and "
            "any joint/states subscription that implicitly opened it) before attaching a 5 Hz "
            "controller, or open the realtime controller before subscribing to joint/states");
  auto strict = backend->create_realtime_controller(true, 1000.0);
  ASSERT_TRUE(strict.has_value());
  EXPECT_EQ(strict->get(), implicit->get()) << "the lenient request shared it too";
  // A cutoff that is no usable number is refused for itself, although a controller is active and
  // the mismatch error would also apply.
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), -1.0}) {
    EXPECT_EQ(text_of(backend->create_realtime_controller(true, bad)),
              fmt::format("invalid argument: cutoff_hz must be finite and non-negative, got {}",
                          base::num::plain(bad)));
  }
}

// A controller the program still holds never strands the hand: disconnect
// lets it go of the hand and releases the claim at once, the held object
// fails as on a closed session, and the hand connects again in this process.
TEST_F(RequestsTest, CloseWhileAProgramHoldsTheController) {
  auto hand = add_first_hand();
  // Optional so that the old device can be dropped by hand at the end, after the hand has been
  // connected again.
  std::optional<Device> device = connected();
  auto backend = composite(*device);
  auto held = backend->create_realtime_controller(true, 5.0);
  ASSERT_TRUE(held.has_value());

  ASSERT_TRUE(manager_->disconnect("hand").has_value());
  EXPECT_FALSE(hand.claimed());
  // Register 11 of each of the 20 joints must read 0 after the disconnect, although the program
  // still holds a controller that could have kept the session open.
  for (int k = 0; k < 20; ++k) {
    EXPECT_EQ(sim::from_buffer<std::uint8_t>(hand.register_value(native::testing::joint_reg(k, 11))),
              0)
        << "joint " << k << " disabled all the same";
  }
  EXPECT_FALSE(backend->is_connected());
  // A closed backend answers "Disconnected" to GET, SET and PUB alike, before it touches the bus.
  EXPECT_EQ(bytes_text(backend->composite_get("input_voltage")), "Disconnected");
  EXPECT_EQ(text_of(backend->composite_set("joint/target_position", command_bytes(ramp(20)))),
            "Disconnected");
  EXPECT_EQ(text_of(backend->publish("joint_command", command_bytes(ramp(20)))), "Disconnected");
  EXPECT_EQ(text_of((*held)->get_actual_position()), native::NativeError::session_closed().message());
  EXPECT_EQ(text_of((*held)->set_target_position({})), native::NativeError::session_closed().message());

  // Connects while the old controller, backend and device are still alive, which works only if the
  // disconnect gave up the claim.
  auto again = connected();
  EXPECT_TRUE(hand.claimed());
  EXPECT_TRUE(composite(again)->composite_get("input_voltage").has_value());
  // The old objects go while the new session owns the hand. The bus must count no misuse from
  // their late clean-up.
  held->reset();
  backend.reset();
  device.reset();
  EXPECT_EQ(bus().misuse_count(), 0U);
}

// The manager's disconnect has already closed the backend, so closing it again finds no open
// session to disable the joints through. That failure ends as one warning and does not reach the
// caller.
TEST_F(RequestsTest, SecondCloseOnlyLogsTheDisableFailure) {
  auto hand = add_first_hand();
  auto device = connected();
  auto backend = composite(device);
  ASSERT_TRUE(manager_->disconnect("hand").has_value());
  EXPECT_FALSE(hand.claimed());

  // Starts after the first close, so the single record below can come from the second one alone.
  kivo::log::ScopedCapture capture("warn");
  backend->close();
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].message,
            "[KH0001] kivo_hand disconnect: disable_all failed: hand session is closed (device was "
            "disconnected)");
}

// Checks two steps in a row: native error to client error by map_native_error, then client error
// to SDK error by from_client_error. Kind and text are checked apart because they do not follow
// each other: feature_unsupported has kind Unsupported, but its text starts with "Protocol error".
TEST(MapNativeError, Table) {
  using CK = client::ClientError::Kind;
  struct Case {
    NativeError error;
    // Callers branch on the kind, not the text.
    CK kind;
    std::string text;
    // What the SDK, and so Python, shows.
    std::string shown;
  };
  const auto as_internal = [](const std::string& text) { return "Internal error: " + text; };
  const std::string lost = "Protocol error: device disconnected";
  const std::string busy = "Protocol error: device busy";
  // Built from the native error's own message, so those rows check how it is wrapped and not its
  // wording. The invalid_arg row spells the text out in full.
  const auto refused = [](const NativeError& e) { return "Protocol error: native: " + e.message(); };
  // A lost device and a closed session share the kind Disconnected but not the text: the first
  // reads "Protocol error: device disconnected", the second plain "Disconnected". The second is
  // also the one row the SDK does not prefix with "Internal error: ".
  const std::vector<Case> cases = {
      {NativeError::usb_not_found(0x0483, 0x2000, std::nullopt), CK::Disconnected, lost,
       as_internal(lost)},
      {NativeError::usb_io("x"), CK::Disconnected, lost, as_internal(lost)},
      {NativeError::tactile_connection_lost(), CK::Disconnected, lost, as_internal(lost)},
      {NativeError::usb_busy(), CK::Session, busy, as_internal(busy)},
      {NativeError::usb_busy_here(), CK::Session, busy, as_internal(busy)},
      {NativeError::session_closed(), CK::Disconnected, "Disconnected", "Device disconnected"},
      {NativeError::timeout(500), CK::OperationTimeout, "Protocol error: timeout",
       "Internal error: Protocol error: timeout"},
      {NativeError::tactile_frame_timeout(), CK::OperationTimeout, "Protocol error: timeout",
       "Internal error: Protocol error: timeout"},
      {NativeError::feature_unsupported("effort feedback"), CK::Unsupported,
       "Protocol error: unsupported: effort feedback",
       "Internal error: Protocol error: unsupported: effort feedback"},
      {NativeError::controller_alive(), CK::Protocol, refused(NativeError::controller_alive()),
       as_internal(refused(NativeError::controller_alive()))},
      {NativeError::init_failed("no"), CK::Protocol, refused(NativeError::init_failed("no")),
       as_internal(refused(NativeError::init_failed("no")))},
      {NativeError::firmware_too_old("1.0.0", "1.2.0"), CK::Unsupported,
       refused(NativeError::firmware_too_old("1.0.0", "1.2.0")),
       as_internal(refused(NativeError::firmware_too_old("1.0.0", "1.2.0")))},
      {NativeError::invalid_arg("bad"), CK::Protocol, "Protocol error: native: invalid argument: bad",
       "Internal error: Protocol error: native: invalid argument: bad"},
      {NativeError::tactile_bad_status(native::TactileWireStatus::BadCrc), CK::Protocol,
       refused(NativeError::tactile_bad_status(native::TactileWireStatus::BadCrc)),
       as_internal(refused(NativeError::tactile_bad_status(native::TactileWireStatus::BadCrc)))},
      {NativeError::tactile_multiple_devices({"A", "B"}), CK::Protocol,
       refused(NativeError::tactile_multiple_devices({"A", "B"})),
       as_internal(refused(NativeError::tactile_multiple_devices({"A", "B"})))},
      {NativeError::tactile_bootloader_invalid_magic(), CK::Protocol,
       refused(NativeError::tactile_bootloader_invalid_magic()),
       as_internal(refused(NativeError::tactile_bootloader_invalid_magic()))},
      {NativeError::internal("boom"), CK::Internal, refused(NativeError::internal("boom")),
       as_internal(refused(NativeError::internal("boom")))},
  };
  for (const auto& c : cases) {
    const auto mapped = map_native_error(c.error);
    EXPECT_EQ(mapped.message(), c.text);
    EXPECT_EQ(mapped.kind(), c.kind) << c.text;
    EXPECT_EQ(from_client_error(mapped).message(), c.shown);
  }
  // A busy device is held by another session, as a device link refuses it.
  EXPECT_EQ(map_native_error(NativeError::usb_busy()).session_error().kind(),
            client::SessionError::Kind::AlreadyExists);
}

// tactile takes a slash or a dot after it, joint only a slash. A bare "tactile", a leading slash
// and a capital letter all give Unknown. `rest` is the part after the tactile separator, the whole
// path for a hand value, and empty otherwise.
TEST(ParsePath, Table) {
  using Kind = HandPath::Kind;
  struct Case {
    std::string_view path;
    Kind kind;
    std::string_view rest;
  };
  const std::vector<Case> cases = {
      {"tactile/status", Kind::TactileStatus, "status"},
      {"tactile.status", Kind::TactileStatus, "status"},
      {"tactile/", Kind::Tactile, ""},
      {"tactile.device_info", Kind::Tactile, "device_info"},
      {"tactile", Kind::Unknown, ""},
      {"joint/states", Kind::JointStates, ""},
      {"joint.states", Kind::Unknown, ""},
      {"joint_command", Kind::JointTarget, ""},
      {"joint/target_position", Kind::JointTarget, ""},
      {"product_sn", Kind::HandValue, "product_sn"},
      {"/product_sn", Kind::Unknown, ""},
      {"Temperature", Kind::Unknown, ""},
  };
  for (const auto& c : cases) {
    const auto p = parse_path(c.path);
    EXPECT_EQ(p.kind, c.kind) << c.path;
    EXPECT_EQ(p.rest, c.rest) << c.path;
  }
}

// The arguments are whether a glove is attached, the time of its last frame and the time now, in
// milliseconds. Without a glove the age is 0, although 1000 - 500 would give 500.
TEST(TactileLinkStatus, AgeOfTheLastFrame) {
  EXPECT_EQ(tactile_link_status(false, 500, 1000).state, 0);
  EXPECT_EQ(tactile_link_status(false, 500, 1000).last_frame_age_ms, 0U);
  EXPECT_EQ(tactile_link_status(true, 0, 1000).last_frame_age_ms, 0U) << "no frame yet";
  EXPECT_EQ(tactile_link_status(true, 400, 1000).last_frame_age_ms, 600U);
  EXPECT_EQ(tactile_link_status(true, 2000, 1000).last_frame_age_ms, 0U) << "clock set back";
  // The difference is 2^32 + 1, which does not fit the 32-bit age field; its low 32 bits are 1.
  EXPECT_EQ(tactile_link_status(true, 1, (1ULL << 32) + 2).last_frame_age_ms, 1U) << "low 32 bits";
  EXPECT_EQ(tactile_link_status(true, 1, 2).state, 1);
  // The age is passed first but the state is encoded first. 300 is 2 * 128 + 44, so its varint is
  // 0xAC (44 with the top bit set) and then 0x02.
  EXPECT_EQ(encode_tactile_status(300, 1), (std::vector<std::uint8_t>{0x01, 0xAC, 0x02}));
}

}  // namespace
}  // namespace kivo::sdk::families::hand::testing
