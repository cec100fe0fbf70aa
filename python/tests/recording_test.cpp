#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/async.hpp"
#include "base/cancel.hpp"
#include "base/channel/broadcast.hpp"
#include "base/channel/mpsc.hpp"
#include "base/channel/watch.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "python/recording/bind_recording.hpp"
#include "python/streams/subscription.hpp"
#include "python/tests/py_test_util.hpp"

namespace kivo::python {
namespace {

using recording::EncoderCommand;
using recording::QualityMetrics;
using recording::RecordingAlert;
using recording::RecordingStatus;
using testing::outcome;
using testing::repr_of;

base::Runtime& test_runtime() {
  static auto rt = base::Runtime::multi_thread("rec-py-test", 2);
  return *rt;
}

// What the stand-in encoder saw.
struct Probe {
  std::mutex mutex;
  std::vector<EncoderCommand::Kind> commands;
  std::atomic<bool> ended{false};
  bool saw(EncoderCommand::Kind k) {
    std::lock_guard lock(mutex);
    return std::ranges::find(commands, k) != commands.end();
  }
};

// Stands in for the encoder task: records commands; on Stop it waits for
// `release`, publishes a last status and replies with a summary of 42 frames.
asio::awaitable<void> fake_encoder(base::mpsc::Receiver<EncoderCommand> control,
                                   base::watch::Sender<RecordingStatus> status,
                                   std::shared_ptr<Probe> probe, base::CancellationToken release) {
  for (;;) {
    auto command = co_await control.recv();
    if (!command) break;
    {
      std::lock_guard lock(probe->mutex);
      probe->commands.push_back(command->kind);
    }
    if (command->kind == EncoderCommand::Kind::Stop) {
      co_await release.cancelled();
      status.send(RecordingStatus{42, 4.2, 0});
      recording::RecordingSummary summary{42, 4.2, {}, 1234};
      (void)command->reply->send(summary);
      break;
    }
  }
  probe->ended = true;
}

// A Python `RecordingHandle` (as `h`) over the stand-in encoder, with the
// test's own senders of the status, metrics and alert channels.
struct FakeRecording {
  std::optional<base::watch::Sender<RecordingStatus>> status;
  std::optional<base::watch::Sender<QualityMetrics>> metrics;
  std::optional<base::broadcast::Sender<RecordingAlert>> alerts;
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
  base::CancellationToken release;
  py::dict scope;

  /// `hold_stop`: the encoder answers Stop only once `release` is cancelled.
  explicit FakeRecording(bool hold_stop = false, std::size_t alert_capacity = 64) {
    if (!hold_stop) release.cancel();
    auto control = base::mpsc::channel<EncoderCommand>(8);
    auto st = base::watch::channel<RecordingStatus>(RecordingStatus{});
    auto me = base::watch::channel<QualityMetrics>(QualityMetrics{});
    auto al = base::broadcast::channel<RecordingAlert>(alert_capacity);
    status = st.first;
    metrics = std::move(me.first);
    alerts = al.first;
    auto encoder = recording::RecordingTask<void>::spawn(
        test_runtime(), fake_encoder(std::move(control.second), std::move(st.first), probe, release));
    // The stand-in reads its commands itself: the bell rings nobody.
    recording::RecordingHandle handle(recording::RecordingHandle::Parts{
        {}, recording::ControlSender(std::move(control.first), recording::FrameBell()),
        std::move(st.second), std::move(me.second),
        std::move(al.first), base::CancellationToken(), std::move(encoder)});
    scope["kivo_sdk"] = py::module_::import("kivo_sdk");
    scope["asyncio"] = py::module_::import("asyncio");
    scope["h"] = py::cast(make_recording_handle(std::move(handle)));
    scope["status"] = py::cpp_function([this](std::uint64_t frames, double s, int paused) {
      this->status->send(RecordingStatus{frames, s, static_cast<std::uint8_t>(paused)});
    });
    scope["alert"] = py::cpp_function([this](std::string metric) {
      (void)this->alerts->send(RecordingAlert{metric, 0.08, 0.05, metric + " high"});
    });
    // Drops the test's senders, leaving the recording's own.
    scope["drop_senders"] = py::cpp_function([this] {
      status.reset();
      metrics.reset();
      alerts.reset();
    });
    scope["saw_stop"] =
        py::cpp_function([p = probe] { return p->saw(EncoderCommand::Kind::Stop); });
    scope["release_stop"] = py::cpp_function([r = release] { r.cancel(); });
  }
  ~FakeRecording() { release.cancel(); }

  void exec(const std::string& code) { py::exec(code, scope); }
  std::string result() { return repr_of(scope["result"]); }
};

// Awaits a read, giving its value's repr or "<Exception>: <text>".
constexpr const char* kHelpers = R"PY(
async def step(stream):
    try:
        return repr(await stream.__anext__())
    except Exception as e:
        return f"{type(e).__name__}: {e}"

async def until(pred):
    loop = asyncio.get_running_loop()
    end = loop.time() + 10
    while not pred():
        assert loop.time() < end, 'deadline passed'
        await asyncio.sleep(0.001)
)PY";

TEST(RecordingValues, ConversionsAndReprs) {
  (void)py::module_::import("kivo_sdk");
  struct Case {
    py::object obj;
    const char* repr;
  };
  const Case cases[] = {
      {py::cast(to_value(RecordingStatus{1200, 12.04, 1})),
       "RecordingStatus(state='paused', frames=1200, duration=12.0s)"},
      {py::cast(to_value(RecordingStatus{0, 0.05, 0})),
       "RecordingStatus(state='recording', frames=0, duration=0.1s)"},
      {py::cast(RecordingAlert{"frame_drop_rate", 0.08, 0.05, "m"}),
       "RecordingAlert(metric='frame_drop_rate', value=0.0800, threshold=0.0500)"},
      {py::cast(QualityMetrics{0.0, 350.24, 1.25, 1.0, 7, {}}),
       "QualityMetrics(drop_rate=0.0000, jitter_us=350.2, sync_offset_ms=1.25)"},
      {py::cast(
           to_value(recording::RecordingSummary{5, 3.0, {10, 1, 0.123456, 0, 0, 1, 0, 3}, 100})),
       "RecordingSummary(total_frames=5, file_size=100, duration_s=3.0, drop_rate=0.1235)"},
  };
  for (const auto& c : cases) EXPECT_EQ(repr_of(c.obj), c.repr);

  py::dict scope;
  scope["s"] = cases[0].obj;
  scope["a"] = cases[2].obj;
  EXPECT_EQ(repr_of(py::eval("(s.state, s.frame_count, s.duration_s)", scope)),
            "('paused', 1200, 12.04)");
  EXPECT_EQ(repr_of(py::eval("(a.metric, a.current_value, a.threshold, a.message)", scope)),
            "('frame_drop_rate', 0.08, 0.05, 'm')");

  // ChannelHealth: optional ages, the online flag, a new list of new objects per read.
  struct Health {
    recording::ChannelHealth in;
    const char* attrs;
  };
  const Health rows[] = {
      {{"SN/imu", 3, 100.0, 0.0, std::nullopt, 12.5, true, std::nullopt},
       "('SN/imu', 3, 100.0, 0.0, None, 12.5, True, None)"},
      {{"tactile", 65535, 0.0, 1.0, 250, 0.0, false, 1200},
       "('tactile', 65535, 0.0, 1.0, 250, 0.0, False, 1200)"},
  };
  QualityMetrics metrics{0.5, 1.0, 2.0, 0.9, 123456789012ULL, {}};
  for (const auto& r : rows) metrics.channels.push_back(r.in);
  scope["m"] = py::cast(metrics);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    auto expr = "(lambda c: (c.channel_name, c.channel_id, c.actual_hz, c.drop_rate, "
                "c.last_frame_age_ms, c.jitter_us, c.is_online, c.last_downtime_ms))(m.channels[" +
                std::to_string(i) + "])";
    EXPECT_EQ(repr_of(py::eval(expr, scope)), rows[i].attrs);
  }
  EXPECT_EQ(repr_of(py::eval("(m.sync_rate, m.timestamp_ns, m.channels is m.channels, "
                             "m.channels[0] is m.channels[0])",
                             scope)),
            "(0.9, 123456789012, False, False)");
  EXPECT_TRUE(repr_of(py::eval("m.channels[0]", scope)).starts_with("<builtins.ChannelHealth object"));
  scope["e"] = py::cast(QualityMetrics{});
  EXPECT_EQ(repr_of(py::eval("e.channels", scope)), "[]");
  EXPECT_EQ(outcome([&] { py::exec("s.state = 'x'", scope); }).substr(0, 16), "AttributeError: ");
}

Subscription sub_record(std::string sn, std::string topic, std::uint16_t id) {
  return Subscription{"ImuData", std::move(topic), std::move(sn), nullptr, 0, id};
}

TEST(TopicRecorderRecord, ChannelKeysOverSubscriptionRecords) {
  py::dict scope;
  scope["kivo_sdk"] = py::module_::import("kivo_sdk");
  scope["a"] = py::cast(sub_record("SN1", "imu_raw/palm", 0x0105));
  scope["b"] = py::cast(sub_record("SN2", "imu_raw/palm", 0x0105));
  scope["g"] = py::cast(sub_record("", "imu_raw/palm", 0x8004));
  scope["c"] = py::cast(sub_record("SN1", "tactile", 0x0100));
  py::exec("r = kivo_sdk.TopicRecorder(compression='zstd', chunk_size=1024)\n"
           "for s in (a, b, g, c): r.record(s)\n",
           scope);
  auto run = [&](const char* code) { return outcome([&] { py::exec(code, scope); }); };
  EXPECT_EQ(run("r.record(a)"), "KivoException: duplicate channel: SN1/imu_raw/palm");
  EXPECT_EQ(run("r.record(g)"), "KivoException: duplicate channel: imu_raw/palm");
  EXPECT_EQ(run("r.record(object())"),
            "TypeError: argument 'sub': 'object' object cannot be cast as 'Subscription'");
  EXPECT_EQ(repr_of(py::eval("r", scope)), "TopicRecorder(channels=4, compression=Zstd)");

  const auto& r = scope["r"].cast<const TopicRecorder&>();
  EXPECT_EQ(r.device_sns, (std::vector<std::string>{"SN1", "SN2"}));
  EXPECT_EQ(r.config.chunk_size(), 1024u);
  struct Row {
    const char* key;
    std::optional<std::string> resource;
    std::optional<std::string> sn;
    std::uint16_t schema_id;
    recording::ChannelScope scope;
  };
  using enum recording::ChannelScope;
  const Row rows[] = {
      {"SN1/imu_raw/palm", "imu_raw/palm", "SN1", 0x0105, Device},
      {"SN2/imu_raw/palm", "imu_raw/palm", "SN2", 0x0105, Device},
      {"imu_raw/palm", std::nullopt, std::nullopt, 0x8004, Global},
      {"SN1/tactile", "tactile", "SN1", 0x0100, Device},
  };
  ASSERT_EQ(r.config.channels().size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& c = r.config.channels()[i];
    EXPECT_EQ(c.topic, rows[i].key);
    EXPECT_EQ(c.resource, rows[i].resource) << c.topic;
    EXPECT_EQ(c.device_sn, rows[i].sn) << c.topic;
    EXPECT_EQ(c.schema_id, rows[i].schema_id) << c.topic;
    EXPECT_EQ(c.scope, rows[i].scope) << c.topic;
    EXPECT_EQ(c.expected_rate_hz, 0u) << c.topic;
  }
}

TEST(RecordingStreams, StatusAndMetricsMergeChangesAndEndAfterTheLastValue) {
  FakeRecording f;
  f.exec(kHelpers);
  f.exec(R"PY(
async def main():
    out = {}
    early = h.subscribe_status()
    status(1, 0.5, 0)
    status(2, 0.6, 1)
    status(3, 1.25, 1)
    # Opened after a publication: the newest value at once; changes merge.
    out['new'] = await step(h.subscribe_status())
    out['early'] = await step(early)
    # Two pending reads of one stream take two successive changes (which
    # read queues first on the stream is up to the runtime's threads).
    s = h.subscribe_status()
    await s.__anext__()
    both = [s.__anext__(), s.__anext__()]
    status(4, 2.0, 0)
    await asyncio.wait(both, return_when=asyncio.FIRST_COMPLETED)
    status(5, 2.5, 0)
    out['both'] = sorted(x.frame_count for x in await asyncio.gather(*both))
    m = h.subscribe_metrics()
    out['reprs'] = [repr(x) for x in (s, m, h.subscribe_alerts(), h)]
    # The encoder's last status, sent as it stops, is read before the end.
    drop_senders()
    out['summary'] = repr(await h.stop())
    out['tail'] = [await step(s) for _ in range(3)]
    out['metrics'] = [await step(m) for _ in range(2)]
    # A stream opened after the end still finds the last value first.
    late = h.subscribe_status()
    out['after'] = [await step(late) for _ in range(2)]
    return out
result = asyncio.run(main())
)PY");
  EXPECT_EQ(
      f.result(),
      "{'new': \"RecordingStatus(state='paused', frames=3, duration=1.2s)\", "
      "'early': \"RecordingStatus(state='paused', frames=3, duration=1.2s)\", "
      "'both': [4, 5], "
      "'reprs': ['StatusStream()', 'MetricsStream()', 'AlertStream()', "
      "\"RecordingHandle(state='active')\"], "
      "'summary': 'RecordingSummary(total_frames=42, file_size=1234, duration_s=4.2, "
      "drop_rate=0.0000)', "
      "'tail': [\"RecordingStatus(state='recording', frames=42, duration=4.2s)\", "
      "'StopAsyncIteration: status stream closed', 'StopAsyncIteration: status stream closed'], "
      "'metrics': ['StopAsyncIteration: metrics stream closed', "
      "'StopAsyncIteration: metrics stream closed'], "
      "'after': [\"RecordingStatus(state='recording', frames=42, duration=4.2s)\", "
      "'StopAsyncIteration: status stream closed']}");
}

TEST(RecordingStreams, MetricsCarryTheirChannels) {
  FakeRecording f;
  f.exec(kHelpers);
  QualityMetrics m{0.01, 350.24, 1.25, 0.98, 99, {}};
  m.channels.push_back({"SN/tactile", 1, 50.0, 0.0, 20, 3.5, true, std::nullopt});
  f.scope["publish"] = py::cpp_function([&] { f.metrics->send(m); });
  f.exec(R"PY(
async def main():
    s = h.subscribe_metrics()
    publish()
    m = await s.__anext__()
    return (repr(m), [(c.channel_name, c.last_frame_age_ms, c.is_online) for c in m.channels])
result = asyncio.run(main())
)PY");
  EXPECT_EQ(f.result(),
            "('QualityMetrics(drop_rate=0.0100, jitter_us=350.2, sync_offset_ms=1.25)', "
            "[('SN/tactile', 20, True)])");
}

TEST(RecordingStreams, AlertsInOrderWithLagAndEndingWithTheStop) {
  FakeRecording f(false, 4);
  f.exec(kHelpers);
  log::ScopedCapture cap("kivo_sdk::recording=warn");
  f.exec(R"PY(
async def main():
    out = {}
    alert('early')
    a = h.subscribe_alerts()
    slow = h.subscribe_alerts()
    for name in ('a1', 'a2'):
        alert(name)
    out['in_order'] = [(await a.__anext__()).metric for _ in range(2)]
    # Six more, which `a` keeps up with while `slow` reads nothing: of eight
    # alerts a channel of four still holds the last four.
    out['kept_up'] = []
    for i in range(6):
        alert(f'b{i}')
        out['kept_up'].append((await a.__anext__()).metric)
    out['slow'] = [(await slow.__anext__()).metric for _ in range(4)]
    alert('last')
    drop_senders()
    await h.stop()
    # The stop drops every sender: the loops end after the last alert.
    out['rest'] = [x.metric async for x in a]
    out['slow_rest'] = [x.metric async for x in slow]
    out['end'] = await step(a)
    out['after_stop'] = await step(h.subscribe_alerts())
    return out
result = asyncio.run(main())
)PY");
  EXPECT_EQ(f.result(),
            "{'in_order': ['a1', 'a2'], 'kept_up': ['b0', 'b1', 'b2', 'b3', 'b4', 'b5'], "
            "'slow': ['b2', 'b3', 'b4', 'b5'], 'rest': ['last'], 'slow_rest': ['last'], "
            "'end': 'StopAsyncIteration: alert stream closed', "
            "'after_stop': 'StopAsyncIteration: alert stream closed'}");
  auto lagged = cap.find("Alert stream lagged", "kivo_sdk::recording");
  ASSERT_EQ(lagged.size(), 1u);
  EXPECT_EQ(lagged[0].message, "Alert stream lagged, skipped 4 alerts");
  EXPECT_EQ(lagged[0].level, log::Level::Warn);
}

TEST(RecordingHandleStop, OneOfConcurrentStopsWinsAndLaterCallsAreRefused) {
  FakeRecording f;
  f.exec(kHelpers);
  f.exec(R"PY(
async def main():
    out = {}
    await h.pause()
    await h.resume()
    got = await asyncio.gather(h.stop(), h.stop(), return_exceptions=True)
    out['stops'] = sorted(type(x).__name__ + ': ' + (str(x) if isinstance(x, Exception) else '')
                          for x in got)
    out['repr'] = repr(h)
    out['later'] = []
    for call in (h.stop, h.pause, h.resume):
        try:
            await call()
        except kivo_sdk.KivoException as e:
            out['later'].append(str(e))
    return out
result = asyncio.run(main())
)PY");
  EXPECT_EQ(f.result(),
            "{'stops': ['KivoException: recording already stopped', 'RecordingSummary: '], "
            "'repr': \"RecordingHandle(state='stopped')\", "
            "'later': ['recording already stopped', 'recording already stopped', "
            "'recording already stopped']}");
  std::lock_guard lock(f.probe->mutex);
  EXPECT_EQ(f.probe->commands,
            (std::vector<EncoderCommand::Kind>{EncoderCommand::Kind::Pause,
                                               EncoderCommand::Kind::Resume,
                                               EncoderCommand::Kind::Stop}));
}

TEST(RecordingHandleStop, ACancelledStopStillFinishesTheRecording) {
  FakeRecording f(true);
  f.exec(kHelpers);
  f.exec(R"PY(
async def main():
    out = {}
    a = h.subscribe_alerts()
    drop_senders()
    fut = h.stop()
    await until(saw_stop)
    fut.cancel()
    out['repr'] = repr(h)
    out['again'] = await step(h.subscribe_alerts())
    release_stop()
    # The alert channel closes only once the stop has run to its end.
    out['alerts'] = await step(a)
    out['cancelled'] = fut.cancelled()
    return out
result = asyncio.run(main())
)PY");
  EXPECT_EQ(f.result(),
            "{'repr': \"RecordingHandle(state='stopped')\", "
            "'again': 'StopAsyncIteration: alert stream closed', "
            "'alerts': 'StopAsyncIteration: alert stream closed', 'cancelled': True}");
  EXPECT_TRUE(f.probe->ended.load());
}

}  // namespace
}  // namespace kivo::python
