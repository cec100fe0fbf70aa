// The glove's offline pipeline from Python: where its hand model comes from,
// the cached solve and its sequence numbers, the IMU filters, the owning
// thread.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include "base/log.hpp"
#include "base/testing/support.hpp"
#include "python/tests/py_test_util.hpp"
#include "sdk/families/glove/hand_model.hpp"
#include "sdk/user/paths.hpp"

namespace kivo::python {
namespace {

namespace fs = std::filesystem;
using testing::outcome;
using testing::repr_of;

constexpr const char* kSharedTarget = "kivo_sdk::devices::kivo_glove::handlers::shared";

// Python helpers: EMF pose arrays and raw IMU samples.
constexpr const char* kHelpers = R"(
import threading
import kivo_sdk as k

def emf(seq, shift=0.0):
    poses = []
    for finger in range(5):
        pose = k.Pose(position=[0.02 * finger - 0.04, 0.09 + shift, 0.01],
                      orientation=k.Quaternion(x=0.0, y=0.0, z=0.0, w=1.0))
        poses.append(k.EmfPose(pose=pose, confidence=1.0))
    return k.EmfPoseArray(header=k.FrameHeader(seq=seq, timestamp_us=1000 + seq, frame_id="emf"),
                          poses=poses)

def imu(t_us, gx):
    return k.ImuData.raw(k.FrameHeader(seq=0, timestamp_us=t_us, frame_id="imu"),
                         k.Vector3F64(x=gx, y=0.0, z=0.0), k.Vector3F64(x=0.0, y=0.0, z=9.81))

def quat(q):
    return (q.x, q.y, q.z, q.w)

def tips_of(t):
    return [(list(p.pose.position), quat(p.pose.orientation), p.confidence) for p in t.poses]

def on_other_thread(call):
    out = []
    def run():
        try:
            call()
            out.append("ok")
        except Exception as e:
            out.append(f"{type(e).__name__}: {e}")
    t = threading.Thread(target=run)
    t.start()
    t.join()
    return out[0]
)";

struct Offline {
  py::dict scope;
  kivo::testing::TempDir dir;
  Offline() {
    scope["__builtins__"] = py::module_::import("builtins");
    py::exec(kHelpers, scope);
  }
  void exec(const std::string& code) { py::exec(code, scope); }
  std::string run(const std::string& expr) {
    std::string got;
    auto r = outcome([&] { got = repr_of(py::eval(expr, scope)); });
    return r == "ok" ? got : r;
  }
  // The built-in right-hand model as a file.
  fs::path model_file(const std::string& name) {
    const auto path = dir.path() / name;
    std::ofstream(path) << sdk::families::glove::builtin_hand_model(true)->text;
    return path;
  }
};

TEST(GloveOffline, HandModelSources) {
  Offline o;
  {
    log::ScopedCapture logs("warn");
    o.exec("p = k.KivoGlove.offline_pipeline('OFF-1', 'right')");
    EXPECT_EQ(o.run("(p.sn, p.hand_side, p.urdf_source, p.urdf_source_path)"),
              "('OFF-1', 'right', 'builtin_default', None)");
    const auto warned = logs.find("offline hand_model:", kSharedTarget);
    ASSERT_EQ(warned.size(), 1U);
    EXPECT_EQ(warned[0].message, "offline hand_model: SN=OFF-1 using built-in default URDF for Right");
  }
  // An explicit file, as passed.
  o.scope["model"] = o.model_file("hand_right.urdf").string();
  o.exec("p = k.KivoGlove.offline_pipeline('OFF-1', 'right', urdf_path=model)");
  EXPECT_EQ(o.run("(p.urdf_source, p.urdf_source_path == model)"), "('override', True)");
  // The current user's calibrated model of the side.
  o.exec("m = k.SdkManager.instance()\nuid = m.create_user('Offline')['user_id']\n"
         "m.switch_user(uid)");
  const auto own = sdk::user::hand_model_path(o.run("uid").substr(1, 34),
                                              sdk::Handedness::Right);
  ASSERT_TRUE(own);
  fs::create_directories(own->parent_path());
  fs::copy_file(o.model_file("copy.urdf"), *own);
  o.exec("p = k.KivoGlove.offline_pipeline('OFF-1', 'right')");
  EXPECT_EQ(o.run("p.urdf_source"), "'calibration_file'");
  EXPECT_EQ(o.run("p.urdf_source_path"), repr_of(py::str(own->string())));
  o.exec("m.switch_to_default_user()");
}

TEST(GloveOffline, RefusedArguments) {
  Offline o;
  const auto missing = (o.dir.path() / "none.urdf").string();
  const auto fifo = (o.dir.path() / "pipe.urdf").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto not_utf8 = o.dir.path() / "latin1.urdf";
  std::ofstream(not_utf8) << "<robot name='\xe9'/>";
  struct Case {
    std::string call;
    std::string error;
  };
  const Case cases[] = {
      {"k.KivoGlove.offline_pipeline('S', 'Left')",
       "ValueError: hand_side must be 'left' or 'right', got 'Left'"},
      {"k.KivoGlove.offline_pipeline(5, 'left')",
       "TypeError: argument 'sn': 'int' object cannot be cast as 'str'"},
      {"k.KivoGlove.offline_pipeline('S', 'left', urdf_path='" + missing + "')",
       "KivoException: Internal error: failed to read explicit urdf_path (" + missing +
           "): No such file or directory"},
      // A FIFO is refused at once instead of freezing the interpreter.
      {"k.KivoGlove.offline_pipeline('S', 'left', urdf_path='" + fifo + "')",
       "KivoException: Internal error: failed to read explicit urdf_path (" + fifo +
           "): not a regular file"},
      {"k.KivoGlove.offline_pipeline('S', 'left', urdf_path='" + not_utf8.string() + "')",
       "KivoException: Internal error: failed to read explicit urdf_path (" + not_utf8.string() +
           "): stream did not contain valid UTF-8"},
      {"k.KivoGlove.offline_pipeline('S', 'left', urdf_path='" + o.dir.path().string() + "')",
       "KivoException: Internal error: failed to read explicit urdf_path (" +
           o.dir.path().string() + "): not a regular file"},
  };
  for (const auto& c : cases) EXPECT_EQ(o.run(c.call), c.error) << c.call;
  EXPECT_EQ(o.run("k.KivoGlove.offline_pipeline('S', 'left').tip_poses().compute(5)"),
            "TypeError: argument 'input': 'int' object cannot be cast as 'EmfPoseArray'");
}

TEST(GloveOffline, OneSolvePerInputAndItsSequenceNumbers) {
  Offline o;
  o.exec("p = k.KivoGlove.offline_pipeline('OFF-2', 'left')\n"
         "tips, skel, angles = p.tip_poses(), p.hand_skeleton(), p.hand_joint_angles()\n"
         "a, b = emf(7), emf(9, 0.005)\n"
         "t1 = tips.compute(a)\nt2 = tips.compute(a)\nt3 = tips.compute(b)\n"
         "t4 = p.tip_poses().compute(b)\n");
  EXPECT_EQ(o.run("[t.header.seq for t in (t1, t2, t3, t4)]"), "[1, 1, 2, 2]");
  EXPECT_EQ(o.run("(tips_of(t1) == tips_of(t2), t1.header.frame_id, t1.header.timestamp_us, "
                  "len(t1.poses))"),
            "(True, 'l_wrist', 1007, 5)");
  EXPECT_EQ(o.run("tips_of(t1) == tips_of(t3)"), "False");
  // Joint angles and skeleton of the current input keep its sequence number.
  o.exec("j = angles.compute(b)\ns = skel.compute(b)");
  EXPECT_EQ(o.run("(j.header.seq, s.header.seq, s.header.frame_id, len(s.joints))"),
            "(9, 9, 'l_wrist', 21)");
  EXPECT_EQ(o.run("abs(s.joints[0].confidence - sum(p.confidence for p in t3.poses) / 5) < 1e-6"),
            "True");
  // Back to the first input: a new solve, one more tip pose number.
  EXPECT_EQ(o.run("(skel.compute(a).header.seq, tips.compute(a).header.seq)"), "(7, 3)");
}

TEST(GloveOffline, ImuFiltersArePerPart) {
  Offline o;
  o.exec("p = k.KivoGlove.offline_pipeline('OFF-3', 'right')\n"
         "one, two = p.imu_data_thumb(), p.imu_data_thumb()\n"
         "one.compute(imu(1000, 0.0))\n"
         "shared = quat(two.compute(imu(11000, 1.0)).orientation)\n"
         "q = k.KivoGlove.offline_pipeline('OFF-3', 'right')\n"
         "q.imu_data_thumb().compute(imu(1000, 0.0))\n"
         "alone = quat(q.imu_data_thumb().compute(imu(11000, 1.0)).orientation)\n"
         "palm = quat(p.imu_data_palm().compute(imu(11000, 1.0)).orientation)\n");
  EXPECT_EQ(o.run("shared == alone"), "True");
  // The palm's filter saw one sample only: levelled, no rotation yet.
  EXPECT_EQ(o.run("(palm == alone, palm[3] == 1.0)"), "(False, True)");
  EXPECT_EQ(o.run("type(p.imu_data_pinky()).__name__"), "'OfflineImuDataResource'");
}

TEST(GloveOffline, BoundToTheCreatingThread) {
  Offline o;
  o.exec("p = k.KivoGlove.offline_pipeline('OFF-4', 'right')\ntips = p.tip_poses()\n");
  for (const char* call : {"lambda: tips.compute(emf(1))", "lambda: p.sn", "lambda: p.tip_poses()",
                           "lambda: p.imu_data_palm().compute(imu(1, 0.0))"}) {
    const auto got = o.run(std::string("on_other_thread(") + call + ")");
    EXPECT_TRUE(got.starts_with("'RuntimeError: ")) << call << ": " << got;
    EXPECT_NE(got.find("is bound to the thread that created it"), std::string::npos) << got;
  }
  EXPECT_EQ(o.run("tips.compute(emf(1)).header.seq"), "1");
}

}  // namespace
}  // namespace kivo::python
