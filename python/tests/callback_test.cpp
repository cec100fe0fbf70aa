#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include "base/log.hpp"
#include "base/testing/support.hpp"
#include "python/device/bind_device.hpp"
#include "python/device/resources.hpp"
#include "python/module/module_init.hpp"
#include "python/streams/callback_subscription.hpp"
#include "python/tests/imu_stream.hpp"
#include "python/tests/py_test_util.hpp"
#include "python/util/async_bridge.hpp"

namespace kivo::python {
namespace {

using testing::ImuStream;
using testing::outcome;
using testing::repr_of;

constexpr const char* kTarget = "kivo_sdk::callback_subscription";

[[maybe_unused]] auto* const kEnv = ::testing::AddGlobalTestEnvironment(
    new testing::EmbeddedInterpreter("kivo_cb_test_", "1"));

// Python names shared by the tests: `q` collects what callbacks see.
constexpr const char* kPrelude = R"PY(
import queue, threading, time
q = queue.Queue()
errs = queue.Queue()
def seq(v):
    q.put(v.header.seq)
def take(n):
    return [q.get(timeout=10) for _ in range(n)]
)PY";

struct Scope {
  py::dict g;
  Scope() {
    g["kivo_sdk"] = py::module_::import("kivo_sdk");
    py::exec(kPrelude, g);
  }
  void exec(const std::string& code) { py::exec(code, g); }
  std::string run(const std::string& expr) {
    std::string got;
    auto r = outcome([&] { got = repr_of(py::eval(expr, g)); });
    return r == "ok" ? got : r;
  }
  CallbackSubscription& record(const char* name) { return g[name].cast<CallbackSubscription&>(); }
};

// Callback subscriptions listed for the exit: those whose worker runs.
std::size_t active_count() { return listed_for_exit<CallbackSubscriptionState>().size(); }

// Waits, without the interpreter lock, until `done()` holds; bounded so that
// a thread that never ends fails the test instead of hanging it.
bool eventually(const std::function<bool()>& done) {
  py::gil_scoped_release release;
  return kivo::testing::eventually([&] {
    py::gil_scoped_acquire hold;
    return done();
  });
}

TEST(CallbackSubscription, DeliversCountsAndCloses) {
  ImuStream dev("CB1");
  Scope s;
  // A second subscriber of the stream, so the hub count shows one release.
  auto other = dev.device.subscribe<core::schema::ImuData>("imu");
  ASSERT_TRUE(other);
  const auto before = active_count();
  s.g["cs"] = dev.start(s.g["seq"]);
  EXPECT_EQ(active_count(), before + 1);
  EXPECT_EQ(dev.hub_refs(), 2U);
  for (std::uint32_t i = 1; i <= 12; ++i) dev.feed(i);
  EXPECT_EQ(s.run("take(12) == list(range(1, 13))"), "True");
  EXPECT_EQ(s.run("(cs.dtype, cs.is_active, cs.received_count, cs.error_count)"),
            "('ImuData', True, 12, 0)");
  EXPECT_EQ(s.run("repr(cs)"), "\"CallbackSubscription(dtype='ImuData', active=true, received=12, "
                               "errors=0)\"");

  EXPECT_EQ(s.run("(cs.close(), cs.is_active, cs.close())"), "(None, False, None)");
  EXPECT_FALSE(is_listed_for_exit(s.record("cs").state.get()));
  EXPECT_EQ(active_count(), before);
  EXPECT_EQ(dev.hub_refs(), 1U);
  dev.feed(13);
  EXPECT_EQ(s.run("repr(cs)"), "\"CallbackSubscription(dtype='ImuData', active=false, received=12, "
                               "errors=0)\"");

  // As a context manager: the same object, stopped on leaving, and an
  // exception from the block goes on.
  s.g["cm"] = dev.start(s.g["seq"]);
  s.exec(R"PY(
try:
    with cm as target:
        same = target is cm
        raise ValueError('inside')
except ValueError as e:
    passed = str(e)
)PY");
  EXPECT_EQ(s.run("(same, passed, cm.is_active)"), "(True, 'inside', False)");
  EXPECT_FALSE(is_listed_for_exit(s.record("cm").state.get()));
  EXPECT_EQ(s.run("cm.__exit__(None, None, None)"), "None");
  EXPECT_TRUE(s.run("cm.__exit__(None)").starts_with("TypeError"));
  EXPECT_EQ(dev.hub_refs(), 1U);
}

TEST(CallbackSubscription, WorkerThreadHasATwoMebibyteStack) {
  ImuStream dev("CB13");
  Scope s;
  s.g["stack_size"] = py::cpp_function([] {
    pthread_attr_t attr;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &size);
      pthread_attr_destroy(&attr);
    }
    return size;
  });
  s.g["cs"] = dev.start(py::eval("lambda v: q.put(stack_size())", s.g));
  dev.feed(1);
  EXPECT_EQ(s.run("take(1)"), "[2097152]");
  s.exec("cs.close()");
}

// The interpreter's thread states, counted through its list of them.
std::size_t interpreter_thread_states() {
  std::size_t n = 0;
  for (PyThreadState* t = PyInterpreterState_ThreadHead(PyInterpreterState_Main()); t != nullptr;
       t = PyThreadState_Next(t)) {
    ++n;
  }
  return n;
}

TEST(CallbackSubscription, WorkerKeepsOneThreadStateForItsLife) {
  ImuStream dev("CB14");
  Scope s;
  // A `threading.local` that a callback finds empty sits on a new thread state.
  s.exec(R"PY(
tl = threading.local()
fresh = []
def keep(v):
    if not hasattr(tl, 'seen'):
        tl.seen = True
        fresh.append(v.header.seq)
    q.put(v.header.seq)
)PY");
  const auto states_before = interpreter_thread_states();
  const auto made_before = testing::thread_states_made();
  s.g["cs"] = dev.start(s.g["keep"]);
  // One value at a time, each taken before the next is sent: a batch each.
  for (std::uint32_t i = 1; i <= 20; ++i) {
    dev.feed(i);
    ASSERT_EQ(s.run("take(1)"), fmt::format("[{}]", i));
  }
  EXPECT_EQ(s.run("fresh"), "[1]");
  EXPECT_EQ(testing::thread_states_made() - made_before, 1U);
  EXPECT_EQ(interpreter_thread_states(), states_before + 1);
  s.exec("cs.close()");
  // The state goes with its thread.
  EXPECT_EQ(interpreter_thread_states(), states_before);
}

TEST(CallbackSubscription, FailingCallbacksAreLoggedAndCounted) {
  ImuStream dev("CB2");
  Scope s;
  log::ScopedCapture cap("warn");
  s.exec(R"PY(
def boom(v):
    q.put(v.header.seq)
    raise ValueError('boom %d' % v.header.seq)
class BadStr(Exception):
    def __str__(self):
        raise RuntimeError('no text')
def bad_str(v):
    q.put(v.header.seq)
    raise BadStr()
)PY");
  s.g["a"] = dev.start(s.g["boom"]);
  s.g["b"] = dev.start(s.g["bad_str"]);
  s.g["c"] = dev.start(py::int_(5));  // not callable: found only when called
  dev.feed(1);
  dev.feed(2);
  EXPECT_EQ(s.run("sorted(take(4))"), "[1, 1, 2, 2]");
  s.exec("a.close(); b.close()");
  EXPECT_TRUE(eventually([&] { return s.record("c").received_count->load() == 2; }));
  s.exec("c.close()");
  EXPECT_EQ(s.run("[(x.received_count, x.error_count) for x in (a, b, c)]"),
            "[(2, 0), (2, 0), (2, 0)]");
  for (const char* text : {"Callback raised exception: ValueError: boom 1",
                           "Callback raised exception: ValueError: boom 2"}) {
    EXPECT_EQ(cap.find(text, kTarget).size(), 1U) << text;
  }
  EXPECT_EQ(cap.find("Callback raised exception: BadStr: <exception str() failed>", kTarget).size(),
            2U);
  EXPECT_EQ(
      cap.find("Callback raised exception: TypeError: 'int' object is not callable", kTarget).size(),
      2U);
}

TEST(CallbackSubscription, ErrorsGoToOnErrorAndDisconnectEndsTheThread) {
  struct Case {
    bool handler;
  };
  for (const Case c : {Case{true}, Case{false}}) {
    SCOPED_TRACE(c.handler);
    ImuStream dev(c.handler ? "CB3" : "CB4");
    Scope s;
    log::ScopedCapture cap("warn");
    s.exec("def raising_put(t):\n    errs.put(t)\n    raise KeyError('ignored')\n");
    s.g["cs"] = dev.start(s.g["seq"], c.handler ? py::object(s.g["raising_put"]) : py::none());
    auto* state = s.record("cs").state.get();
    // A frame that does not decode is one error; the next record arrives.
    dev.feed_garbage();
    dev.feed(7);
    EXPECT_EQ(s.run("take(1)"), "[7]");
    dev.client->end_streams("imu");
    // The thread ends by itself: inactive, unregistered, hub entry gone.
    EXPECT_TRUE(eventually([&] { return !is_listed_for_exit(state); }));
    EXPECT_EQ(s.run("(cs.is_active, cs.received_count, cs.error_count)"), "(False, 1, 2)");
    EXPECT_EQ(dev.hub_refs(), std::nullopt);
    EXPECT_EQ(s.run("cs.close()"), "None");
    if (c.handler) {
      EXPECT_EQ(s.run("[errs.get(timeout=10) for _ in range(2)][1]"), "'Device disconnected'");
      EXPECT_TRUE(s.run("errs.empty()") == "True");
      EXPECT_TRUE(cap.find("Subscription error", kTarget).empty());
      EXPECT_TRUE(cap.find("Callback raised", kTarget).empty());
    } else {
      EXPECT_EQ(cap.find("Subscription error (no handler): Deserialization error: ", kTarget).size(),
                1U);
      EXPECT_EQ(
          cap.find("Subscription error (no handler): Device disconnected", kTarget).size(), 1U);
    }
  }
}

TEST(CallbackSubscription, StopWinsOverAWaitingRecord) {
  ImuStream dev("CB5");
  Scope s;
  auto other = dev.device.subscribe<core::schema::ImuData>("imu");
  ASSERT_TRUE(other);
  s.exec(R"PY(
gate = threading.Event()
def held(v):
    q.put(v.header.seq)
    gate.wait(10)
)PY");
  s.g["cs"] = dev.start(s.g["held"]);
  dev.feed(1);
  EXPECT_EQ(s.run("take(1)"), "[1]");
  dev.feed(2);
  {
    // Record 2 has reached the shared channel once the other subscriber
    // sees it; the callback still holds record 1.
    py::gil_scoped_release release;
    for (std::uint32_t want : {1U, 2U}) {
      auto got = other->recv_blocking(std::chrono::seconds(10));
      ASSERT_TRUE(got);
      EXPECT_EQ(got->header.seq, want);
    }
  }
  s.record("cs").state->signal_stop();
  s.exec("gate.set(); cs.close()");
  EXPECT_EQ(s.run("(cs.received_count, q.empty())"), "(1, True)");
}

TEST(CallbackSubscription, CloseWaitsForTheRunningCallback) {
  ImuStream dev("CB6");
  Scope s;
  s.exec(R"PY(
started = threading.Event()
finished = []
def slow(v):
    started.set()
    time.sleep(0.2)
    finished.append(v.header.seq)
spin_stop = threading.Event()
ticks = [0]
def spin():
    while not spin_stop.is_set():
        ticks[0] += 1
        time.sleep(0.001)
spinner = threading.Thread(target=spin)
spinner.start()
)PY");
  s.g["cs"] = dev.start(s.g["slow"]);
  dev.feed(1);
  s.exec(R"PY(
started.wait(10)
cs.close()
after_close = list(finished)
spin_stop.set()
spinner.join()
)PY");
  EXPECT_EQ(s.run("(after_close, cs.is_active, ticks[0] > 0)"), "([1], False, True)");
}

TEST(CallbackSubscription, BorrowedWhileClosing) {
  ImuStream dev("CB7");
  Scope s;
  s.exec(R"PY(
entered = threading.Event()
release = threading.Event()
def hold(v):
    entered.set()
    release.wait(10)
)PY");
  s.g["cs"] = dev.start(s.g["hold"]);
  dev.feed(1);
  s.exec(R"PY(
entered.wait(10)
closer = threading.Thread(target=cs.close)
closer.start()
def attempt(f):
    try:
        f()
        return 'ok'
    except RuntimeError as e:
        return str(e)
# Until the closing thread holds the object, the getters still answer.
while attempt(lambda: cs.dtype) == 'ok':
    time.sleep(0.001)
seen = [attempt(f) for f in (lambda: cs.is_active, lambda: cs.received_count,
                            lambda: cs.error_count, lambda: repr(cs), cs.__enter__,
                            cs.close, lambda: cs.__exit__(None, None, None))]
release.set()
closer.join()
)PY");
  EXPECT_EQ(s.run("seen"),
            "['Already mutably borrowed', 'Already mutably borrowed', 'Already mutably borrowed', "
            "'Already mutably borrowed', 'Already mutably borrowed', 'Already borrowed', "
            "'Already borrowed']");
  EXPECT_EQ(s.run("(cs.is_active, cs.received_count)"), "(False, 1)");
}

TEST(CallbackSubscription, CloseInsideTheCallbackReturns) {
  ImuStream dev("CB8");
  Scope s;
  s.exec(R"PY(
def close_self(v):
    q.put(cs.close())
    q.put(cs.is_active)
)PY");
  s.g["cs"] = dev.start(s.g["close_self"]);
  auto* state = s.record("cs").state.get();
  dev.feed(1);
  dev.feed(2);
  EXPECT_EQ(s.run("take(2)"), "[None, False]");
  EXPECT_TRUE(eventually([&] { return !is_listed_for_exit(state); }));
  // The handle the worker could not join is joined now.
  EXPECT_EQ(s.run("(cs.close(), cs.received_count, q.empty())"), "(None, 1, True)");
}

TEST(CallbackSubscription, DroppingTheHandleStopsTheWorker) {
  ImuStream dev("CB9");
  Scope s;
  auto other = dev.device.subscribe<core::schema::ImuData>("imu");
  ASSERT_TRUE(other);
  s.g["cs"] = dev.start(s.g["seq"]);
  std::weak_ptr<CallbackSubscriptionState> state = s.record("cs").state;
  dev.feed(1);
  EXPECT_EQ(s.run("take(1)"), "[1]");
  s.exec("del cs");
  // The worker leaves the registry, the last owner of its state.
  EXPECT_TRUE(eventually([&] { return state.expired(); }));
  EXPECT_EQ(dev.hub_refs(), 1U);
}

TEST(CallbackSubscription, RefusedThreadStartLeavesNothingBehind) {
  ImuStream dev("CB10");
  Scope s;
  s.g["d"] = py::cast(KivoDeviceHandle{"right", dev.device});
  const auto before = active_count();
  testing::fail_next_thread_start(EAGAIN);
  EXPECT_EQ(s.run("kivo_sdk.KivoHand2(d).joint_states().subscribe_with_callback(seq)"),
            "RuntimeError: failed to spawn thread: Resource temporarily unavailable");
  EXPECT_EQ(active_count(), before);
  EXPECT_EQ(dev.hub_refs("joint_states"), std::nullopt);
}

TEST(Resources, AccessorsAndTfStaticWithoutProvider) {
  ImuStream dev("CB11");
  Scope s;
  s.g["d"] = py::cast(KivoDeviceHandle{"left", dev.device});
  struct Case {
    const char* expr;
    const char* want;
  };
  const Case cases[] = {
      {"type(kivo_sdk.KivoGlove(d).tactile_binary()).__name__", "'TactileBinaryResource'"},
      {"type(kivo_sdk.KivoGlove(device=d).tactile_residual()).__name__",
       "'TactileResidualResource'"},
      {"type(kivo_sdk.KivoHand2(d).joint_states()).__name__", "'JointStatesResource'"},
      {"type(kivo_sdk.KivoHand2(d).joint_diagnostics()).__name__", "'JointDiagnosticsResource'"},
      {"type(kivo_sdk.KivoHand(d).tactile_pressure_frame()).__name__",
       "'TactilePressureFrameResource'"},
      {"kivo_sdk.KivoHand2.joint_states.__text_signature__", "'($self)'"},
      {"kivo_sdk.KivoGlove.tactile_binary.__doc__",
       "'Binary contact detection from NC baseline (24x31 row-major) (virtual resource)'"},
      {"kivo_sdk.TactileBinaryResource.subscribe_with_callback.__text_signature__",
       "'($self, callback, on_error=None)'"},
      {"kivo_sdk.TactileBinaryResource.subscribe.__text_signature__", "'($self)'"},
      {"kivo_sdk.KivoHand(d).tactile_pressure_frame().subscribe_with_callback(on_error=None)",
       "TypeError"},
      {"kivo_sdk.KivoGlove(5)", "TypeError"},
      // The scripted device offers none of these paths.
      {"kivo_sdk.KivoHand(d).tactile_pressure_frame().subscribe_with_callback(print)",
       "KivoException: "},
  };
  for (const auto& c : cases) EXPECT_TRUE(s.run(c.expr).starts_with(c.want)) << c.expr;

  // A resource of the device's own stream, by callback and by subscription.
  s.exec("js = kivo_sdk.KivoHand2(d).joint_states()");
  s.exec("cs = js.subscribe_with_callback(callback=seq); sub = js.subscribe()");
  EXPECT_EQ(s.run("(cs.dtype, sub.dtype)"), "('JointStateFrame', 'JointStateFrame')");
  EXPECT_EQ(dev.hub_refs("joint_states"), 2U);
  EXPECT_EQ(s.run("cs.close()"), "None");
  EXPECT_EQ(dev.hub_refs("joint_states"), 1U);

  const auto before = active_count();
  s.g["tf"] = py::cast(TfStaticResource{});
  EXPECT_EQ(s.run("tf.subscribe_with_callback(print)"), "KivoException: Path not found: tf_static");
  EXPECT_EQ(s.run("tf.subscribe_with_callback(print, on_error=print)"),
            "KivoException: Path not found: tf_static");
  EXPECT_EQ(s.run("tf.subscribe()"), "KivoException: Path not found: tf_static");
  EXPECT_EQ(active_count(), before);
}

TEST(CallbackExit, EmbeddingProgramWithSleepingCallbacksExitsCleanly) {
  // `timeout` turns a hang into a failure instead of a stuck test run.
  const std::string command = std::string("timeout 60 ") + KIVO_CALLBACK_EXIT_CHILD + " 2>&1";
  std::string output;
  int status = -1;
  {
    py::gil_scoped_release release;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
    status = ::pclose(pipe);
  }
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  EXPECT_EQ(output.find("terminate called"), std::string::npos) << output;
}

// Last: the exit hook's stop is for good in this process.
TEST(CallbackCleanup, StopsJoinsAndKeepsLaterSubscriptionsSilent) {
  ImuStream dev("CB12");
  Scope s;
  s.exec(R"PY(
gate = threading.Event()
def held(v):
    q.put(v.header.seq)
    gate.wait(0.2)
)PY");
  s.g["a"] = dev.start(s.g["held"]);
  s.g["b"] = dev.start(s.g["seq"]);
  for (std::uint32_t i = 1; i <= 3; ++i) dev.feed(i);
  EXPECT_EQ(s.run("len(take(2))"), "2");
  EXPECT_EQ(s.run("kivo_sdk._cleanup_callback_subscriptions()"), "None");
  EXPECT_EQ(active_count(), 0U);
  EXPECT_EQ(s.run("(a.is_active, b.is_active)"), "(False, False)");
  EXPECT_EQ(s.run("kivo_sdk._cleanup_callback_subscriptions()"), "None");

  s.exec("while not q.empty(): q.get()");
  s.g["late"] = dev.start(s.g["seq"]);
  auto* state = s.record("late").state.get();
  EXPECT_EQ(s.run("late.is_active"), "True");
  dev.feed(9);
  EXPECT_TRUE(eventually([&] { return !is_listed_for_exit(state); }));
  EXPECT_EQ(s.run("(late.is_active, late.received_count, q.empty())"), "(False, 0, True)");
  // Its worker ended by itself; close joins it (the interpreter, left running, never
  // collects the subscription), or ThreadSanitizer reports the thread at exit.
  EXPECT_EQ(s.run("late.close()"), "None");
}

}  // namespace
}  // namespace kivo::python
