#include "python/recording/bind_recording.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include <fmt/core.h>

#include "base/async.hpp"
#include "base/channel/oneshot.hpp"
#include "base/log.hpp"
#include "python/seams/manager_ops.hpp"
#include "python/streams/subscription.hpp"
#include "python/util/async_bridge.hpp"
#include "python/util/convert.hpp"
#include "python/util/errors.hpp"
#include "recording/config.hpp"
#include "sdk/error/internal_errors.hpp"
#include "sdk/recording/start.hpp"

namespace kivo::python {
namespace {

constexpr std::string_view kTarget = "kivo_sdk::recording";

constexpr const char* kRecordDoc =
    "record($self, sub)\n--\n\n"
    "Register a subscription channel for recording\n\n"
    "Extracts topic, schema_id, and device_sn from the Subscription metadata\n"
    "to build the MCAP channel configuration.\n\n"
    "Args:\n"
    "    sub: Subscription object from device.xxx().subscribe() or manager.xxx().subscribe()";
constexpr const char* kStartDoc =
    "start($self, output_path)\n--\n\n"
    "Start recording to an MCAP file\n\n"
    "Creates the MCAP file and begins recording all registered channels.\n"
    "Can be called multiple times for episode quick-switch.\n\n"
    "Args:\n"
    "    output_path: Output MCAP file path\n\n"
    "Returns:\n"
    "    RecordingHandle: Recording control handle";
constexpr const char* kPauseDoc = "pause($self)\n--\n\nPause the recording";
constexpr const char* kResumeDoc = "resume($self)\n--\n\nResume a paused recording";
constexpr const char* kStopDoc =
    "stop($self)\n--\n\nStop recording and return the recording summary";
constexpr const char* kSubscribeMetricsDoc =
    "subscribe_metrics($self)\n--\n\n"
    "Subscribe to real-time quality metrics stream\n\n"
    "Returns:\n"
    "    MetricsStream: Async iterator yielding QualityMetrics";
constexpr const char* kSubscribeStatusDoc =
    "subscribe_status($self)\n--\n\n"
    "Subscribe to recording status stream\n\n"
    "Returns:\n"
    "    StatusStream: Async iterator yielding RecordingStatus";
constexpr const char* kSubscribeAlertsDoc =
    "subscribe_alerts($self)\n--\n\n"
    "Subscribe to recording alert stream\n\n"
    "Returns:\n"
    "    AlertStream: Async iterator yielding RecordingAlert";

constexpr const char* kNoChannels = "no channels registered. Call record() first.";
constexpr const char* kAlreadyStopped = "recording already stopped";
constexpr const char* kStatusClosed = "status stream closed";
constexpr const char* kMetricsClosed = "metrics stream closed";
constexpr const char* kAlertClosed = "alert stream closed";

[[noreturn]] void raise_text(const char* text) {
  PyErr_SetString(kivo_exception().ptr(), text);
  throw py::error_already_set();
}

/// The end of a stream, raised through the future.
Deliver deliver_stop_iteration(const char* text) {
  return [text]() -> PyObject* {
    PyErr_SetString(PyExc_StopAsyncIteration, text);
    throw py::error_already_set();
  };
}

/// Builds the Python object of `value` under the interpreter lock.
template <class V>
Deliver deliver_value(V value) {
  return [value = std::move(value)]() mutable -> PyObject* {
    return py::cast(std::move(value)).release().ptr();
  };
}

std::optional<recording::Compression> compression_named(std::string_view name) {
  if (name == "lz4") return recording::Compression::Lz4;
  if (name == "zstd") return recording::Compression::Zstd;
  if (name == "none") return recording::Compression::None;
  return std::nullopt;
}

/// The channel of a subscription: keyed "{sn}/{topic}" on a device, by the
/// topic alone for a global resource.
recording::ChannelConfig channel_of(const Subscription& sub) {
  recording::ChannelConfig c;
  c.schema_id = sub.schema_id;
  if (sub.device_sn.empty()) {
    c.topic = sub.topic;
    c.scope = recording::ChannelScope::Global;
  } else {
    c.topic = fmt::format("{}/{}", sub.device_sn, sub.topic);
    c.resource = sub.topic;
    c.device_sn = sub.device_sn;
    c.scope = recording::ChannelScope::Device;
  }
  return c;
}

// ---- TopicRecorder -------------------------------------------------------------

asio::awaitable<Deliver> start_task(recording::TopicRecorder config,
                                    std::vector<std::string> device_sns, std::string path) {
  sdk::recording::DeviceMap devices;
  auto connected = manager_ops().connected_devices();
  for (const auto& sn : device_sns) {
    auto it = std::ranges::find_if(connected, [&](const auto& e) { return e.second.sn() == sn; });
    if (it == connected.end()) {
      KIVO_ERROR(kTarget, "Recording: device SN '{}' not found in connected devices", sn);
      co_return deliver_error(fmt::format("device with SN '{}' is not connected", sn));
    }
    devices.emplace(sn, it->second);
  }
  // The recording runs on the SDK's own thread; only its start, commands and
  // stop pass through the bridge.
  auto runtime = sdk::recording::recorder_runtime().try_get();
  if (!runtime) co_return deliver_error(sdk::internal_error::not_made(runtime.error()).message());
  auto started = sdk::recording::start_recording(config, path, devices, **runtime);
  if (!started) co_return deliver_error(started.error().message());
  // Only the Python object is made under the interpreter lock; a future
  // that can no longer take it drops the handle, which finishes the
  // recording as any dropped handle does.
  co_return [h = make_recording_handle(std::move(*started))]() mutable -> PyObject* {
    return py::cast(std::move(h)).release().ptr();
  };
}

// ---- RecordingHandle -----------------------------------------------------------

enum class Command { Pause, Resume };

asio::awaitable<Deliver> command_task(std::shared_ptr<RecordingCell> cell, Command command) {
  // Held while the command waits for room, so commands keep their order.
  auto guard = co_await cell->mutex.lock();
  if (!cell->handle) co_return deliver_error(kAlreadyStopped);
  auto sending = command == Command::Pause ? cell->handle->pause() : cell->handle->resume();
  auto sent = co_await std::move(sending);
  guard.unlock();
  if (!sent) co_return deliver_error(sent.error().message());
  co_return []() -> PyObject* { return py::none().release().ptr(); };
}

asio::awaitable<Deliver> stop_task(std::shared_ptr<RecordingCell> cell) {
  std::optional<base::oneshot::Receiver<StopResult>> reply;
  {
    auto guard = co_await cell->mutex.lock();
    if (cell->handle) {
      // Cancelling this future abandons the result, never a half-done stop:
      // the file is always finished and no recording task outlives it.
      reply = spawn_stop(std::move(*cell->handle));
      cell->handle.reset();
    } else {
      // Stopped by `disconnect_all`: its result, collected once.
      reply.swap(cell->finished);
    }
  }
  if (!reply) co_return deliver_error(kAlreadyStopped);
  {
    std::lock_guard lock(cell->alerts_mutex);
    cell->alerts.reset();
  }
  auto result = co_await reply->recv();
  // No reply: the runtime ended the stop task (process exit).
  if (!result) co_return deliver_error(recording::RecordingError::not_recording().message());
  if (!*result) co_return deliver_error(result->error().message());
  co_return deliver_value(to_value(**result));
}

std::string handle_repr(const RecordingHandle& h) {
  // Never waits: a busy cell counts as active.
  auto guard = h.cell->mutex.try_lock();
  const bool stopped = guard && !h.cell->handle;
  return fmt::format("RecordingHandle(state='{}')", stopped ? "stopped" : "active");
}

// ---- Streams -------------------------------------------------------------------

/// Waits for a change not seen yet (a value sent before the channel closed
/// still counts), then takes the newest value.
template <class T>
asio::awaitable<Deliver> watch_next(std::shared_ptr<StreamCell<base::watch::Receiver<T>>> cell,
                                    const char* closed_text) {
  auto guard = co_await cell->mutex.lock();
  auto changed = co_await cell->rx.changed();
  if (!changed) co_return deliver_stop_iteration(closed_text);
  auto value = [&] {
    // The status converts; the metrics are bound as the recorder made them.
    if constexpr (std::is_same_v<T, recording::QualityMetrics>) {
      return T(cell->rx.borrow_and_update());
    } else {
      return to_value(cell->rx.borrow_and_update());
    }
  }();
  guard.unlock();
  co_return deliver_value(std::move(value));
}

asio::awaitable<Deliver> alert_next(std::shared_ptr<AlertCell> cell) {
  auto guard = co_await cell->mutex.lock();
  if (!cell->rx) co_return deliver_stop_iteration(kAlertClosed);
  for (;;) {
    auto alert = co_await cell->rx->recv();
    if (alert) {
      guard.unlock();
      co_return deliver_value(std::move(*alert));
    }
    if (alert.error().kind() != base::ChannelErrorKind::Lagged) break;
    KIVO_WARN(kTarget, "Alert stream lagged, skipped {} alerts", alert.error().lagged());
  }
  co_return deliver_stop_iteration(kAlertClosed);
}

template <class S>
py::class_<S> stream_class(py::module_& scope, const ClassEntry& entry) {
  py::class_<S> cls(scope, entry.name, entry.doc, py::is_final());
  cls.def("__aiter__", [](py::object self) { return self; });
  cls.def("__repr__", [name = std::string(entry.name)](const S&) { return name + "()"; });
  return cls;
}

}  // namespace

RecordingStatusValue to_value(const recording::RecordingStatus& v) {
  return {.state = v.state != 0 ? "paused" : "recording",
          .frame_count = v.frame_count,
          .duration_s = v.duration_s};
}

RecordingSummaryValue to_value(const recording::RecordingSummary& v) {
  return {.total_frames = v.total_frames,
          .file_size = v.file_size,
          .duration_s = v.duration_s,
          .quality = v.quality};
}

RecordingHandle make_recording_handle(recording::RecordingHandle handle) {
  auto metrics = handle.subscribe_metrics();
  auto status = handle.subscribe_status();
  auto alerts = handle.alert_sender();
  auto cell = std::make_shared<RecordingCell>(std::move(handle), std::move(alerts));
  list_for_exit(cell);
  return RecordingHandle{std::move(cell), std::move(metrics), std::move(status)};
}

py::object register_topic_recorder(py::module_& scope, const ClassEntry& entry) {
  using T = TopicRecorder;
  py::class_<T> cls(scope, entry.name, entry.doc, py::is_final());
  cls.def(py::init([](py::object compression, py::object chunk_size) {
            // Both arguments convert before the name is checked.
            const auto name = text_arg(compression, "compression");
            const std::uint64_t chunk = chunk_size.is_none()
                                            ? recording::TopicRecorder::kDefaultChunkSize
                                            : uint_arg(chunk_size, "chunk_size", UINT64_MAX);
            const auto c = compression_named(name);
            if (!c) {
              throw py::value_error(
                  fmt::format("Invalid compression: '{}'. Allowed: lz4, zstd, none", name));
            }
            return T{recording::TopicRecorder(*c, chunk), {}};
          }),
          py::arg("compression") = "lz4", py::arg("chunk_size") = py::none(),
          "__init__(self, compression=\"lz4\", chunk_size=None)\n--\n\n");
  cls.def(
      "record",
      [](T& self, py::object sub) {
        const auto& s = instance_arg<Subscription>(sub, "sub", "Subscription");
        auto channel = channel_of(s);
        auto sn = channel.device_sn;
        if (auto added = self.config.add_channel(std::move(channel)); !added) {
          throw_kivo_exception(added.error());
        }
        if (sn && std::ranges::find(self.device_sns, *sn) == self.device_sns.end()) {
          self.device_sns.push_back(std::move(*sn));
        }
        if (self.started) {
          // Each start copies the configuration (episode quick-switch).
          KIVO_WARN(kTarget,
                    "record() after start(): channel '{}' goes into the next start() only; the "
                    "recordings already started keep their channels",
                    self.config.channels().back().topic);
        }
      },
      py::arg("sub"), kRecordDoc);
  cls.def(
      "start",
      [](T& self, py::object output_path) {
        auto path = text_arg(output_path, "output_path");
        // Refused at the call, before the bridge looks for an event loop.
        if (self.config.channels().empty()) raise_text(kNoChannels);
        auto started = bridge_future(start_task(self.config, self.device_sns, std::move(path)));
        self.started = true;
        return started;
      },
      py::arg("output_path"), kStartDoc);
  cls.def("__repr__", [](const T& self) {
    return fmt::format("TopicRecorder(channels={}, compression={})",
                       self.config.channels().size(),
                       recording::compression_text(self.config.compression()));
  });
  return cls;
}

py::object register_recording_handle(py::module_& scope, const ClassEntry& entry) {
  using H = RecordingHandle;
  py::class_<H> cls(scope, entry.name, entry.doc, py::is_final());
  cls.def(
      "pause", [](const H& h) { return bridge_future(command_task(h.cell, Command::Pause)); },
      kPauseDoc);
  cls.def(
      "resume", [](const H& h) { return bridge_future(command_task(h.cell, Command::Resume)); },
      kResumeDoc);
  cls.def(
      "stop", [](const H& h) { return bridge_future(stop_task(h.cell)); }, kStopDoc);
  cls.def(
      "subscribe_metrics",
      [](const H& h) {
        return MetricsStream{std::make_shared<MetricsCell>(h.metrics)};
      },
      kSubscribeMetricsDoc);
  cls.def(
      "subscribe_status",
      [](const H& h) {
        return StatusStream{std::make_shared<StatusCell>(h.status)};
      },
      kSubscribeStatusDoc);
  cls.def(
      "subscribe_alerts",
      [](const H& h) {
        return AlertStream{std::make_shared<AlertCell>(h.cell->open_alerts())};
      },
      kSubscribeAlertsDoc);
  cls.def("__repr__", &handle_repr);
  return cls;
}

py::object register_metrics_stream(py::module_& scope, const ClassEntry& entry) {
  auto cls = stream_class<MetricsStream>(scope, entry);
  cls.def("__anext__", [](const MetricsStream& s) {
    return bridge_future(watch_next(s.cell, kMetricsClosed));
  });
  return cls;
}

py::object register_status_stream(py::module_& scope, const ClassEntry& entry) {
  auto cls = stream_class<StatusStream>(scope, entry);
  cls.def("__anext__", [](const StatusStream& s) {
    return bridge_future(watch_next(s.cell, kStatusClosed));
  });
  return cls;
}

py::object register_alert_stream(py::module_& scope, const ClassEntry& entry) {
  auto cls = stream_class<AlertStream>(scope, entry);
  cls.def("__anext__", [](const AlertStream& s) { return bridge_future(alert_next(s.cell)); });
  return cls;
}

}  // namespace kivo::python
