#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "base/channel/async_mutex.hpp"
#include "base/channel/broadcast.hpp"
#include "base/channel/watch.hpp"
#include "python/seams/running_recordings.hpp"
#include "python/util/class_entry.hpp"
#include "python/values/values.hpp"
#include "recording/handle.hpp"
#include "recording/recorder.hpp"

/// The Python recording classes: `TopicRecorder` (configuration only),
/// `RecordingHandle` (pause, resume, stop of one running recording) and the
/// three event streams. Every awaitable runs on the asyncio bridge's runtime,
/// as do the recordings' own tasks.
namespace kivo::python {

namespace py = pybind11;

/// `TopicRecorder`: channels, compression and chunk size; each `start`
/// copies it.
struct TopicRecorder {
  recording::TopicRecorder config;
  /// Serial numbers of the device-scoped channels, in order of first
  /// registration; `start` looks each up among the connected devices.
  std::vector<std::string> device_sns;
  /// Set by the first `start`: a channel registered later goes into the
  /// next start only, which `record` then says.
  bool started = false;
};

/// What a `RecordingHandle` and its pending operations share: the handle's
/// slot (a running recording, finished when the last of them goes without
/// a stop) and the alert sender.
struct RecordingCell : RecordingSlot {
  RecordingCell(recording::RecordingHandle h,
                base::broadcast::Sender<recording::RecordingAlert> alert_sender)
      : RecordingSlot(std::move(h)), alerts(std::move(alert_sender)) {}

  /// A new receiver at the alert channel's current end; none once a stop
  /// took the handle (the stream then ends at once).
  std::optional<base::broadcast::Receiver<recording::RecordingAlert>> open_alerts() {
    std::lock_guard lock(alerts_mutex);
    if (!alerts) return std::nullopt;
    return alerts->subscribe();
  }

  std::mutex alerts_mutex;
  /// Guarded by `alerts_mutex`. Dropped when a stop takes the handle, so
  /// that alert streams end with the recording instead of waiting for the
  /// Python object to go.
  std::optional<base::broadcast::Sender<recording::RecordingAlert>> alerts;
};

/// `RecordingHandle`: the shared cell and the receivers that new status and
/// metrics streams copy (never read here).
struct RecordingHandle {
  std::shared_ptr<RecordingCell> cell;
  base::watch::Receiver<recording::QualityMetrics> metrics;
  base::watch::Receiver<recording::RecordingStatus> status;
};

/// A stream's receiver behind a FIFO async mutex; pending reads share it.
template <class Rx>
struct StreamCell {
  explicit StreamCell(Rx r) : rx(std::move(r)) {}
  base::AsyncMutex mutex;
  Rx rx;
};

using StatusCell = StreamCell<base::watch::Receiver<recording::RecordingStatus>>;
using MetricsCell = StreamCell<base::watch::Receiver<recording::QualityMetrics>>;
/// No receiver: opened after the recording stopped.
using AlertCell = StreamCell<std::optional<base::broadcast::Receiver<recording::RecordingAlert>>>;

struct StatusStream {
  std::shared_ptr<StatusCell> cell;
};

struct MetricsStream {
  std::shared_ptr<MetricsCell> cell;
};

struct AlertStream {
  std::shared_ptr<AlertCell> cell;
};

/// The Python handle of a started recording, listed as running. Made off
/// the interpreter lock: it holds no Python object.
RecordingHandle make_recording_handle(recording::RecordingHandle handle);

/// The recorder's status and summary as the Python value classes hold them
/// (its metrics and alerts are bound as they are).
RecordingStatusValue to_value(const recording::RecordingStatus& v);
RecordingSummaryValue to_value(const recording::RecordingSummary& v);

py::object register_topic_recorder(py::module_& scope, const ClassEntry& entry);
py::object register_recording_handle(py::module_& scope, const ClassEntry& entry);
py::object register_metrics_stream(py::module_& scope, const ClassEntry& entry);
py::object register_status_stream(py::module_& scope, const ClassEntry& entry);
py::object register_alert_stream(py::module_& scope, const ClassEntry& entry);

}  // namespace kivo::python
