// KivoHand's composite methods, realtime controller and info resources from
// Python, on the device library's stand-in: hands on its simulated bus (sides,
// firmware, registers), with or without a paired tactile glove.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/support.hpp"
#include "native/devlib/sim/control.hpp"
#include "python/tests/py_test_util.hpp"
#include "python/values/typed_values.hpp"
#include "zenoh/tests/netns.hpp"

namespace kivo::python {
namespace {

namespace sim = kivohandcpp::sim;
using testing::outcome;
using testing::repr_of;

constexpr const char* kSessionClosed = "hand session is closed (device was disconnected)";

sim::Buffer8 dbl(double v) { return sim::to_buffer(v); }
std::int32_t joint_reg(int k, int offset) { return sim::joint_register(k / 4, k % 4, offset); }

// A hand "KH-1" on a fresh bus (right side, the given firmware, product
// serial `sn`) with per-joint registers set, and a right glove unless
// `glove` is false; connected as `hand` and disconnected at the end.
struct HandFixture {
  sim::SimHand hand;
  py::dict scope;

  explicit HandFixture(bool glove = true, kivohandcpp::data::FirmwareVersionData fw = {1, 2, 0, 0},
                       const std::string& sn = "KH0001")
      : hand(add_hand(fw, sn)) {
    if (glove) {
      sim::Bus::instance().add_glove({.serial = "GLVK-0001", .bus_number = 2,
                                      .device_address = 10, .handedness = 1});
    }
    scope["k"] = py::module_::import("kivo_sdk");
    const auto connected = exec(R"(
m = k.SdkManager.instance()
m.disconnect_all()
hand = m.connect(address="usb:0483:2000:KH-1", device_name="hand",
                 options=k.ConnectOptions(enable_bridge=False))
)");
    EXPECT_EQ(connected, "ok");
  }
  ~HandFixture() {
    exec("m.disconnect_all()");
    sim::Bus::instance().reset();
  }

  static sim::SimHand add_hand(kivohandcpp::data::FirmwareVersionData fw, const std::string& sn) {
    auto& bus = sim::Bus::instance();
    bus.reset();
    auto h = bus.add_hand({.usb_serial = "KH-1", .bus_number = 2, .device_address = 9,
                           .firmware = fw});
    h.set_register(0, sim::to_buffer<std::uint8_t>(0));
    h.set_register(1, sim::to_buffer<std::uint32_t>(0x01020300));
    for (int r = 0; r < 6; ++r) {
      sim::Buffer8 value{};
      for (std::size_t b = 0; b < 4; ++b) {
        const std::size_t i = 4 * static_cast<std::size_t>(r) + b;
        value[b] = i < sn.size() ? static_cast<std::uint8_t>(sn[i]) : 0;
      }
      h.set_register(4 + r, value);
    }
    h.set_register(11, sim::to_buffer(36.5f));
    h.set_register(12, sim::to_buffer(24.25f));
    for (int k = 0; k < 20; ++k) {
      h.set_register(joint_reg(k, 6), dbl(1.0 + 0.25 * k));
      h.set_register(joint_reg(k, 7), sim::to_buffer(24.0f));
      h.set_register(joint_reg(k, 8), sim::to_buffer(36.5f));
      h.set_register(joint_reg(k, 10), sim::to_buffer<std::uint32_t>(k == 3 ? 26 : 0));
      h.set_register(joint_reg(k, 14), dbl(1.5 + k));
      h.set_register(joint_reg(k, 15), dbl(-0.5 - k));
    }
    return h;
  }

  // repr of the expression's value, or the error it raised.
  std::string run(const std::string& expr) {
    std::string got;
    auto r = outcome([&] { got = repr_of(py::eval(expr, scope)); });
    return r == "ok" ? got : r;
  }
  std::string exec(const std::string& code) {
    return outcome([&] { py::exec(code, scope); });
  }
};

TEST(KivoHandClass, CompositeMethodsReadAndWriteEveryJoint) {
  HandFixture f;
  EXPECT_EQ(f.run("hand.get_all_effort_limit()[:3]"), "[1.0, 1.25, 1.5]");
  EXPECT_EQ(f.run("len(hand.get_all_effort_limit())"), "20");
  EXPECT_EQ(f.run("[l[19] for l in hand.get_soft_limits()]"), "[20.5, -19.5]");
  EXPECT_EQ(f.run("type(hand.get_soft_limits()).__name__"), "'tuple'");
  EXPECT_EQ(f.run("hand.get_all_diagnostics()[3]"),
            "KivoHandJointDiagnostics(bus_voltage=24.00V, temperature=36.5°C, "
            "error_code=0x0000001A)");
  EXPECT_EQ(f.run("(hand.get_all_diagnostics()[0].error_code, len(hand.get_all_diagnostics()))"),
            "(0, 20)");
  EXPECT_EQ(f.run("(lambda s: (s.header.seq, s.header.frame_id, s.velocity, s.effort, "
                  "len(s.position), s.header.timestamp_us > 0))(hand.read_joint_state())"),
            "(0, '', [], [], 20, True)");

  struct Write {
    const char* call;
    int offset;
    sim::Buffer8 value;
  };
  for (const auto& w : {Write{"hand.enable()", 11, sim::to_buffer<std::uint8_t>(1)},
                        Write{"hand.disable()", 11, sim::to_buffer<std::uint8_t>(0)},
                        Write{"hand.clear_all_faults()", 9, sim::to_buffer<std::uint8_t>(1)},
                        Write{"hand.set_all_effort_limit(2.5)", 6, dbl(2.5)},
                        Write{"hand.set_all_effort_limit(3)", 6, dbl(3.0)}}) {
    f.hand.clear_requests();
    ASSERT_EQ(f.run(w.call), "None") << w.call;
    const auto writes = f.hand.writes();
    ASSERT_EQ(writes.size(), 20U) << w.call;
    for (int k = 0; k < 20; ++k) {
      EXPECT_EQ(writes[static_cast<std::size_t>(k)].index, joint_reg(k, w.offset)) << w.call;
      EXPECT_EQ(writes[static_cast<std::size_t>(k)].value, w.value) << w.call;
    }
  }
  f.hand.clear_requests();
  EXPECT_EQ(f.run("hand.set_all_effort_limit('x')").rfind("TypeError: argument 'amps'", 0), 0U);
  EXPECT_TRUE(f.hand.writes().empty());

  EXPECT_EQ(f.run("hand.handedness_name()"), "'Right'");
  f.hand.set_register(0, sim::to_buffer<std::uint8_t>(1));
  EXPECT_EQ(f.run("hand.handedness_name()"), "'Left'");
  f.hand.set_register(0, sim::to_buffer<std::uint8_t>(2));
  EXPECT_EQ(f.run("hand.handedness_name()"), "'Unknown'");

  EXPECT_EQ(f.exec("m.disconnect('hand')"), "ok");
  for (const char* call : {"hand.enable()", "hand.get_all_effort_limit()", "hand.read_joint_state()"}) {
    EXPECT_EQ(f.run(call), std::string("RuntimeError: ") + kSessionClosed) << call;
  }
  EXPECT_EQ(f.run("len(hand.joints())"), "20");
}

TEST(KivoHandClass, InfoResourcesAndTheTactileGlove) {
  HandFixture f;
  EXPECT_EQ(f.run("[hand.temperature().get(), hand.input_voltage().get()]"), "[36.5, 24.25]");
  EXPECT_EQ(f.run("hand.firmware_version().get()"), std::to_string(0x01020300));
  EXPECT_EQ(f.run("hand.product_sn().get()"), "'KH0001'");
  EXPECT_EQ(f.run("hand.handedness().get()"), "0");
  EXPECT_EQ(f.run("type(hand.handedness()) is not k.HandednessResource"), "True");
  EXPECT_EQ(f.run("hand.tactile_handedness().get()"), "1");
  EXPECT_EQ(f.run("(lambda i: (i.serial, i.hw_revision))(hand.tactile_device_info().get())"),
            "('GLVK-0001', b'\\x01\\x00\\x00\\x00')");
  EXPECT_EQ(f.run("hand.is_tactile_attached()"), "True");

  // The class has no constructor: its objects come from the SDK.
  f.scope["cmd20"] = value_to_py(core::schema::HandJointCommand{0, std::vector(20, 0.1), {}, {}});
  f.scope["cmd19"] = value_to_py(core::schema::HandJointCommand{0, std::vector(19, 0.1), {}, {}});
  f.hand.clear_requests();
  EXPECT_EQ(f.run("hand.joint_target_position().set(cmd20)"), "None");
  EXPECT_EQ(f.hand.target_writes().size(), 1U);
  const auto refused = f.run("hand.joint_target_position().set(cmd19)");
  EXPECT_EQ(refused.rfind("KivoException: ", 0), 0U) << refused;
  EXPECT_NE(refused.find("invalid argument: expected 20 position values, got 19"),
            std::string::npos)
      << refused;
  EXPECT_EQ(f.hand.target_writes().size(), 1U);
  EXPECT_EQ(f.run("hand.joint_target_position().set([0.1] * 20)").rfind(
                "TypeError: argument 'value'", 0),
            0U);
  EXPECT_EQ(f.run("hasattr(hand.joint_target_position(), 'get')"), "False");
}

TEST(KivoHandClass, WithoutAGloveAndAllZeroSerial) {
  HandFixture f(false, {1, 2, 0, 0}, std::string(24, '0'));
  EXPECT_EQ(f.run("hand.product_sn().get()"), "''");
  EXPECT_EQ(f.run("hand.is_tactile_attached()"), "False");
  EXPECT_EQ(f.run("hand.tactile_handedness().get()").rfind("KivoException: ", 0), 0U);
}

// A connect by serial number scans, which broadcasts: in a network namespace of its own.
TEST(KivoHandClass, ConnectBySerialNumber) {
  KZ_IN_NETNS();
  auto& bus = sim::Bus::instance();
  bus.reset();
  bus.add_hand({.usb_serial = "X", .bus_number = 3, .device_address = 2})
      .set_register(0, sim::to_buffer<std::uint8_t>(0));
  py::dict scope;
  scope["k"] = py::module_::import("kivo_sdk");
  py::exec("k.SdkManager.instance().disconnect_all()\nh = k.KivoHand.connect_sn('X')", scope);
  EXPECT_EQ(repr_of(py::eval("(type(h).__name__, h.device_name, h.serial_number)", scope)),
            "('KivoHand', 'kivo_hand', 'X')");
  EXPECT_EQ(outcome([&] { py::eval("k.KivoHand.connect_sn(5)", scope); }).rfind(
                "TypeError: argument 'sn'", 0),
            0U);
  py::exec("k.SdkManager.instance().disconnect_all()", scope);
  bus.reset();
}

// The first hand's streaming classes in both forms: the payload type of each
// form, the callback's counters and `is_active`.
TEST(KivoHandClass, StreamingResourcesInBothForms) {
  HandFixture f;
  struct Row {
    std::string accessor, dtype;
  };
  for (const Row& row : {Row{"joint_states", "HandJointStates"},
                         Row{"tactile_status", "TactileGloveStatus"}}) {
    // The worker needs the interpreter lock: the wait sleeps in Python.
    ASSERT_EQ(f.exec("import time\n"
                     "r = hand." + row.accessor + "()\n"
                     "sub = r.subscribe()\n"
                     "got = []\n"
                     "cb = r.subscribe_with_callback(callback=got.append, on_error=None)\n"
                     "del r\n"
                     "active = cb.is_active\n"
                     "deadline = time.monotonic() + 20\n"
                     "while cb.received_count < 2 or sub.recv() is None:\n"
                     "    assert time.monotonic() < deadline, 'no records'\n"
                     "    time.sleep(0.001)\n"
                     "cb.close()\n"
                     "sub.close()\n"),
              "ok")
        << row.accessor;
    const std::string name = "'" + row.dtype + "'";
    EXPECT_EQ(f.run("(sub.dtype, cb.dtype, type(got[0]).__name__, cb.error_count)"),
              "(" + name + ", " + name + ", " + name + ", 0)");
    EXPECT_EQ(f.run("(active, cb.is_active)"), "(True, False)");
  }
  // Both forms of joint/states closed: the controller they opened goes too.
  EXPECT_TRUE(kivo::testing::eventually([&] { return !f.hand.controller_attached(); }));
}

TEST(RealtimeController, SharesOneNativeControllerWithTheStateStream) {
  HandFixture f;
  ASSERT_EQ(f.exec("sub = hand.joint_states().subscribe()"), "ok");
  ASSERT_TRUE(kivo::testing::eventually([&] { return f.hand.controller_attached(); }));
  EXPECT_EQ(f.run("hand.realtime_controller(k.LowPass(5.0))"),
            "RuntimeError: invalid argument: a realtime controller is already active at 1000 Hz; "
            "close it (and any joint/states subscription that implicitly opened it) before "
            "attaching a 5 Hz controller, or open the realtime controller before subscribing to "
            "joint/states");
  ASSERT_EQ(f.exec("c = hand.realtime_controller(k.LowPass(1000.0))"), "ok");
  EXPECT_EQ(f.run("len(c.get_actual_position())"), "20");
  EXPECT_EQ(f.run("c.__exit__(None, None, None)"), "False");
  EXPECT_TRUE(f.hand.controller_attached()) << "the stream still holds it";
  EXPECT_EQ(f.hand.controller_attaches(), 1U);
  EXPECT_EQ(f.exec("sub.close()"), "ok");
  EXPECT_TRUE(kivo::testing::eventually([&] { return !f.hand.controller_attached(); }));
}

// A disconnect with the program's objects alive (a joint_states stream, a
// controller, the hand object) releases the hand: it connects again in this
// process, and the old objects fail as disconnected.
TEST(RealtimeController, TheHandConnectsAgainWhileItsOldObjectsLive) {
  HandFixture f;
  ASSERT_EQ(f.exec("sub = hand.joint_states().subscribe()\n"
                   "c = hand.realtime_controller(k.LowPass(1000.0))"),
            "ok");
  ASSERT_EQ(f.exec("m.disconnect('hand')"), "ok");
  EXPECT_FALSE(f.hand.claimed());
  ASSERT_EQ(f.exec("again = m.connect(address='usb:0483:2000:KH-1', device_name='hand',\n"
                   "                  options=k.ConnectOptions(enable_bridge=False))"),
            "ok");
  EXPECT_EQ(f.run("again.product_sn().get()"), "'KH0001'");
  EXPECT_EQ(f.run("c.get_actual_position()"), std::string("RuntimeError: ") + kSessionClosed);
  EXPECT_EQ(f.run("hand.read_joint_state()"), std::string("RuntimeError: ") + kSessionClosed);
  EXPECT_EQ(f.run("hand.product_sn().get()"), "KivoException: Device disconnected");
  EXPECT_EQ(f.exec("while sub.recv() is not None: pass"), "KivoException: Device disconnected");

  // A controller right after the new stream's only subscriber left.
  ASSERT_EQ(f.exec("s2 = again.joint_states().subscribe()\ns2.close()"), "ok");
  EXPECT_EQ(f.run("again.realtime_controller(k.LowPass(5.0)).__exit__(None, None, None)"),
            "False");
}

TEST(RealtimeController, TheLastHandleDetaches) {
  HandFixture f;
  ASSERT_EQ(f.exec("a = hand.realtime_controller(k.LowPass(5.0))\n"
                   "b = hand.realtime_controller(k.LowPass(5.0))"),
            "ok");
  EXPECT_EQ(f.hand.controller_attaches(), 1U);
  EXPECT_EQ(f.run("a.__exit__(None, None, None)"), "False");
  EXPECT_TRUE(f.hand.controller_attached());
  EXPECT_EQ(f.run("b.set_target_position(tuple(range(20)))"), "None");
  EXPECT_EQ(f.run("b.__exit__(None, None, None)"), "False");
  EXPECT_FALSE(f.hand.controller_attached());
  EXPECT_EQ(f.hand.controller_detaches(), 1U);

  EXPECT_EQ(f.run("b.set_target_position([0.0] * 19)"),
            "ValueError: position must have 20 elements (got 19)");
  for (const char* call : {"b.set_target_position([0.0] * 20)", "b.get_actual_position()",
                           "b.get_actual_effort()"}) {
    EXPECT_EQ(f.run(call), "RuntimeError: controller already detached") << call;
  }
  EXPECT_EQ(f.run("b.__exit__(None, None, None)"), "False");
  EXPECT_EQ(f.run("b.set_target_position('x' * 20)").rfind("TypeError: argument 'position'", 0),
            0U);

  // A `with` block detaches on the way out and lets the exception through.
  EXPECT_EQ(f.exec("with hand.realtime_controller(k.LowPass(2.5)) as c:\n"
                   "    assert c.get_actual_position() is not None\n"
                   "    raise KeyError('inside')\n"),
            "KeyError: 'inside'");
  EXPECT_EQ(f.hand.controller_attaches(), 2U);
  EXPECT_EQ(f.hand.controller_detaches(), 2U);
}

TEST(RealtimeController, BoundToItsThreadButReleasedAnywhere) {
  HandFixture f;
  ASSERT_EQ(f.exec(R"(
import threading
c = hand.realtime_controller(k.LowPass(5.0))
seen = []
def call():
    try:
        c.get_actual_position()
    except RuntimeError as e:
        seen.append(str(e))
t = threading.Thread(target=call)
t.start(); t.join()
)"),
            "ok");
  EXPECT_EQ(f.run("seen"),
            "['kivo_sdk::kivo_hand_ext::PyRealtimeController is unsendable, but sent to another "
            "thread']");
  EXPECT_TRUE(f.hand.controller_attached());
  // The last reference goes on another thread: reported, and still detached.
  ASSERT_EQ(f.exec(R"(
import sys
reports = []
sys.unraisablehook = lambda u: reports.append(str(u.exc_value))
box = [c]
del c
t = threading.Thread(target=box.clear)
t.start(); t.join()
sys.unraisablehook = sys.__unraisablehook__
)"),
            "ok");
  EXPECT_EQ(f.run("len(reports)"), "1");
  EXPECT_FALSE(f.hand.controller_attached());
  EXPECT_EQ(f.hand.controller_detaches(), 1U);
}

TEST(RealtimeController, EffortNeedsFirmware120) {
  {
    HandFixture f(true, {1, 1, 9, 0});
    ASSERT_EQ(f.exec("c = hand.realtime_controller(k.LowPass(5.0))"), "ok");
    EXPECT_EQ(f.run("c.get_actual_effort()"),
              "RuntimeError: feature unsupported by current firmware or platform: Effort feedback "
              "requires firmware version >= 1.2.0 (current: 1.1.9)");
    EXPECT_EQ(f.exec("c.__exit__(None, None, None)"), "ok");
  }
  HandFixture f(true, {1, 2, 0, 0});
  ASSERT_EQ(f.exec("c = hand.realtime_controller(k.LowPass(5.0))"), "ok");
  EXPECT_EQ(f.run("len(c.get_actual_effort())"), "20");
  EXPECT_EQ(f.exec("c.__exit__(None, None, None)"), "ok");
}

}  // namespace
}  // namespace kivo::python
