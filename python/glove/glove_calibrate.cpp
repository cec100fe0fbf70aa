#include "python/glove/glove_calibrate.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <utility>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/timeout.hpp"
#include "client/device/time_sync.hpp"
#include "python/util/async_bridge.hpp"
#include "python/util/convert.hpp"
#include "python/util/errors.hpp"
#include "python/util/released_wait.hpp"
#include "python/util/shutdown.hpp"
#include "python/util/value_convert.hpp"
#include "sdk/device/device.hpp"
#include "sdk/error/client_errors.hpp"
#include "sdk/families/glove/calibrate/metrics.hpp"
#include "sdk/executor_registry/runner.hpp"

namespace kivo::python {
namespace {

using sdk::executor::ExecuteFeedback;

constexpr std::string_view kTarget = "kivo_sdk::kivo_glove_ext";

constexpr const char* kCalibrateDoc =
    "calibrate($self, *, skip_constraints=False, timeout_s=900.0, hand_profile=None, "
    "on_feedback=None)\n--\n\n"
    "Run Kivo Glove IK calibration and return the calibration summary.\n\n"
    "Returns a Python awaitable; await it from asyncio code. Plain synchronous\n"
    "scripts use `calibrate_blocking` instead.";

constexpr const char* kCalibrateBlockingDoc =
    "calibrate_blocking($self, *, skip_constraints=False, timeout_s=900.0, hand_profile=None, "
    "on_feedback=None)\n--\n\n"
    "Run Kivo Glove IK calibration from synchronous Python code.\n\n"
    "Blocks the calling thread until calibration finishes or times out; other\n"
    "Python threads keep running meanwhile. Ctrl+C is deferred until the call\n"
    "returns. asyncio code that wants responsive cancellation uses `calibrate`.";

// The deadline's distance, or none when now + timeout overflows the clock.
std::optional<std::chrono::steady_clock::duration> time_limit(const Timeout& t) {
  using namespace std::chrono;
  const auto now = steady_clock::now().time_since_epoch();
  const auto room = duration_cast<nanoseconds>(steady_clock::duration::max() - now);
  const auto whole = static_cast<std::uint64_t>(room.count()) / 1'000'000'000u;
  if (t.secs > whole) return std::nullopt;
  const nanoseconds limit = seconds(static_cast<std::int64_t>(t.secs)) + nanoseconds(t.nanos);
  if (limit > room) return std::nullopt;
  return duration_cast<steady_clock::duration>(limit);
}

CalibrateOutcome summary_of(sdk::SdkResult<sdk::executor::ExecuteOutcome> done) {
  using Kind = CalibrateFailure::Kind;
  if (!done) return std::unexpected(CalibrateFailure{Kind::Sdk, done.error().message()});
  if (!done->document) {
    return std::unexpected(CalibrateFailure{Kind::Runtime, "calibrate returned no data"});
  }
  auto parsed = parse_json(*done->document);
  if (!parsed) return std::unexpected(CalibrateFailure{Kind::Runtime, parsed.error().message()});
  if (parsed->kind == JsonValue::Kind::Object) {
    std::erase_if(parsed->members,
                  [](const JsonValue::Member& m) { return m.first == "active_hand_model_path"; });
  }
  return std::move(*parsed);
}

// Arguments in the order both members check them.
CalibrateRequest calibrate_request(const KivoGloveHandle& glove, py::handle skip_constraints,
                                   py::handle timeout_s, py::handle hand_profile,
                                   py::handle on_feedback) {
  const bool skip = bool_arg(skip_constraints, "skip_constraints");
  const Timeout timeout = parse_timeout(timeout_s);
  auto profile = parse_hand_profile(extract_hand_profile_arg(hand_profile));
  return CalibrateRequest{glove.handle.device, skip, timeout, std::move(profile),
                          wrap_on_feedback(on_feedback)};
}

asio::awaitable<Deliver> calibrate_task(CalibrateRequest request) {
  auto running = run_calibrate(std::move(request));
  auto outcome = co_await std::move(running);
  co_return [outcome = std::move(outcome)]() mutable -> PyObject* {
    return calibrate_result_to_py(std::move(outcome)).release().ptr();
  };
}

CalibrateOutcome calibrate_blocking(CalibrateRequest request) {
  // A runtime that cannot be made (no thread or descriptor left) throws:
  // the module's one translation of such failures raises it.
  auto runtime = base::Runtime::multi_thread("kivo-calibrate", 2);
  auto done = runtime->block_on(run_calibrate(std::move(request)));
  runtime->shutdown();
  if (!done) {
    return std::unexpected(
        CalibrateFailure{CalibrateFailure::Kind::Runtime, base::block_on_error_text(done.error())});
  }
  return std::move(*done);
}

template <class T>
void put(py::dict& d, const char* key, const std::optional<T>& value) {
  if (value) d[key] = *value;
}

}  // namespace

asio::awaitable<CalibrateOutcome> run_calibrate(CalibrateRequest request) {
  sdk::executor_registry::ExecuteBuilder builder("calibrate", std::move(request.device));
  if (request.skip_constraints) {
    builder.param("skip_constraints", sdk::executor::ExecuteValue::from_bool(true));
  }
  if (request.hand_profile) {
    builder.param("hand_profile", sdk::executor::ExecuteValue::from_text(*request.hand_profile));
  }
  if (request.feedback) {
    builder.on_feedback = [holder = std::move(request.feedback)](ExecuteFeedback f) {
      forward_feedback(*holder, f);
    };
  }
  const auto limit = time_limit(request.timeout);
  auto running = std::move(builder).run();
  if (!limit) {
    auto done = co_await std::move(running);
    co_return summary_of(std::move(done));
  }
  auto raced = base::with_timeout(std::move(running), *limit);
  auto done = co_await std::move(raced);
  if (!done) {
    co_return std::unexpected(
        CalibrateFailure{CalibrateFailure::Kind::Timeout, "calibrate timed out"});
  }
  co_return summary_of(std::move(*done));
}

py::object calibrate_result_to_py(CalibrateOutcome outcome) {
  if (outcome) return json_to_py(*outcome);
  const auto& f = outcome.error();
  switch (f.kind) {
    case CalibrateFailure::Kind::Timeout:
      raise_text(PyExc_TimeoutError, f.text);
    case CalibrateFailure::Kind::Sdk:
      raise_text(kivo_exception().ptr(), f.text);
    case CalibrateFailure::Kind::Runtime:
      break;
  }
  raise_text(PyExc_RuntimeError, f.text);
}

float calibrate_progress(const ExecuteFeedback& feedback) {
  const auto state = feedback.get_text("state");
  if (!state) return 0.0F;
  if (*state == "done") return 1.0F;
  std::optional<float> elapsed;
  std::optional<float> target;
  if (*state == "collecting") {
    elapsed = feedback.get_f32("collect_elapsed");
    target = feedback.get_f32("collect_target");
  } else if (*state == "waiting_stable") {
    elapsed = feedback.get_f32("hold_elapsed");
    target = feedback.get_f32("hold_target");
  } else {
    return 0.0F;
  }
  const float t = target.value_or(1.0F);
  // NaN fails this test too and clamps to 0 below.
  if (!(t > 0.0F)) return 0.0F;
  const float ratio = elapsed.value_or(0.0F) / t;
  if (!(ratio >= 0.0F)) return 0.0F;
  return std::min(ratio, 1.0F);
}

py::dict feedback_dict(const ExecuteFeedback& feedback) {
  // Read first: the warning of an unreadable metrics text comes before
  // anything is built.
  auto metrics = sdk::families::glove::calibrate::feedback_metrics(feedback);
  py::object metric_list;
  if (metrics) {
    // The elements as written, every key kept.
    auto parsed = parse_json(*feedback.get_text("diag_metrics_json"));
    if (parsed && parsed->kind == JsonValue::Kind::Array) {
      metric_list = json_to_py(*parsed);
    } else {
      metrics.reset();
    }
  }
  py::dict d;
  d["operation"] = feedback.operation;
  put(d, "step_index", feedback.get_u32("step_index"));
  put(d, "step_total", feedback.get_u32("step_total"));
  put(d, "step_name", feedback.get_text("step_name"));
  put(d, "state", feedback.get_text("state"));
  d["progress"] = static_cast<double>(calibrate_progress(feedback));
  for (const char* key : {"hold_elapsed", "hold_target", "collect_elapsed", "collect_target"}) {
    if (auto v = feedback.get_f32(key)) d[key] = static_cast<double>(*v);
  }
  put(d, "frames_collected", feedback.get_u32("frames_collected"));
  put(d, "variance_ok", feedback.get_bool("variance_ok"));
  put(d, "constraints_ok", feedback.get_bool("constraints_ok"));
  for (const char* key : {"variance", "variance_target"}) {
    if (auto v = feedback.get_f32(key)) d[key] = static_cast<double>(*v);
  }
  if (metrics) {
    d["metrics"] = metric_list;
    py::list hints;
    for (const auto& hint : metrics->hints) hints.append(py::str(hint));
    d["hints"] = hints;
  }
  return d;
}

void forward_feedback(FeedbackHolder& holder, const ExecuteFeedback& feedback) {
  HeldInterpreter held;
  if (!held) return;
  py::dict d;
  try {
    d = feedback_dict(feedback);
  } catch (py::error_already_set& e) {
    KIVO_WARN(kTarget, "Failed to convert calibrate feedback: {}", describe_error(e));
    return;
  } catch (const std::exception& e) {
    KIVO_WARN(kTarget, "Failed to convert calibrate feedback: {}", e.what());
    return;
  }
  std::lock_guard lock(holder.mutex);
  try {
    (void)holder.callable.get()(d);
  } catch (py::error_already_set& e) {
    KIVO_WARN(kTarget, "Calibrate feedback callback raised exception: {}", describe_error(e));
  }
}

void bind_calibrate(py::class_<KivoGloveHandle>& cls) {
  using G = KivoGloveHandle;
  cls.def(
      "calibrate",
      [](const G& g, py::object skip_constraints, py::object timeout_s, py::object hand_profile,
         py::object on_feedback) {
        auto request = calibrate_request(g, skip_constraints, timeout_s, hand_profile, on_feedback);
        return bridge_future(calibrate_task(std::move(request)));
      },
      py::kw_only(), py::arg("skip_constraints") = false, py::arg("timeout_s") = kDefaultTimeoutS,
      py::arg("hand_profile") = py::none(), py::arg("on_feedback") = py::none(), kCalibrateDoc);
  cls.def(
      "calibrate_blocking",
      [](const G& g, py::object skip_constraints, py::object timeout_s, py::object hand_profile,
         py::object on_feedback) {
        enter_sdk();
        auto request = calibrate_request(g, skip_constraints, timeout_s, hand_profile, on_feedback);
        // Ctrl+C waits for the end: the run has no Python frame to stop.
        auto outcome = run_unlocked([&] { return calibrate_blocking(std::move(request)); });
        return calibrate_result_to_py(std::move(outcome));
      },
      py::kw_only(), py::arg("skip_constraints") = false, py::arg("timeout_s") = kDefaultTimeoutS,
      py::arg("hand_profile") = py::none(), py::arg("on_feedback") = py::none(),
      kCalibrateBlockingDoc);
}

TimeSyncResultValue glove_sync_time(const KivoGloveHandle& g) {
  auto synced = run_released(
      [client = g.handle.device.client()] { return client->backend().sync_time_blocking(); });
  if (!synced) throw_kivo_exception(sdk::from_client_error(std::move(synced.error())));
  return TimeSyncResultValue{synced->offset_us, synced->round_trip_us, synced->synced_at_us};
}

}  // namespace kivo::python
