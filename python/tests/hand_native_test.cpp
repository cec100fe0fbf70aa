// The first hand's tactile glove view and joint command publisher from
// Python, on the device library's stand-in: a hand on its simulated bus,
// with or without a paired tactile glove, connected through the SDK manager.
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "native/devlib/sim/control.hpp"
#include "python/tests/py_test_util.hpp"

namespace kivo::python {
namespace {

namespace sim = kivohandcpp::sim;
using testing::outcome;
using testing::repr_of;

sim::SimHand fresh_bus_hand() {
  auto& bus = sim::Bus::instance();
  bus.reset();
  auto hand = bus.add_hand({.usb_serial = "KH-1", .bus_number = 2, .device_address = 9});
  hand.set_register(0, sim::to_buffer<std::uint8_t>(0));
  return hand;
}

// One hand on a fresh bus (handedness register 0: a right hand), with a right
// glove whose handedness byte is `glove_byte` unless that is null; connected
// as `hand` in a Python scope and disconnected again at the end.
struct Fixture {
  sim::SimHand hand;
  py::dict scope;

  explicit Fixture(std::optional<std::uint8_t> glove_byte) : hand(fresh_bus_hand()) {
    auto& bus = sim::Bus::instance();
    if (glove_byte) {
      bus.add_glove({.serial = "GLVK-0001", .bus_number = 2, .device_address = 10,
                     .handedness = *glove_byte, .frame_rate_hz = 200.0});
    }
    scope["k"] = py::module_::import("kivo_sdk");
    py::exec(R"(
m = k.SdkManager.instance()
m.disconnect_all()
hand = m.connect(address="usb:0483:2000:KH-1", device_name="hand",
                 options=k.ConnectOptions(enable_bridge=False))
)",
             scope);
  }
  ~Fixture() {
    py::exec("m.disconnect_all()", scope);
    sim::Bus::instance().reset();
  }

  // repr of the expression's value, or the error it raised.
  std::string run(const std::string& expr) {
    std::string got;
    auto r = outcome([&] { got = repr_of(py::eval(expr, scope)); });
    return r == "ok" ? got : r;
  }
  void exec(const std::string& code) { py::exec(code, scope); }
};

TEST(HandNativeTactile, HandednessBytesOfThePairedGlove) {
  struct Case {
    std::uint8_t byte;
    const char* name;
  };
  for (const Case c : {Case{0, "'Left'"}, Case{1, "'Right'"}, Case{2, "'Unknown'"}}) {
    Fixture f(c.byte);
    ASSERT_EQ(f.run("type(hand).__name__"), "'KivoHand'");
    EXPECT_EQ(f.run("hand.tactile.handedness()"), std::to_string(c.byte));
    EXPECT_EQ(f.run("hand.tactile.handedness_name()"), c.name);
    EXPECT_EQ(f.run("hand.tactile.device_info().serial"), "'GLVK-0001'");
    EXPECT_EQ(f.run("type(hand.tactile_diagnostics().get()).__name__"),
              "'TactileGloveDiagnostics'");
  }
}

TEST(HandNativeTactile, PressureFramesFromThePairedGlove) {
  Fixture f(1);
  f.exec(R"(
import asyncio
sub = hand.tactile.subscribe_pressure_frame()
async def first():
    return await asyncio.wait_for(sub.recv_async(), 20)
frame = asyncio.run(first())
)");
  EXPECT_EQ(f.run("(type(frame).__name__, frame.handedness, len(frame.pressure))"),
            "('TactileGloveFrame', 1, 768)");
}

TEST(HandNativeTactile, WithoutAGloveEachMethodRaisesTheBackendsText) {
  Fixture f(std::nullopt);
  const std::string text = f.run("hand.tactile.handedness()");
  EXPECT_TRUE(text.starts_with("KivoException: ")) << text;
  EXPECT_NE(text.find("tactile_not_present"), std::string::npos) << text;
  for (const char* expr : {"hand.tactile.handedness_name()", "hand.tactile.device_info()",
                           "hand.tactile.diagnostics()", "hand.tactile_diagnostics().get()"}) {
    EXPECT_EQ(f.run(expr), text) << expr;
  }
}

TEST(HandNativeCommands, TwentySendsAreTwentyTargetWrites) {
  Fixture f(std::nullopt);
  f.exec(R"(
pub = hand.joint_command().publish()
for n in range(20):
    pub.send([k.JointCommand(0.01 * n + 0.001 * j, 0.5, -0.5) for j in range(20)])
)");
  const auto targets = f.hand.target_writes();
  ASSERT_EQ(targets.size(), 20u);
  for (std::size_t n = 0; n < targets.size(); ++n) {
    for (std::size_t j = 0; j < 20; ++j) {
      // The command's f32, widened.
      const auto want = static_cast<double>(static_cast<float>(0.01 * n + 0.001 * j));
      EXPECT_EQ(targets[n][j / 4][j % 4], want) << n << " " << j;
    }
  }
  EXPECT_EQ(f.run("repr(pub)"), "'JointCommandPublisher(seq=20)'");
  f.exec("pub.close()");
  EXPECT_EQ(f.run("pub.send([k.JointCommand(0.0, 0.0, 0.0)] * 20)"),
            "KivoException: Device disconnected");
  EXPECT_EQ(f.run("repr(pub)"), "'JointCommandPublisher(seq=21)'");
  EXPECT_EQ(f.hand.target_writes().size(), 20u);
}

}  // namespace
}  // namespace kivo::python
