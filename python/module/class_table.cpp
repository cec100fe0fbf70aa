#include "python/module/class_table.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "python/device/bind_device.hpp"
#include "python/device/resources.hpp"
#include "python/manager/bind_manager.hpp"
#include "python/manager/connect_options.hpp"
#include "python/module/module_init.hpp"
#include "python/recording/bind_recording.hpp"
#include "python/retarget/bind_retarget.hpp"
#include "python/streams/callback_subscription.hpp"
#include "python/streams/publisher.hpp"
#include "python/streams/subscription.hpp"
#include "python/util/errors.hpp"
#include "python/util/method_signature.hpp"
#include "python/values/bind_values.hpp"
#include "python/values/py_class_rows.hpp"

namespace kivo::python {
namespace {

constexpr const char* kSdkManagerDoc =
    "SDK Manager Python binding\n\n"
    "Singleton pattern, obtain via `SdkManager.instance()`.\n"
    "Provides device discovery, connection management, and path routing.";
constexpr const char* kKivoDeviceDoc =
    "Device handle Python binding\n\n"
    "Lightweight handle, safe to clone. Provides resource read/write and subscription.";
constexpr const char* kParamDoc =
    "Parameter descriptor\n\n"
    "A Param represents a configuration parameter accessible via the get/set methods.\n"
    "The path uses `.` to separate node levels (e.g. `sensor.gain`).";
constexpr const char* kTopicDoc =
    "Topic descriptor\n\n"
    "A Topic represents a data stream accessible via the subscribe/publish methods.\n"
    "The path uses `/` to separate node levels (e.g. `sensor/tactile_matrix`).";
constexpr const char* kHandednessDoc =
    "Handedness (left / right) for bimanual devices.\n\n"
    "Used with `SdkManager.connect(handedness=...)` to discover and connect a\n"
    "device by side. Currently relies on the Kivo Hand 2 firmware convention that\n"
    "the 4th character of the SN encodes the side ('J' = left / 'K' = right).";
constexpr const char* kSubscriptionDoc =
    "Generic subscription handle Python binding\n\n"
    "Used to receive data streams from the device.";
constexpr const char* kPublisherDoc =
    "Publisher handle\n\nUsed to send data streams to the device.";
constexpr const char* kStatusWordDoc =
    "Joint status word (public view).\n\n"
    "The on-wire `status_word` is a `u32` whose **low 16 bits are public** and high\n"
    "16 bits are internal/RAS diagnostics (design doc 51-19 §3). Python only ever\n"
    "sees this decoded public view — the internal bits are not present here, so they\n"
    "cannot leak through any resource that carries `status_word` (GET or SUB frames).\n\n"
    "The SDK core keeps the raw 32-bit word and can decode all of it for internal tools.";
constexpr const char* kHandModelDoc =
    "Which Kivo hand model the qpos targets.\n\n"
    "Mirrors [`kivo_sdk::retargeting::HandModel`]. `hand_model` selects the builtin\n"
    "IK config (config + URDF). Exposed to Python as\n"
    "`kivo_sdk.HandModel`; compares equal to its discriminant\n"
    "(`HandModel.KivoHand2 == 1`).";
constexpr const char* kTopicRecorderDoc =
    "TopicRecorder(compression=\"lz4\", chunk_size=None)\n--\n\n"
    "MCAP recording session configurator\n\n"
    "Register channels via record() and start recording with start().\n"
    "Supports episode quick-switch: reuse session config, change output path.\n\n"
    "Example:\n"
    "    session = TopicRecorder(compression=\"lz4\")\n"
    "    session.record(glove.tactile().subscribe())\n"
    "    handle = await session.start(\"./data/episode.mcap\")";

// The classes besides the device families' own, one section an area where
// the areas follow each other; `table()` puts them in module order.

// Core classes: the manager, devices, their small values and enums, streams
// and the global transform resources, in their module order.
const ClassEntry kCore[] = {
    {"SdkManager", false, kSdkManagerDoc, &register_sdk_manager},
    {"KivoDevice", false, kKivoDeviceDoc, &register_kivo_device},
    {"ConnectOptions", false,
     "ConnectOptions(timeout_ms=1000, retry_count=3, enable_bridge=True, "
     "auto_time_sync_interval_ms=...)\n--\n\nConnection options",
     &register_connect_options},
    {"Resource", false, "Resource descriptor", &register_resource},
    {"Param", false, kParamDoc, &register_param},
    {"Topic", false, kTopicDoc, &register_topic},
    {"NodeInfo", false, "Node information", &register_node_info},
    {"DiscoveredDevice", false, "Discovered device information", &register_discovered_device},
    {"DeviceInfo", false, "Device information", &register_device_info},
    {"TimeSyncResult", true, nullptr, &register_time_sync_result},
    {"TransportType", false, "Transport type enumeration", &register_transport_type},
    {"DeviceType", false, "Device type, known at scan time.", &register_device_type},
    {"Handedness", false, kHandednessDoc, &register_handedness},
    {"Subscription", false, kSubscriptionDoc, &register_subscription},
    {"Publisher", false, kPublisherDoc, &register_publisher},
    {"KivoError", false, "Python binding for an SDK error", &register_kivo_error},
    {"TfStaticResource", false, "Static coordinate transforms", &register_tf_static_resource},
    {"TfResource", false, "Dynamic coordinate transforms", &register_tf_resource},
};

// Value classes, after the record classes among them (kValueRecordClasses).
const ClassEntry kValues[] = {
    {"StatusWord", false, kStatusWordDoc, &register_status_word},
};

// The exception class and callback subscriptions.
const ClassEntry kErrorsAndCallbacks[] = {
    {"KivoException", true, nullptr, &register_kivo_exception},
    {"CallbackSubscription", false,
     "Callback subscription handle\n\n"
     "Created via `subscribe_with_callback()`, automatically receives data in a\n"
     "background thread and triggers callbacks. Call `close()` to stop callbacks\n"
     "and release resources.",
     &register_callback_subscription},
};

// Retargeting.
const ClassEntry kRetarget[] = {
    {"RetargetSession", true,
     "Stateful retargeting session: maps `(21, 3)` MediaPipe keypoints to a\n"
     "`(20,)` joint-angle vector for a Kivo Hand.",
     &register_retarget_session},
    {"HandModel", true, kHandModelDoc, &register_hand_model},
};

// Recording.
const ClassEntry kRecording[] = {
    {"TopicRecorder", false, kTopicRecorderDoc, &register_topic_recorder},
    {"RecordingHandle", false,
     "Recording control handle\n\n"
     "Provides pause/resume/stop control and real-time quality monitoring subscriptions.",
     &register_recording_handle},
    {"RecordingSummary", false, "Recording session summary returned by RecordingHandle.stop()",
     &register_recording_summary},
    {"QualitySummary", false, "Recording quality summary", &register_quality_summary},
    {"QualityMetrics", false, "Real-time recording quality metrics", &register_quality_metrics},
    {"ChannelHealth", false, "Per-channel health details", &register_channel_health},
    {"ChannelStatus", false, "Channel data flow status"},
    {"RecordingAlert", false, "Recording quality alert", &register_recording_alert},
    {"RecordingStatus", false, "Recording runtime status", &register_recording_status},
    {"MetricsStream", false, "Async iterator yielding QualityMetrics updates",
     &register_metrics_stream},
    {"StatusStream", false, "Async iterator yielding RecordingStatus updates",
     &register_status_stream},
    {"AlertStream", false, "Async iterator yielding RecordingAlert notifications",
     &register_alert_stream},
};

constexpr std::size_t kShared = std::size(kCore) + std::size(kRecordClasses) +
                                std::size(kValueRecordClasses) + std::size(kValues) +
                                std::size(kErrorsAndCallbacks) + std::size(kRetarget) +
                                std::size(kRecording);

// One distinct C++ type per shared row, so a shell never collides with another
// in pybind11's type registry.
template <std::size_t I>
struct Shell {};

template <std::size_t I>
py::object register_shell(py::module_& scope, const ClassEntry& entry) {
  return py::class_<Shell<I>>(scope, entry.name, entry.doc, py::is_final());
}

template <std::size_t... I>
constexpr std::array<RegisterFn, sizeof...(I)> shell_fns(std::index_sequence<I...>) {
  return {&register_shell<I>...};
}

constexpr auto kShells = shell_fns(std::make_index_sequence<kShared>());

std::vector<FamilyClasses>& family_classes() {
  static auto* added = new std::vector<FamilyClasses>();
  return *added;
}

/// The table in module order, each row with the function that registers it.
struct Table {
  std::vector<ClassEntry> entries;
  std::vector<RegisterFn> fns;
};

const Table& table() {
  static const Table* built = [] {
    add_families();
    auto* t = new Table();
    std::size_t shared = 0;
    auto add_shared = [&](std::span<const ClassEntry> rows) {
      for (const auto& entry : rows) {
        t->entries.push_back(entry);
        t->fns.push_back(entry.reg != nullptr ? entry.reg : kShells[shared]);
        ++shared;
      }
    };
    std::vector<FamilyClasses> families = family_classes();
    std::ranges::stable_sort(families, {}, [](const FamilyClasses& f) {
      return std::pair{f.group, f.rank};
    });
    auto add_group = [&](ClassGroup group) {
      for (const auto& family : families) {
        if (family.group != group) continue;
        for (const auto& entry : family.rows) {
          if (entry.reg == nullptr) {
            throw std::logic_error(std::string("no registration for class ") + entry.name);
          }
          t->entries.push_back(entry);
          t->fns.push_back(entry.reg);
        }
      }
    };
    // The module's classes in registration order, each area's in one place.
    add_shared(kCore);
    add_shared(kRecordClasses);
    add_group(ClassGroup::Devices);
    add_shared(kValueRecordClasses);
    add_shared(kValues);
    add_group(ClassGroup::Companions);
    add_shared(kErrorsAndCallbacks);
    add_shared(kRetarget);
    add_shared(kRecording);
    return t;
  }();
  return *built;
}

}  // namespace

std::span<const ClassEntry> class_table() { return table().entries; }

void add_family_classes(FamilyClasses classes) { family_classes().push_back(classes); }

py::object register_kivo_exception(py::module_&, const ClassEntry&) {
  return py::reinterpret_borrow<py::object>(kivo_exception());
}

void register_classes(py::module_& m) {
  // Private scopes outside sys.modules: they name the types ("builtins.X",
  // "kivo_sdk.X") and set `__module__`; each name is removed again after its
  // class, since two classes share some names.
  auto builtins_scope = py::reinterpret_steal<py::module_>(PyModule_New("builtins"));
  auto module_scope = py::reinterpret_steal<py::module_>(PyModule_New("kivo_sdk"));
  if (!builtins_scope || !module_scope) throw py::error_already_set();
  const Table& t = table();
  for (std::size_t i = 0; i < t.entries.size(); ++i) {
    const auto& entry = t.entries[i];
    auto& scope = entry.in_module ? module_scope : builtins_scope;
    py::object cls = t.fns[i](scope, entry);
    give_methods_their_signatures(cls);
    if (py::hasattr(scope, entry.name)) py::delattr(scope, entry.name);
    // A later class of the same name takes the module attribute; the earlier
    // one still makes objects (the first hand's joint command resource), so
    // it must outlive its name.
    if (py::hasattr(m, entry.name)) py::getattr(m, entry.name).inc_ref();
    add_name(m, entry.name, cls);
  }
}

}  // namespace kivo::python
