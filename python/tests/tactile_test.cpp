// The first hand's tactile glove view, tactile diagnostics and joint command
// publisher over a scripted native-backend device.
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/payload/codec.hpp"
#include "core/schema/records.hpp"
#include "python/device/bind_device.hpp"
#include "python/tests/device_fixture.hpp"
#include "python/tests/py_test_util.hpp"
#include "sdk/error/client_errors.hpp"
#include "sdk/hub/hub.hpp"
#include "sdk/hub/tests/fake_client.hpp"

namespace kivo::python {
namespace {

namespace schema = core::schema;
using sdk::testing::TableRow;
using sdk::testing::kGet;
using sdk::testing::kPub;
using sdk::testing::kSub;
using testing::outcome;
using testing::repr_of;

// Each path allows a single kind of access. The handedness row has schema id 0 and is answered
// with one plain byte, while the other replies and frames are encoded records.
const std::vector<TableRow> kHandTable = {
    {"joint_command", 0x0212, 0, kPub},
    {"tactile/handedness", 0, 0, kGet},
    {"tactile/device_info", 0x0222, 0, kGet},
    {"tactile/diagnostics", 0x0221, 0, kGet},
    {"tactile/pressure_frame", 0x0220, 0, kSub},
};

// A `KivoHand` over a scripted hand on the native backend, registered with the
// hub, as `hand` in a Python scope.
struct Fixture : testing::DeviceFixture {
  explicit Fixture(std::string sn)
      : DeviceFixture(std::move(sn), kHandTable, 0x0003, sdk::device::BackendKind::Native) {
    // The import comes before the cast below, since pybind11 can cast a C++ object only once its
    // class is registered.
    auto k = py::module_::import("kivo_sdk");
    scope["k"] = k;
    // The name given here is what Python later reads back as `device_name`.
    scope["hand"] = k.attr("KivoHand")(py::cast(KivoDeviceHandle{"hand", device()}));
  }
};

template <class T>
std::vector<std::uint8_t> postcard(const T& value) {
  // Uses the production codec, so scripted replies and expected payloads have the same byte layout
  // as the real records.
  return core::payload::postcard_encode(value);
}

TEST(KivoTactileGlove, ReadsUnderTheTactileNamespace) {
  Fixture f("TAC1");
  struct Case {
    std::uint8_t byte;
    const char* name;
  };
  // The number is passed on unchanged, while the name folds whatever is not 0 or 1 into 'Unknown';
  // 2 and 255 stand for the nearest and the farthest such value.
  for (const Case c : {Case{0, "'Left'"}, Case{1, "'Right'"}, Case{2, "'Unknown'"},
                       Case{255, "'Unknown'"}}) {
    f.client->set_reply("tactile/handedness", std::vector<std::uint8_t>{c.byte});
    EXPECT_EQ(f.run("hand.tactile.handedness()"), std::to_string(c.byte));
    EXPECT_EQ(f.run("hand.tactile.handedness_name()"), c.name);
  }
  schema::TactileGloveDeviceInfo info{"TG-7", {1, 2, 0, 0}, {3, 4, 5, 6}};
  f.client->set_reply("tactile/device_info", postcard(info));
  EXPECT_EQ(f.run("(type(hand.tactile.device_info()).__name__, hand.tactile.device_info().serial)"),
            "('TactileGloveDeviceInfo', 'TG-7')");
  schema::TactileGloveDiagnostics diag{1000, 42, 1, 2, 3};
  f.client->set_reply("tactile/diagnostics", postcard(diag));
  EXPECT_EQ(f.run("hand.tactile.diagnostics().frame_count"), "42");
  // The same resource by a second route. One scripted reply serves both reads, as a reply stays in
  // place until it is replaced.
  EXPECT_EQ(f.run("hand.tactile_diagnostics().get().frame_count"), "42");
  // Every access of the getter builds a new view.
  EXPECT_EQ(f.run("(type(hand.tactile).__name__, hand.tactile is hand.tactile)"),
            "('KivoTactileGlove', False)");
}

TEST(KivoTactileGlove, WithoutAGloveEachMethodRaisesTheBackendsText) {
  Fixture f("TAC2");
  for (const char* path : {"tactile/handedness", "tactile/device_info", "tactile/diagnostics"}) {
    // An unexpected value as the reply makes the GET fail. The subscription needs its own hook
    // below, because it fails on opening and not on a reply.
    f.client->set_reply(path, std::unexpected(client::ClientError::protocol("tactile_not_present")));
  }
  f.client->fail_subscribe("tactile/pressure_frame",
                           client::ClientError::protocol("tactile_not_present"));
  // The expected text is built by the SDK's own error mapping, so this test checks that the
  // message arrives in Python unaltered and does not fix its wording.
  const std::string text =
      "KivoException: " +
      sdk::from_client_error(client::ClientError::protocol("tactile_not_present")).message();
  for (const char* expr :
       {"hand.tactile.handedness()", "hand.tactile.handedness_name()", "hand.tactile.device_info()",
        "hand.tactile.diagnostics()", "hand.tactile_diagnostics().get()",
        "hand.tactile.subscribe_pressure_frame()"}) {
    // `handedness_name()` has to raise as well: an absent glove must not be reported as 'Unknown'.
    EXPECT_EQ(f.run(expr), text) << expr;
  }
}

TEST(KivoTactileGlove, PressureFramesArriveAsRecords) {
  Fixture f("TAC3");
  schema::TactileGloveFrame frame{1, 7, 99, std::vector<float>(768, 0.5f)};
  // Loaded before the subscription exists, so the frame is there to be delivered as soon as it
  // opens.
  f.client->preload("tactile/pressure_frame", {base::Bytes(postcard(frame))});
  // `recv` returns None until the frame has come through, hence the polling. The deadline turns a
  // lost frame into a failed comparison after ten seconds instead of a hang.
  f.exec(R"(
import time
sub = hand.tactile.subscribe_pressure_frame()
deadline = time.monotonic() + 10
got = sub.recv()
while got is None and time.monotonic() < deadline:
    time.sleep(0.005)
    got = sub.recv()
)");
  EXPECT_EQ(f.run("(type(got).__name__, got.handedness, got.sequence, len(got.pressure))"),
            "('TactileGloveFrame', 1, 7, 768)");
}

TEST(HandJointCommandPublisher, SendsNumberedCommandsAndClosesForGood) {
  Fixture f("TAC4");
  f.exec(R"(
res = hand.joint_command()
pub = res.publish()
cmds = [k.JointCommand(0.1 * i, -1.0, 2.5) for i in range(20)]
)");
  EXPECT_EQ(f.run("type(pub).__module__ + '.' + type(pub).__name__"),
            "'kivo_sdk.JointCommandPublisher'");
  EXPECT_EQ(f.run("(res.device.serial_number, res.device.device_name)"), "('TAC4', 'hand')");
  // `seq` is the number that the next send will take, not the last one used.
  EXPECT_EQ(f.run("repr(pub)"), "'JointCommandPublisher(seq=0)'");
  EXPECT_EQ(f.run("pub.send(cmds)"), "None");
  EXPECT_EQ(f.run("repr(pub)"), "'JointCommandPublisher(seq=1)'");
  // A wrong count is refused before a number is taken.
  EXPECT_EQ(f.run("pub.send(cmds[:19])"), "ValueError: joints must have 20 elements (got 19)");
  EXPECT_EQ(f.run("pub.send(cmds + cmds[:1])"), "ValueError: joints must have 20 elements (got 21)");
  // Still 1 after both refusals, so a bad list leaves no gap in the numbers that the device sees.
  EXPECT_EQ(f.run("repr(pub)"), "'JointCommandPublisher(seq=1)'");
  EXPECT_EQ(f.run("pub.send(cmds)"), "None");

  auto payloads = f.client->payloads();
  ASSERT_EQ(payloads.size(), 2u);
  for (std::uint32_t seq = 0; seq < 2; ++seq) {
    schema::HandJointCommand want{seq, {}, {}, {}};
    // Rebuilds the record by hand, with the joints split into three parallel lists instead of one
    // list of commands.
    for (int i = 0; i < 20; ++i) {
      // The JointCommand's f32, widened.
      want.position.push_back(static_cast<double>(static_cast<float>(0.1 * i)));
      want.velocity.push_back(-1.0);
      want.effort.push_back(2.5);
    }
    EXPECT_EQ(payloads[seq], postcard(want)) << seq;
    // One byte for the number, then three lists of one length byte and 20 doubles of 8 bytes: 1 +
    // 3 * 161 = 484.
    EXPECT_EQ(payloads[seq].size(), 1u + 3u * 161u);
  }

  EXPECT_EQ(f.run("(pub.close(), pub.close())"), "(None, None)");
  // After close the number is still taken, then the send fails.
  EXPECT_EQ(f.run("pub.send(cmds)"), "KivoException: Device disconnected");
  // Two good sends and one failed send make 3, although the device holds just two payloads.
  EXPECT_EQ(f.run("repr(pub)"), "'JointCommandPublisher(seq=3)'");
  EXPECT_EQ(f.client->payloads().size(), 2u);
  // A new publisher counts from 0 again.
  EXPECT_EQ(f.run("repr(res.publish())"), "'JointCommandPublisher(seq=0)'");
}

TEST(HandJointCommandPublisher, NumbersAbove127AreVarints) {
  Fixture f("TAC5");
  // 301 sends use the numbers 0 to 300, so a payload's index equals its number.
  f.exec(R"(
pub = hand.joint_command().publish()
cmds = [k.JointCommand(0.0, 0.0, 0.0)] * 20
for _ in range(301):
    pub.send(cmds)
)");
  auto payloads = f.client->payloads();
  ASSERT_EQ(payloads.size(), 301u);
  // 128 is the first number that needs two bytes: its low seven bits are 0 with the continuation
  // bit set, then 1 for the next group.
  EXPECT_EQ(payloads[128][0], 0x80);
  EXPECT_EQ(payloads[128][1], 0x01);
  const auto& p300 = payloads[300];
  ASSERT_GE(p300.size(), 3u);
  EXPECT_EQ(p300[0], 0xAC);
  EXPECT_EQ(p300[1], 0x02);
  // 0x14 is 20, the length of the first list. Finding it here proves that the number took exactly
  // two bytes.
  EXPECT_EQ(p300[2], 0x14);
  EXPECT_EQ(p300.size(), 2u + 3u * 161u);
}

// Taking a number and publishing must be one step under contention. Were they separate, one thread
// could take 5, another take 6 and publish first, and the payload at index 5 would carry 6.
TEST(HandJointCommandPublisher, ThreadsSharingOnePublisherGetDistinctNumbers) {
  Fixture f("TAC6");
  f.exec(R"(
import threading
pub = hand.joint_command().publish()
cmds = [k.JointCommand(0.0, 0.0, 0.0)] * 20
def worker():
    for _ in range(50):
        pub.send(cmds)
threads = [threading.Thread(target=worker) for _ in range(4)]
for t in threads: t.start()
for t in threads: t.join()
)");
  auto payloads = f.client->payloads();
  // Four threads with 50 sends each. A send that raised would end its thread early and show up
  // here as a missing payload.
  ASSERT_EQ(payloads.size(), 200u);
  std::vector<std::uint32_t> seqs;
  for (const auto& p : payloads) {
    auto rec = core::payload::postcard_decode<schema::HandJointCommand>(p);
    ASSERT_TRUE(rec);
    seqs.push_back(rec->seq);
  }
  // Numbers and publishes in the same order, none twice.
  for (std::uint32_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i);
}

}  // namespace
}  // namespace kivo::python
