// The stand-in library's own promises, which the bridge relies on.
#include <kivohandcpp/kivohandcpp.hpp>
#include <kivohandcpp/usb_bus.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <new>
#include <thread>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/support.hpp"
#include "native/devlib/sim/control.hpp"

namespace {

using kivohandcpp::JointArray;
using kivohandcpp::device::Hand;
using kivohandcpp::device::Latch;
using kivohandcpp::protocol::Handler;
using kivohandcpp::tactile::Glove;
namespace sim = kivohandcpp::sim;
using namespace std::chrono_literals;

// 50 ms, long enough to stand apart from the 2 ms latency used below.
constexpr std::uint64_t kTimeoutNs = 50'000'000;

// The bus is one per process, so it is reset on both sides of a test; otherwise devices, faults
// and the misuse count would leak into the next one.
class DevlibTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::Bus::instance().reset(); }
  void TearDown() override { sim::Bus::instance().reset(); }

  // A null serial accepts any free hand. The product id comes before the vendor id in the
  // constructor.
  static std::unique_ptr<Hand> open(const char* serial) {
    return std::make_unique<Hand>(serial, 0x2000, 0x0483, 0);
  }
};

// The text of what `call` raises, or "no exception".
std::string thrown_text(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no exception";
}

// Packs the latch's address, not the latch, into the first bytes of the context. The latch must
// therefore outlive every request that carries it.
Handler::Buffer8 context_of(Latch& latch) {
  Handler::Buffer8 context{};
  Latch* p = &latch;
  std::memcpy(context.data(), &p, sizeof(p));
  return context;
}

std::atomic<int> g_completions{0};

// Counts the completion before releasing the latch, so a test that has finished waiting reads the
// full total from `g_completions`.
void count_down(Handler::Buffer8 context, bool success) {
  Latch* latch = nullptr;
  std::memcpy(&latch, context.data(), sizeof(latch));
  g_completions.fetch_add(1);
  latch->count_down(success);
}

// Registers 5 and 6 answer while 7 stays silent, so each round must give three completions, one of
// them a failure, and last at least the full timeout. The second round repeats this with zero
// latency.
TEST_F(DevlibTest, RequestsCompleteOnceAndAnUnansweredOneFailsAtItsTimeout) {
  auto hand = sim::Bus::instance().add_hand({.usb_serial = "H1"});
  hand.set_latency(2ms);
  hand.set_register_mode(7, sim::RegisterMode::NoAnswer);
  auto opened = open("H1");
  for (bool inline_completion : {false, true}) {
    SCOPED_TRACE(inline_completion ? "inline" : "bus thread");
    if (inline_completion) hand.set_latency(0ns);
    g_completions = 0;
    Latch latch;
    const auto start = std::chrono::steady_clock::now();
    for (std::int32_t index : {5, 6, 7}) {
      latch.count_up();
      opened->handler().read_async(index, kTimeoutNs, &count_down, context_of(latch));
    }
    // The wait returns the number of failed requests, here just register 7.
    EXPECT_EQ(latch.try_wait_internal(), 1u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::nanoseconds(kTimeoutNs));
    EXPECT_EQ(g_completions.load(), 3);
    EXPECT_EQ(latch.try_wait_internal(), 0u) << "a wait counts only the requests since the last";
  }
}

// Separates the handler's stored copy from the device's own register: the copy follows a completed
// read or write, and neither `get` nor a change on the device side refreshes it.
TEST_F(DevlibTest, WritesUpdateTheStoreOnlyWhenTheyComplete) {
  auto hand = sim::Bus::instance().add_hand({.usb_serial = "H1"});
  hand.set_register(30, sim::to_buffer(std::uint32_t{5}));
  hand.set_register_mode(31, sim::RegisterMode::Fail);
  auto opened = open("H1");
  auto& handler = opened->handler();
  EXPECT_EQ(sim::from_buffer<std::uint32_t>(handler.get(30)), 5u) << "opening reads every register";

  hand.set_register(30, sim::to_buffer(std::uint32_t{6}));
  EXPECT_EQ(sim::from_buffer<std::uint32_t>(handler.get(30)), 5u) << "get makes no traffic";
  Latch latch;
  latch.count_up();
  handler.read_async(30, kTimeoutNs, &count_down, context_of(latch));
  latch.count_up();
  handler.write_async(sim::to_buffer(std::uint32_t{9}), 32, kTimeoutNs, &count_down,
                      context_of(latch));
  latch.count_up();
  handler.write_async(sim::to_buffer(std::uint32_t{9}), 31, kTimeoutNs, &count_down,
                      context_of(latch));
  // Of the three requests only the write to register 31 fails, so the latch reports 1.
  EXPECT_EQ(latch.try_wait_internal(), 1u);
  EXPECT_EQ(sim::from_buffer<std::uint32_t>(handler.get(30)), 6u);
  EXPECT_EQ(sim::from_buffer<std::uint32_t>(handler.get(32)), 9u);
  EXPECT_EQ(sim::from_buffer<std::uint32_t>(hand.register_value(32)), 9u);
  EXPECT_EQ(sim::from_buffer<std::uint32_t>(hand.register_value(31)), 0u);
  // The failed write is recorded too, so the log counts attempts rather than changes: register 32
  // took the value, 31 kept 0.
  EXPECT_EQ(hand.writes().size(), 2u);
  // A bad index is refused by the call itself, with an exception instead of a failed completion,
  // so no `count_up` precedes it.
  EXPECT_THROW(handler.read_async(341, kTimeoutNs, &count_down, context_of(latch)),
               std::runtime_error);
}

// Covers the choice of hand for a null serial, the distinct error texts callers can tell apart,
// and the release of the claim on destruction.
TEST_F(DevlibTest, OpeningPicksAHandAndClaimsIt) {
  auto& bus = sim::Bus::instance();
  auto held = bus.add_hand({.usb_serial = "HELD", .held_elsewhere = true});
  auto free_hand = bus.add_hand({.usb_serial = "FREE"});
  bus.add_hand({.usb_serial = "BROKEN", .open_error = "firmware handshake failed"});

  auto any = open(nullptr);
  EXPECT_TRUE(free_hand.claimed()) << "any hand: the first one free";
  EXPECT_FALSE(held.claimed());

  const auto open_error = [](const char* serial) {
    return thrown_text([&] { open(serial); });
  };
  EXPECT_NE(open_error("HELD").find("busy"), std::string::npos);
  EXPECT_NE(open_error("FREE").find("claimed"), std::string::npos) << "already ours";
  EXPECT_NE(open_error("NOPE").find("not found"), std::string::npos);
  // The injected open error must come through word for word, so this compares the whole text and
  // not a fragment.
  EXPECT_EQ(open_error("BROKEN"), "firmware handshake failed");
  EXPECT_THROW(Hand("FREE", 0x2001, 0x0483, 0), std::runtime_error);

  any.reset();
  EXPECT_FALSE(free_hand.claimed());
  // The hand opened inside `open_error` is a discarded temporary, so its claim is gone again
  // before the next line opens the same serial.
  EXPECT_EQ(open_error("FREE"), "no exception");

  auto hand = open("FREE");
  // Worked out, finger 4 joint 3 starts at 21 + 256 + 48 = 325.
  EXPECT_EQ(hand->finger(4).joint(3).register_base(), 21 + 64 * 4 + 16 * 3);
  EXPECT_EQ(thrown_text([&] { (void)hand->finger(5); }),
            "Index out of bounds! Possible values: 0, 1, 2, 3, 4.");
  EXPECT_EQ(thrown_text([&] { (void)hand->finger(0).joint(4); }),
            "Index out of bounds! Possible values: 0, 1, 2, 3.");
  EXPECT_THROW((void)hand->finger(0).joint(-1), std::runtime_error);
}

// Records the realtime thread's calls.
class RecordingController final : public kivohandcpp::device::IRealtimeController {
 public:
  // Runs on the realtime thread. The flags it raises are atomic because gtest assertions are left
  // to the test's own thread; `rate` is a plain double and is read only after the detach.
  void setup(double rate_hz) override {
    rate = rate_hz;
    if (steps.load() != 0) order_broken = true;
    setups.fetch_add(1);
  }
  // Returns the actual positions with joint [0][0] moved by 0.001, so repeated steps add up to a
  // motion the test can measure.
  JointArray step(const JointArray& actual) override {
    if (setups.load() != 1) order_broken = true;
    if (detached.load()) called_after_detach = true;
    steps.fetch_add(1);
    JointArray out = actual;
    out[0][0] += 0.001;
    return out;
  }
  double rate = 0;
  std::atomic<int> setups{0};
  std::atomic<int> steps{0};
  std::atomic<bool> detached{false};
  std::atomic<bool> order_broken{false};
  std::atomic<bool> called_after_detach{false};
};

// Checks the controller's life cycle: one `setup` with the bus rate, then steps, then the same
// object handed back with no call after `detach_realtime_controller` returns.
TEST_F(DevlibTest, RealtimeThreadSetsUpOnceThenStepsUntilDetached) {
  auto hand = sim::Bus::instance().add_hand({.usb_serial = "H1"});
  // At 2000 Hz a step is due every 0.5 ms, so the 20 steps awaited below take about 10 ms.
  sim::Bus::instance().set_realtime_rate_hz(2000);
  auto opened = open("H1");
  auto& handler = opened->handler();
  EXPECT_EQ(handler.detach_realtime_controller(), nullptr);

  auto owned = std::make_unique<RecordingController>();
  // Ownership moves into the handler on attach. This raw pointer stays valid because the handler
  // holds the object until the detach and `back` holds it afterwards.
  auto* controller = owned.get();
  handler.attach_realtime_controller(std::move(owned), true);
  EXPECT_TRUE(hand.controller_attached());
  ASSERT_TRUE(kivo::testing::eventually([&] { return controller->steps.load() >= 20; }));
  // Twenty steps of 0.001 add up to about 0.02, so a limit of 0.01 leaves room for a step whose
  // result is not applied yet.
  EXPECT_GT(hand.positions()[0][0], 0.01) << "the joints follow what step returns";

  auto back = handler.detach_realtime_controller();
  // Set only after the detach has returned, so a step that sees it ran too late.
  controller->detached = true;
  ASSERT_EQ(back.get(), controller);
  EXPECT_FALSE(hand.controller_attached());
  EXPECT_EQ(controller->rate, 2000);
  EXPECT_FALSE(controller->order_broken);
  const int steps = controller->steps.load();
  EXPECT_EQ(handler.detach_realtime_controller(), nullptr);
  EXPECT_EQ(controller->steps.load(), steps);
  EXPECT_FALSE(controller->called_after_detach);
}

// Resets the hand without detaching first. The bus counts this as misuse instead of throwing, so
// the count is compared before and after.
TEST_F(DevlibTest, DestroyingAHandWithAControllerAttachedIsCountedAsMisuse) {
  sim::Bus::instance().add_hand({.usb_serial = "H1"});
  auto opened = open("H1");
  opened->handler().attach_realtime_controller(std::make_unique<RecordingController>(), false);
  EXPECT_EQ(sim::Bus::instance().misuse_count(), 0u);
  opened.reset();
  EXPECT_EQ(sim::Bus::instance().misuse_count(), 1u);
}

// Starts and stops the stream a thousand times to catch a frame delivered after `stop_streaming`
// returns, then checks that destroying a streaming glove gives the same promise.
TEST_F(DevlibTest, NoFrameArrivesAfterStopOrDestruction) {
  auto glove = sim::Bus::instance().add_glove(
      {.serial = "TGJ1", .frame_rate_hz = 20000, .first_sequence = 65534});
  auto g = std::make_unique<Glove>("TGJ1");
  ASSERT_TRUE(g->connect());

  std::atomic<bool> stopped{false};
  std::atomic<int> late{0};
  std::atomic<int> frames{0};
  std::vector<std::uint16_t> first_sequences;
  std::mutex seq_mutex;
  // Called on the streaming thread, so the counters are atomic and the vector has a mutex. The
  // `stopped` check comes first, to catch a late frame as early as possible.
  const auto on_frame = [&](const kivohandcpp::tactile::Frame& f) {
    if (stopped.load()) late.fetch_add(1);
    frames.fetch_add(1);
    std::lock_guard lock(seq_mutex);
    if (first_sequences.size() < 3) first_sequences.push_back(f.sequence);
  };
  for (int cycle = 0; cycle < 1000; ++cycle) {
    stopped = false;
    g->start_streaming(on_frame);
    // Only the first cycle waits for frames; the others stop at once, which exercises a stop that
    // races with the thread's start.
    if (cycle == 0) {
      ASSERT_TRUE(kivo::testing::eventually([&] { return frames.load() >= 3; }));
    }
    g->stop_streaming();
    stopped = true;
  }
  EXPECT_EQ(late.load(), 0);
  // The first sequence is 65534 so that the 16-bit counter wraps within three frames: 65534,
  // 65535, 0.
  EXPECT_EQ(first_sequences, (std::vector<std::uint16_t>{65534, 65535, 0}));

  stopped = false;
  g->start_streaming(on_frame);
  // Destroyed while still streaming: the destructor has to end the stream and release the device
  // by itself.
  g.reset();
  stopped = true;
  EXPECT_EQ(late.load(), 0);
  EXPECT_FALSE(glove.streaming());
  EXPECT_FALSE(glove.connected());
}

// Compares the dynamic type, since a catch by base class would be too lenient: a
// `ConnectionLostError` is also a `std::runtime_error` and would pass for a plain one.
template <class E>
bool throws_exactly(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return typeid(e) == typeid(E);
  }
  return false;
}

TEST_F(DevlibTest, EachInjectedFaultRaisesItsOwnClass) {
  namespace t = kivohandcpp::tactile;
  using Kind = sim::Fault::Kind;
  auto glove = sim::Bus::instance().add_glove({.serial = "TGJ1"});
  Glove g("TGJ1");
  ASSERT_TRUE(g.connect());
  const auto read = [&] { (void)g.get_handedness(); };
  struct Case {
    Kind kind;
    std::function<bool()> check;
  };
  const std::vector<Case> cases = {
      {Kind::ConnectionLost, [&] { return throws_exactly<t::ConnectionLostError>(read); }},
      {Kind::NotConnected, [&] { return throws_exactly<t::NotConnectedError>(read); }},
      {Kind::ResponseTimeout, [&] { return throws_exactly<t::ResponseTimeoutError>(read); }},
      {Kind::DisconnectedDuringRequest,
       [&] { return throws_exactly<t::DisconnectedDuringRequestError>(read); }},
      {Kind::Status, [&] { return throws_exactly<t::Error>(read); }},
      {Kind::Logic, [&] { return throws_exactly<std::invalid_argument>(read); }},
      {Kind::Runtime, [&] { return throws_exactly<std::runtime_error>(read); }},
      {Kind::OutOfMemory, [&] { return throws_exactly<std::bad_alloc>(read); }},
  };
  // The bus keeps one fault slot per operation, so each injection replaces the previous one and no
  // clearing is needed between cases.
  for (const auto& c : cases) {
    glove.inject(sim::GloveOp::GetHandedness, {.kind = c.kind, .status = 0x11});
    EXPECT_TRUE(c.check()) << static_cast<int>(c.kind);
  }
  glove.inject(sim::GloveOp::GetHandedness, {.kind = Kind::Status, .status = 0x11});
  try {
    read();
  } catch (const t::Error& e) {
    EXPECT_EQ(e.status(), 0x11);
  }
  static_assert(std::is_base_of_v<std::runtime_error, t::Error> &&
                std::is_base_of_v<std::runtime_error, t::ConnectionLostError>);
}

// No match makes `connect` return false, while an ambiguous or already claimed glove raises; the
// two outcomes must stay distinct.
TEST_F(DevlibTest, GloveConnectMatchesBySerial) {
  auto& bus = sim::Bus::instance();
  EXPECT_FALSE(Glove(nullptr).connect()) << "no glove on the bus";
  bus.add_glove({.serial = "A1"});
  bus.add_glove({.serial = "B2"});
  EXPECT_FALSE(Glove("C3").connect());
  try {
    Glove(nullptr).connect();
    ADD_FAILURE() << "several gloves must raise";
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("serial"), std::string::npos);
    // The text after the last colon lists the serials in bus order, which lets a caller recover
    // them from the message.
    EXPECT_EQ(text.substr(text.rfind(':') + 1), " A1, B2");
  }
  Glove b("B2");
  EXPECT_TRUE(b.connect());
  EXPECT_THROW(Glove("B2").connect(), std::runtime_error) << "already claimed";
  EXPECT_THROW(Glove("A1").get_handedness(), kivohandcpp::tactile::NotConnectedError);
}

// Loads a bus from JSON and follows it through both views, the USB enumeration and an opened hand,
// then checks that a bad file is refused with a message.
TEST_F(DevlibTest, BusFileFillsTheBus) {
  kivo::testing::TempDir dir;
  const auto path = dir.path() / "bus.json";
  std::ofstream(path) << R"({"realtime_rate_hz": 500,
    "hands": [{"serial": "KH-1", "bus": 3, "address": 7, "handedness": 1, "product_sn": "KH0001",
               "firmware": [1, 1, 9], "positions": [0, 0.1, 0.2, 0.3, 0, 0, 0, 0, 0, 0,
                                                     0, 0, 0, 0, 0, 0, 0, 0, 0, 1.5]}],
    "gloves": [{"serial": "TGJ1", "handedness": 0}]})";
  std::string error;
  ASSERT_TRUE(sim::Bus::instance().load_json(path.string(), error)) << error;

  const auto& usb = *kivohandcpp_usb_bus();
  void* ctx = nullptr;
  ASSERT_EQ(usb.init(&ctx), 0);
  void** list = nullptr;
  // Hands are listed before gloves here, so index 0 is the hand and index 1 the glove.
  ASSERT_EQ(usb.get_device_list(ctx, &list), 2);
  std::uint16_t vid = 0, pid = 0;
  std::uint8_t serial_index = 0;
  ASSERT_EQ(usb.get_device_descriptor(list[1], &vid, &pid, &serial_index), 0);
  EXPECT_EQ(pid, 0x4B00);
  EXPECT_EQ(usb.get_bus_number(list[0]), 3);
  EXPECT_EQ(usb.get_device_address(list[0]), 7);
  usb.free_device_list(list, 1);
  usb.exit(ctx);

  auto hand = open("KH-1");
  EXPECT_EQ(hand->firmware_version().minor, 1);
  // The twenty positions run finger by finger, four joints each, so the last value, number 19 from
  // zero, lands at [4][3].
  EXPECT_EQ(hand->handler().realtime_get_joint_actual_position()[4][3], 1.5);
  EXPECT_EQ(sim::from_buffer<std::uint8_t>(hand->handler().get(0)), 1);
  // The first character sits in the lowest byte: 'K' is 0x4B, 'H' 0x48 and '0' 0x30.
  EXPECT_EQ(sim::from_buffer<std::uint32_t>(hand->handler().get(4)), 0x3030484Bu);  // "KH00"

  // This entry has nothing but a bus number, so loading must fail and fill `error`.
  std::ofstream(path) << R"({"hands": [{"bus": 1}]})";
  EXPECT_FALSE(sim::Bus::instance().load_json(path.string(), error));
  EXPECT_FALSE(error.empty());
}

// The fourth part is left out when zero and printed as a signed byte otherwise, so 0xFF gives -1;
// the third is unsigned and prints 255.
TEST_F(DevlibTest, FirmwareVersionText) {
  const auto text = [](kivohandcpp::data::FirmwareVersionData v) {
    // `string_length` sizes the buffer that `write_to_string` fills, so the two must agree or the
    // write would run past the end.
    std::string out(v.string_length(), '\0');
    v.write_to_string(out.data());
    return out;
  };
  EXPECT_EQ(text({1, 2, 0, 0}), "1.2.0");
  EXPECT_EQ(text({1, 2, 0, 0xFF}), "1.2.0.-1");
  EXPECT_EQ(text({10, 0, 255, 3}), "10.0.255.3");
}

}  // namespace
