#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <sys/wait.h>

#include "python/device/resources.hpp"
#include "python/hand2/hand2_error.hpp"
#include "python/module/class_table.hpp"
#include "python/module/module_init.hpp"
#include "python/module/telemetry_seam.hpp"
#include "python/tests/py_test_util.hpp"
#include "python/util/errors.hpp"
#include "python/util/method_signature.hpp"
#include "python/util/thread_bound.hpp"
#include "python/values/py_records.hpp"
#include "python/values/values.hpp"
#include "sdk/families/hand2/joints.hpp"

namespace py = pybind11;
namespace kp = kivo::python;

namespace {

[[maybe_unused]] auto* const kEnv = ::testing::AddGlobalTestEnvironment(
    new kp::testing::EmbeddedInterpreter("kivo_py_test_", "TRUE"));

TEST(ModuleInit, ImportSharesTheProcessCells) {
  auto m = py::module_::import("kivo_sdk");
  EXPECT_EQ(m.attr("__version__").cast<std::string>(), "2026.7.21");
  // The module attribute is the cell the conversions raise.
  EXPECT_EQ(m.attr("KivoException").ptr(), kp::kivo_exception().ptr());
  auto start = kp::recorded_telemetry_start();
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(*start, (kp::TelemetryStart{"", "", "sdk", "production", true}));
}

TEST(TelemetrySwitch, OnlyOneOrTrueTurnsItOff) {
  struct Case {
    const char* value;
    bool off;
  };
  const Case cases[] = {{"1", true},      {"true", true},  {"TRUE", true},  {"True", true},
                        {"0", false},     {"yes", false},  {" 1", false},   {"", false},
                        {"true ", false}, {"\xff", false}, {nullptr, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(kp::telemetry_disabled(c.value), c.off) << (c.value ? c.value : "(unset)");
  }
  EXPECT_EQ(kp::telemetry_start_values(true).key, "");
  EXPECT_EQ(kp::telemetry_start_values(true).address, "");
  EXPECT_TRUE(kp::telemetry_start_values(true).opted_out);
  EXPECT_FALSE(kp::telemetry_start_values(false).opted_out);
  EXPECT_EQ(kp::telemetry_start_values(false).source, "sdk");
  EXPECT_EQ(kp::telemetry_start_values(false).environment, "production");
}

TEST(StatusWord, CodecKeepsOnlyThePublicBits) {
  struct Case {
    std::uint32_t raw;
    std::uint8_t ext_state;
    bool pos, vel, cur;
    std::uint32_t encoded;
    const char* name;
  };
  const Case cases[] = {
      {0xFFFFFFFFu, 3, true, true, true, 115, "Stopped"},
      {12, 0, false, false, false, 0, "Init"},
      {0x10000, 0, false, false, false, 0, "Init"},
      {0x52, 2, true, false, true, 0x52, "Enabled"},
      {0x21, 1, false, true, false, 0x21, "Ready"},
  };
  for (const auto& c : cases) {
    auto sw = kp::StatusWordValue::from_raw(c.raw);
    EXPECT_EQ(sw.ext_state, c.ext_state) << c.raw;
    EXPECT_EQ(sw.position_limit_active, c.pos) << c.raw;
    EXPECT_EQ(sw.velocity_limit_active, c.vel) << c.raw;
    EXPECT_EQ(sw.current_limit_active, c.cur) << c.raw;
    EXPECT_EQ(sw.to_raw(), c.encoded) << c.raw;
    EXPECT_EQ(sw.ext_state_name(), c.name) << c.raw;
  }
  kp::StatusWordValue unknown{7, false, false, false};
  EXPECT_EQ(unknown.ext_state_name(), "Unknown");
}

// repr/str of the value classes as Python shows them.
TEST(ValueClasses, ReprAndStrTexts) {
  (void)py::module_::import("kivo_sdk");
  struct Case {
    py::object obj;
    const char* repr;
    const char* str;  // null: same as repr
  };
  kp::QualitySummaryValue quality{10, 1, 0.123456, 0, 0, 1.0, 0, 0};
  const Case cases[] = {
      {py::cast(kp::DeviceInfoValue{"SN'1", "1.2.3"}),
       "DeviceInfo(serial_number='SN'1', firmware_version='1.2.3')", nullptr},
      {py::cast(kp::DiscoveredDeviceValue{
           "A1", std::nullopt, "10.0.0.2", "1.0", "udp://10.0.0.2", {1}, {2}}),
       "DiscoveredDevice(sn='A1', address='udp://10.0.0.2')", nullptr},
      {py::cast(kp::NodeInfoValue{"sensor"}), "NodeInfo(path='sensor')", nullptr},
      {py::cast(kp::ParamInfoValue{"sensor.gain", true, false}),
       "Param(path='sensor.gain', can_get=true, can_set=false)", nullptr},
      {py::cast(kp::TopicValue{"a/b", true, true}), "Topic(path='a/b', can_sub=true, can_pub=true)",
       nullptr},
      {py::cast(kp::ResourceValue{"x", true, false, true, false, true}),
       "Resource(path='x', can_get=true, can_set=false, can_sub=true, can_pub=false, "
       "can_exec=true)",
       nullptr},
      {py::cast(kp::TimeSyncResultValue{-5, 12, 99}),
       "TimeSyncResult(offset_us=-5, round_trip_us=12, synced_at_us=99)", nullptr},
      {py::cast(kp::StatusWordValue::from_raw(0x52)),
       "StatusWord(ext_state=2 (Enabled), position_limit=true, velocity_limit=false, "
       "current_limit=true)",
       nullptr},
      {py::cast(kp::KivoErrorValue{"Timeout", "it timed out", 26}),
       "KivoError(type=Timeout, code=0x001A, message=it timed out)", "it timed out"},
      {py::cast(kp::KivoErrorValue{"X", "m", 0x12345}),
       "KivoError(type=X, code=0x12345, message=m)", "m"},
      {py::cast(quality),
       "QualitySummary(total_frames=10, dropped=1, drop_rate=0.1235, sync_rate=1.0000)", nullptr},
      {py::cast(kp::RecordingSummaryValue{5, 100, 3.0, quality}),
       "RecordingSummary(total_frames=5, file_size=100, duration_s=3.0, drop_rate=0.1235)",
       nullptr},
      {py::cast(kp::TactileStatusValue{{1}, {1}}), "TactileStatus(model=Thumb, state=Calibrating)",
       nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(py::repr(c.obj).cast<std::string>(), c.repr);
    EXPECT_EQ(py::str(c.obj).cast<std::string>(), c.str ? c.str : c.repr);
  }
}

// Attributes hand out fresh values; nested enums equal, but are not, the members.
// The firmware's bytes: only 0 and 1 are values of the two classes.
TEST(ValueClasses, TactileStatusFromBytes) {
  py::module_::import("kivo_sdk");
  auto thumb = kp::tactile_status_from_bytes(1, 1);
  ASSERT_TRUE(thumb);
  EXPECT_EQ(py::repr(py::cast(*thumb)).cast<std::string>(),
            "TactileStatus(model=Thumb, state=Calibrating)");
  auto ready = kp::tactile_status_from_bytes(0, 0);
  ASSERT_TRUE(ready);
  EXPECT_EQ(py::repr(py::cast(*ready)).cast<std::string>(),
            "TactileStatus(model=Standard, state=Ready)");
  for (auto [model, state] : {std::pair<int, int>{2, 0}, {0, 2}, {255, 255}, {1, 255}}) {
    EXPECT_FALSE(kp::tactile_status_from_bytes(static_cast<std::uint8_t>(model),
                                               static_cast<std::uint8_t>(state)));
  }
}

// Each accessor's class carries the accessor's docstring and the path; two
// classes keep docstrings of their own.
TEST(Accessors, TableMatchesTheClassDocstrings) {
  int per_kind[256] = {};
  for (const auto& row : kp::accessor_table()) {
    ++per_kind[kivo::core::frame::kind_code(row.kind)];
    const std::string name = row.class_name;
    if (name == "HandModelPathResource" || name == "EmfPosesRateDividerResource") continue;
    const std::string expected = std::string(row.doc) + "\n\nPath: " + row.path;
    bool found = false;
    for (const auto& entry : kp::class_table()) {
      found = found || (name == entry.name && entry.doc != nullptr && expected == entry.doc);
    }
    EXPECT_TRUE(found) << row.accessor << " -> " << name;
  }
  EXPECT_EQ(per_kind[1], 28);
  EXPECT_EQ(per_kind[2], 12);
  EXPECT_EQ(per_kind[3], 13);
}

TEST(ValueClasses, AttributesAreFreshCopies) {
  auto m = py::module_::import("kivo_sdk");
  auto dev =
      py::cast(kp::DiscoveredDeviceValue{"A1", std::nullopt, "10.0.0.2", "1.0", "a", {2}, {0}});
  EXPECT_TRUE(dev.attr("port").is_none());
  EXPECT_EQ(dev.attr("ip").cast<std::string>(), "10.0.0.2");
  auto zenoh = m.attr("TransportType").attr("Zenoh");
  EXPECT_TRUE(dev.attr("transport_type").equal(zenoh));
  EXPECT_FALSE(dev.attr("transport_type").is(zenoh));
  EXPECT_TRUE(dev.attr("device_type").equal(m.attr("DeviceType").attr("Unknown")));
  auto status = py::cast(kp::TactileStatusValue{{1}, {0}});
  EXPECT_FALSE(status.attr("model").is(status.attr("model")));
  EXPECT_TRUE(py::object(status.attr("model")).equal(py::int_(1)));
  auto summary = py::cast(kp::RecordingSummaryValue{});
  EXPECT_FALSE(summary.attr("quality").is(summary.attr("quality")));
  EXPECT_THROW(py::setattr(summary, "file_size", py::int_(1)), py::error_already_set);
  EXPECT_THROW(py::delattr(summary, "file_size"), py::error_already_set);
}

}  // namespace

namespace {

namespace rec = kivo::python::records;
namespace schema = kivo::core::schema;

TEST(RecordConversions, LengthChecksInFieldOrder) {
  rec::HandCommunicationDiagnostics diag = rec::from_schema(schema::HandCommunicationDiagnostics{});
  ASSERT_EQ(diag.fingers.size(), 5u);
  ASSERT_TRUE(rec::to_schema(diag).has_value());
  struct Case {
    const char* what;
    void (*spoil)(rec::HandCommunicationDiagnostics&);
    const char* message_start;
  };
  const Case cases[] = {
      // An inner field is reported before the outer length.
      {"inner nodes and outer length",
       [](rec::HandCommunicationDiagnostics& d) {
         d.fingers.pop_back();
         d.fingers[1].nodes.pop_back();
       },
       "field `nodes`: array length mismatch: [NodeDiagnostics { node_type: 0"},
      {"transfer stats before nodes of the same finger",
       [](rec::HandCommunicationDiagnostics& d) {
         d.fingers[2].nodes.pop_back();
         d.fingers[2].transfer_stats.emplace_back();
       },
       "field `transfer_stats`: array length mismatch: "},
      {"earlier finger first",
       [](rec::HandCommunicationDiagnostics& d) {
         d.fingers[4].transfer_stats.clear();
         d.fingers[0].nodes.clear();
       },
       "field `nodes`: array length mismatch: []"},
      {"outer length",
       [](rec::HandCommunicationDiagnostics& d) { d.fingers.push_back(d.fingers[0]); },
       "field `fingers`: array length mismatch: [FingerCommunicationDiagnostics { "},
  };
  for (const auto& c : cases) {
    auto d = diag;
    c.spoil(d);
    auto r = rec::to_schema(d);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_TRUE(r.error().starts_with(c.message_start)) << c.what << ": " << r.error();
  }
}

TEST(RecordConversions, FixedArraysAndWidenedFields) {
  schema::ImuData imu{};
  imu.orientation_covariance[8] = 0.5;
  auto py_imu = rec::from_schema(imu);
  ASSERT_EQ(py_imu.orientation_covariance.size(), 9u);
  struct Case {
    void (*spoil)(rec::ImuData&);
    const char* message;
  };
  const Case cases[] = {
      {[](rec::ImuData& v) { v.linear_acceleration_covariance.pop_back(); },
       "field `linear_acceleration_covariance`: Vec length does not match expected array size"},
      {[](rec::ImuData& v) {
         v.angular_velocity_covariance.push_back(1);
         v.linear_acceleration_covariance.clear();
       },
       "field `angular_velocity_covariance`: Vec length does not match expected array size"},
  };
  for (const auto& c : cases) {
    auto v = py_imu;
    c.spoil(v);
    auto r = rec::to_schema(v);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with(c.message)) << r.error();
  }

  schema::TactileGloveDeviceInfo info{"SN", {1, 2, 3, 4}, {5, 6, 7, 8}};
  auto py_info = rec::from_schema(info);
  EXPECT_EQ(py_info.hw_revision, std::string("\x01\x02\x03\x04", 4));
  py_info.fw_version.pop_back();
  auto bad = rec::to_schema(py_info);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(),
            "field `fw_version`: Vec length does not match expected array size: [5, 6, 7]");

  // f32 quaternions widen exactly and narrow to the nearest float.
  schema::FingertipPose tip{};
  tip.pose.orientation = {0.1f, 0.2f, 0.3f, 0.4f};
  auto py_tip = rec::from_schema(tip);
  EXPECT_EQ(py_tip.pose.orientation.x, static_cast<double>(0.1f));
  py_tip.pose.orientation.y = 0.2;
  EXPECT_EQ(rec::to_schema(py_tip)->pose.orientation.y, 0.2f);
}

TEST(RecordConversions, StatusWordsLoseTheirInternalBits) {
  schema::JointDiagnosticsFrame frame{};
  frame.joints.resize(2);
  frame.joints[0].status_word = 0xFFFFFFFFu;
  frame.joints[1].status_word = 0x0001'000Cu;
  auto back = rec::to_schema(rec::from_schema(frame));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->joints[0].status_word, 115u);
  EXPECT_EQ(back->joints[1].status_word, 0u);
}

TEST(RecordClasses, AttributesOfReceivedRecords) {
  auto m = py::module_::import("kivo_sdk");
  schema::TactileGloveFrame frame{};
  frame.pressure.assign(768, 0.5f);
  auto obj = py::cast(rec::from_schema(frame));
  py::list a = obj.attr("pressure"), b = obj.attr("pressure");
  EXPECT_EQ(a.size(), 768u);
  EXPECT_FALSE(a.is(b));
  EXPECT_TRUE(a.equal(b));
  EXPECT_EQ(py::len(obj), 768u);

  auto modes = py::cast(rec::from_schema(schema::ControlModeVec{{0, 1, 4}}));
  EXPECT_TRUE(py::isinstance<py::bytes>(modes.attr("joints")));
  EXPECT_EQ(py::repr(modes).cast<std::string>(), "ControlModeVec(joints=[3])");

  schema::PointCloud cloud{};
  cloud.point_stride = 16;
  cloud.data.assign(50, 0);
  auto pc = py::cast(rec::from_schema(cloud));
  EXPECT_EQ(pc.attr("point_count")().cast<int>(), 3);
  EXPECT_EQ(py::len(pc), 50u);
  cloud.point_stride = 0;
  EXPECT_EQ(py::cast(rec::from_schema(cloud)).attr("point_count")().cast<int>(), 0);

  schema::JointDiagnosticsEntry entry{};
  entry.status_word = 0x52;
  auto py_entry = py::cast(rec::from_schema(entry));
  EXPECT_TRUE(py::isinstance(py_entry.attr("status_word"), m.attr("StatusWord")));
  EXPECT_EQ(py::repr(py_entry).cast<std::string>(),
            "JointDiagnosticsEntry(nid=0, current=0, vbus_v_fb=0, mcu_temp_c_fb=0, "
            "error_code_current=0)");

  struct Name {
    std::uint8_t code;
    const char* enc1;
    const char* enc2;
  };
  const Name names[] = {{0, "None", "None"},
                        {9, "ExternalFault", "Unknown"},
                        {10, "Unknown", "Unknown"},
                        {123, "Unknown", "CwDisabled"},
                        {124, "Unknown", "Unknown"},
                        {167, "Unknown", "Unknown"},
                        {232, "Unknown", "UnexpectedDisable"}};
  for (const auto& n : names) {
    schema::Enc1CalibResult e1{};
    e1.enc1_error_code = n.code;
    schema::Enc2CalibResult e2{};
    e2.enc2_error_code = n.code;
    EXPECT_EQ(py::cast(rec::from_schema(e1)).attr("enc1_error_name").cast<std::string>(), n.enc1);
    EXPECT_EQ(py::cast(rec::from_schema(e2)).attr("enc2_error_name").cast<std::string>(), n.enc2);
  }
}

}  // namespace

namespace {

struct Counted {
  explicit Counted(int* released) : released_(released) {}
  ~Counted() { ++*released_; }
  int* released_;
};

// Used from another thread: refused; dropped there: still released.
TEST(ThreadBound, OtherThreadsAreRefusedButReleaseTheContent) {
  int released = 0;
  auto bound = std::make_unique<kp::ThreadBound<Counted>>("RealtimeController",
                                                          std::make_unique<Counted>(&released));
  EXPECT_NO_THROW(bound->get());
  {
    py::gil_scoped_release release;
    std::thread([&] {
      EXPECT_THROW(bound->get(), std::runtime_error);
      py::gil_scoped_acquire acquire;
      bound.reset();
    }).join();
  }
  EXPECT_EQ(released, 1);
}

}  // namespace

namespace {

struct SampleError {
  using IsDisplayError = void;
  std::string message() const { return "device not found"; }
};

// The first SDK error after import raises the module's own KivoException.
TEST(Errors, SdkErrorsRaiseTheModulesKivoException) {
  auto m = py::module_::import("kivo_sdk");
  try {
    (void)kp::value_or_raise(std::expected<int, SampleError>(std::unexpected(SampleError{})));
    FAIL() << "no exception";
  } catch (py::error_already_set& e) {
    EXPECT_TRUE(e.matches(m.attr("KivoException")));
    EXPECT_TRUE(e.matches(PyExc_Exception));
    EXPECT_EQ(py::str(e.value()).cast<std::string>(), "device not found");
    EXPECT_EQ(py::len(e.value().attr("args")), 1u);
  }
  EXPECT_EQ(kp::value_or_raise(std::expected<int, SampleError>(7)), 7);
}

}  // namespace

namespace {

TEST(HandError, TextsAndPythonClasses) {
  using E = kp::HandError;
  struct Case {
    E error;
    const char* text;
    PyObject* type;
  };
  const Case cases[] = {
      {E::JointTimeout{"thumb/S1"}, "joint timeout: thumb/S1", PyExc_RuntimeError},
      {E::JointOffline{"index/S2"}, "joint offline: index/S2", PyExc_RuntimeError},
      {E::CalibrationFailed{"enc2", "7"}, "calibration failed: enc2 (result: 7)",
       PyExc_RuntimeError},
      {E::JointFault{"ring/S3", 200}, "joint fault: ring/S3, code=200", PyExc_RuntimeError},
      {E::InvalidJointIndex{20}, "invalid joint index: 20 (valid: 0..=19)", PyExc_RuntimeError},
      {E::InvalidControlMode{9}, "invalid control mode: 9", PyExc_RuntimeError},
      {E::NoHandedness{0},
       "device reports no left/right side (handedness=0; 0=generic, 1=left, 2=right)",
       PyExc_RuntimeError},
      {E::InvalidParameter{"MitParam fields (kp, kd) must be non-negative"},
       "invalid parameter: MitParam fields (kp, kd) must be non-negative", PyExc_ValueError},
      {E::TactileStatusTimeout{}, "tactile status query timed out (state stayed Pending)",
       PyExc_RuntimeError},
      {E::TactileStatusInvalid{}, "tactile status returned invalid data", PyExc_RuntimeError},
      {E::PartialFailure{3, 20}, "partial failure: 3 of 20 operations failed", PyExc_RuntimeError},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    try {
      kp::throw_hand_error(c.error);
    } catch (py::error_already_set& e) {
      EXPECT_TRUE(e.matches(c.type)) << c.text;
      EXPECT_EQ(py::str(e.value()).cast<std::string>(), c.text);
    }
  }
  E wrapped = kivo::sdk::SdkError::internal("x");
  EXPECT_TRUE(wrapped.message().starts_with("sdk error: "));
  EXPECT_FALSE(wrapped.is_invalid_parameter());
}

// The SDK's hand errors are taken over with their own texts and classes.
TEST(HandError, SdkHandErrorsKeepTheirTextAndClass) {
  namespace hand2 = kivo::sdk::families::hand2;
  struct Case {
    kp::HandError error;
    const char* text;
    PyObject* type;
  };
  const Case cases[] = {
      {hand2::validate_mit_param(-1.0F, 0.0F).error(),
       "invalid parameter: MitParam fields (kp, kd) must be non-negative", PyExc_ValueError},
      {hand2::hand_joint_record(hand2::KivoHand2(), 20).error(),
       "invalid joint index: 20 (valid: 0..=19)", PyExc_RuntimeError},
      {hand2::HandError(kivo::sdk::SdkError::NoData{}), "sdk error: No data available",
       PyExc_RuntimeError},
  };
  for (const auto& c : cases) {
    try {
      kp::throw_hand_error(c.error);
    } catch (py::error_already_set& e) {
      EXPECT_TRUE(e.matches(c.type)) << c.text;
      EXPECT_EQ(py::str(e.value()).cast<std::string>(), c.text);
    }
  }
}

// A class of its own, whose signature cache no other test has filled.
struct SignatureProbe {};

PYBIND11_EMBEDDED_MODULE(signature_probe, m) {
  py::options options;
  options.disable_function_signatures();
  py::class_<SignatureProbe> cls(m, "SignatureProbe");
  cls.def(
      "read", [](const SignatureProbe&, int path) { return path; }, py::arg("path"),
      "read($self, path)\n--\n\n");
  kp::give_methods_their_signatures(cls);
}

// Making a signature runs Python code, where another thread may read the same
// method's signature. Here it always does: the first reader's `inspect.signature`
// lets a second thread read it to the end before going on.
TEST(MethodSignature, TwoThreadsFillingTheCacheKeepOneSignature) {
  py::dict scope;
  py::exec(R"(
import gc, inspect, threading
from signature_probe import SignatureProbe

def signatures():
    gc.collect()
    return sum(isinstance(o, inspect.Signature) for o in gc.get_objects())

real = inspect.signature
other = []

def with_another_reader(obj, *args, **kwargs):
    inspect.signature = real
    reader = threading.Thread(target=lambda: other.append(SignatureProbe.read.__signature__))
    reader.start()
    reader.join()
    return real(obj, *args, **kwargs)

before = signatures()
inspect.signature = with_another_reader
try:
    first = SignatureProbe.read.__signature__
finally:
    inspect.signature = real
same = first is other[0] and SignatureProbe.read.__signature__ is first
shown = str(first)
del first, other[:]
kept = signatures() - before
)",
           scope);
  EXPECT_EQ(scope["shown"].cast<std::string>(), "(self, /, path)");
  EXPECT_TRUE(scope["same"].cast<bool>());
  // The cached one alone: a signature dropped from the cache unreleased would stay.
  EXPECT_EQ(scope["kept"].cast<int>(), 1);
}

// Leaks are counted where LeakSanitizer runs: a binding that Python code makes passes
// through the interpreter's frames, and a leak of it must still be reported (the leak
// suppressions leave out only what the interpreter allocates for itself).
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// A binding whose constructor loses a block of a size nothing else allocates.
struct Leaky {
  Leaky() {
    auto* lost = new char[4243];
    // The compiler must not drop the allocation.
    asm volatile("" : : "r"(lost) : "memory");
  }
};

PYBIND11_EMBEDDED_MODULE(leak_probe, m) { py::class_<Leaky>(m, "Leaky").def(py::init<>()); }

TEST(LeakReport, ALeakOfABindingMadeFromPythonIsReported) {
  // Checked at the exit of a child, whose failure is that process's alone.
  EXPECT_EXIT(
      {
        py::exec("import leak_probe\nleak_probe.Leaky()\n");
        std::exit(0);
      },
      [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); },
      "LeakSanitizer.*leak of 4243 byte");
}
#endif
#endif

}  // namespace
