/*
 * Checks hand IK by a closed loop: joint angles go through forward kinematics to become coil
 * poses, the solver gets these as measured input, and its angles and confidences are compared with
 * the input, with another solver or with fixed values. Solvers carry their angles over from one
 * frame to the next, so a comparison of two solvers has to feed both from the same start with
 * matching frames. The pool tests drive the thread pool directly with counters and thread names,
 * and later tests require bit-equal results whichever thread solves a finger. Fixture tests point
 * TMPDIR at a private directory, so files left there can be noticed.
 */
#include "telvar/api/solve_ik.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/log.hpp"
#include "base/testing/support.hpp"
#include "base/thread_name.hpp"
#include "telvar/algo/hand_chain.hpp"
#include "telvar/api/ik_pool.hpp"
#include "telvar/api/urdf_mirror.hpp"
#include "telvar/tests/hand_urdf_fixture.hpp"
#include "telvar/urdf/urdf_document.hpp"

namespace kivo::telvar::api {
namespace {

using algo::HandModel;
using algo::JointLimits;
using Poses = std::array<FingerPose, 5>;

constexpr const char* kTarget = "kivo_telvar::api::solve_ik";

// Converts a model frame in millimetres to the API's pose in metres as floats; a coil at 30 mm
// becomes 0.03. Whatever compares a pose with the model again has to undo the factor 1000.
FingerPose pose_of(const algo::Frame& coil_mm) {
  const Eigen::Quaterniond q(coil_mm.rotation);
  FingerPose p;
  for (int i = 0; i < 3; ++i)
    p.position[static_cast<std::size_t>(i)] = static_cast<float>(coil_mm.position[i] / 1000.0);
  // Stored as x, y, z, w, while Eigen's four-number constructor takes w first. Code rebuilding the
  // rotation must therefore pass elements 3, 0, 1, 2.
  p.orientation = {static_cast<float>(q.x()), static_cast<float>(q.y()), static_cast<float>(q.z()),
                   static_cast<float>(q.w())};
  return p;
}

// Coil poses of the model at `theta`, as the glove would report them.
Poses poses_at(const HandModel& model, const std::array<double, 21>& theta) {
  Poses out;
  for (std::size_t f = 0; f < 5; ++f) {
    // theta_slice cuts finger f's angles out of the flat block of 21, and frame 5 of the chain is
    // the coil frame that the solver is asked to reach.
    out[f] = pose_of(algo::finger_fk(model, f, algo::theta_slice(f, theta)).frames[5]);
  }
  return out;
}

// Packs the five rest poses into one flat block, each at its finger's theta_offset. Slots that no
// finger writes stay zero because theta is value-initialised.
std::array<double, 21> rest_theta() {
  std::array<double, 21> theta{};
  for (std::size_t f = 0; f < 5; ++f) {
    const auto rest = algo::finger_rest_pose(f);
    std::copy(rest.begin(), rest.end(), theta.begin() + static_cast<long>(algo::theta_offset(f)));
  }
  return theta;
}

// Compares bytes instead of values, so 0.0 and -0.0 count as different and the smallest rounding
// difference shows. The sizeof covers all elements because the arrays hold them inline.
bool same_bits(const IkSolution& a, const IkSolution& b) {
  return std::memcmp(a.theta.data(), b.theta.data(), sizeof a.theta) == 0 &&
         std::memcmp(a.confidence.data(), b.confidence.data(), sizeof a.confidence) == 0;
}

// Counts this process's live pool threads by the names Linux lists under /proc. A thread that ends
// between the listing and the read yields an empty name and is not counted.
std::size_t ik_threads() {
  std::size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with("telvar-ik-")) ++count;
  }
  return count;
}

class IkApiTest : public ::testing::Test {
 protected:
  // This tests the path string for emptiness, not the directory; tmpdir_empty() below looks at the
  // directory's contents.
  void SetUp() override { ASSERT_FALSE(tmpdir_.empty()); }
  bool tmpdir_empty() const { return std::filesystem::is_empty(tmpdir_); }

  // Builds a right-hand solver from the fixture model. The text after << is evaluated only if the
  // check fails, so error() is read only when there is one.
  IkApiSolver make(std::optional<algo::QpIkConfig> config = std::nullopt) {
    auto solver = IkApiSolver::from_urdf_str(fixture::wrist_base_urdf(model_), config);
    EXPECT_TRUE(solver.has_value()) << solver.error().message() << ": " << solver.error().source;
    return std::move(*solver);
  }

  HandModel model_ = fixture::hand_model();
  // The order of these members matters: tmpdir_ is initialised from tmp_, and tmpdir_env_ from
  // tmpdir_. Destruction runs backwards, so the TMPDIR override ends before the directory object
  // does.
  kivo::testing::TempDir tmp_{"telvar-ik"};
  std::filesystem::path tmpdir_ = tmp_.path();
  kivo::testing::ScopedEnv tmpdir_env_{"TMPDIR", tmpdir_.string()};
};

// Replaces the first occurrence only. It throws when the text is absent, since otherwise a changed
// fixture would pass through unedited and a test would exercise the wrong input.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at == std::string::npos) throw std::runtime_error("fixture text lacks " + from);
  return text.replace(at, from.size(), to);
}

// Runs each input through from_urdf_str and checks either the error with its source, or the log
// line, the joint limits and the sequential default.
TEST_F(IkApiTest, Construction) {
  const std::string right = fixture::wrist_base_urdf(model_);
  const std::string left = fixture::wrist_base_urdf(model_, "left_hand");
  algo::QpIkConfig no_dt;
  no_dt.dt = 0.0;
  // Making two fixed joints revolute raises finger 1 from four movable joints to six, one more
  // than the five supported.
  const std::string six_joints =
      replaced(replaced(right, "<joint name=\"index_finger_tip_fixed\" type=\"fixed\">",
                        "<joint name=\"index_finger_tip_fixed\" type=\"revolute\">"),
               "<joint name=\"index_finger_metacarpal_fixed\" type=\"fixed\">",
               "<joint name=\"index_finger_metacarpal_fixed\" type=\"revolute\">");
  const JointLimits defaults = algo::joint_limits::default_limits();
  const struct {
    const char* name;
    std::string urdf;
    std::optional<algo::QpIkConfig> config;
    std::string error;  // empty: success
    std::string source;
    std::string log;
  } cases[] = {
      {"right hand", right, std::nullopt, "", "",
       "telvar IK solver: detected right-hand URDF, joint limits default"},
      {"left hand", left, std::nullopt, "", "",
       "telvar IK solver: detected left-hand URDF, joint limits Y-mirrored (X/Z joints flipped)"},
      {"transmitter-base text", fixture::tx_base_urdf(model_), std::nullopt,
       "URDF format error: expected wrist-base URDF (from CalibrationResult::urdf_xml()); inverse "
       "reroot failed",
       "missing expected joint 'emf_tx_base_fixed' — input URDF is not in wrist-base form", ""},
      {"invalid configuration", right, no_dt, "config error during QpIkSolver from_urdf",
       "QpIkConfig: dt must be > 0 (got 0)", ""},
      {"missing coil joint", replaced(right, "\"ring_rx_coil_fixed\"", "\"ring_rx_coil\""),
       std::nullopt, "config error during QpIkSolver from_urdf",
       "URDF missing joint 'ring_rx_coil_fixed'", ""},
      {"six movable joints on a finger", six_joints, std::nullopt,
       "config error during QpIkSolver from_urdf",
       "finger 1 has 6 movable joints; at most 5 are supported", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case keeps a line logged by one case from satisfying the next.
    log::ScopedCapture capture("info");
    auto solver = IkApiSolver::from_urdf_str(c.urdf, c.config);
    // Checked ahead of the success and failure branches, so a rejected URDF must leave no files
    // behind either.
    EXPECT_TRUE(tmpdir_empty());
    if (!c.error.empty()) {
      ASSERT_FALSE(solver.has_value());
      EXPECT_EQ(solver.error().message(), c.error);
      EXPECT_EQ(solver.error().source, c.source);
      // A failed construction must not announce a detected hand.
      EXPECT_TRUE(capture.find("telvar IK solver").empty());
      continue;
    }
    ASSERT_TRUE(solver.has_value()) << solver.error().source;
    EXPECT_EQ(capture.find(c.log, kTarget).size(), 1U);
    const bool is_left = std::string(c.name) == "left hand";
    // A left hand is expected to carry the mirrored default limits, in each of its five finger
    // solvers.
    const JointLimits want = is_left ? algo::mirror::mirror_joint_limits(defaults) : defaults;
    for (std::size_t f = 0; f < 5; ++f) EXPECT_EQ(solver->solver(f).limits(), want);
    EXPECT_FALSE(solver->parallel());
  }
}

// Fixing one joint leaves finger 1 with three movable joints. Its block still spans slots 5 to 8,
// so the three angles fill 5 to 7 and slot 8 has to read zero instead of shifting the next
// finger's angles forward.
TEST_F(IkApiTest, FewerJointsFillOnlyTheirPartOfTheBlock) {
  const std::string three = replaced(fixture::wrist_base_urdf(model_),
                                     "<joint name=\"index_finger_mcp_abd\" type=\"revolute\">",
                                     "<joint name=\"index_finger_mcp_abd\" type=\"fixed\">");
  auto solver = IkApiSolver::from_urdf_str(three);
  ASSERT_TRUE(solver.has_value()) << solver.error().source;
  const Poses targets = poses_at(model_, rest_theta());
  const IkSolution s = solver->solve_poses(targets);
  EXPECT_EQ(solver->solver(1).angles(1).size(), 3U);
  EXPECT_EQ(s.theta[8], 0.0);
  EXPECT_TRUE(tmpdir_empty());
}

TEST_F(IkApiTest, ConfidenceFollowsTheRemainingDistance) {
  algo::QpIkConfig frozen;
  // With no joint speed allowed the solver stays at the rest pose, so the remaining distance is
  // exactly the offset the test puts in.
  frozen.v_max = 0.0;
  IkApiSolver solver = make(frozen);
  Poses targets = poses_at(model_, rest_theta());
  // Moves one target 0.01 m away from its coil, the distance at which confidence is expected to be
  // one half; the untouched fingers sit on their targets and expect 1.
  targets[2].position[0] += 0.01F;
  const IkSolution s = solver.solve_poses(targets);
  const double want[] = {1.0, 1.0, 0.5, 1.0, 1.0};
  for (std::size_t f = 0; f < 5; ++f) EXPECT_NEAR(s.confidence[f], want[f], 1e-5) << f;
}

// Two fresh solvers get the same rotations at different quaternion lengths, and one also gets a
// different input confidence; the results must match bit for bit.
TEST_F(IkApiTest, QuaternionsAreNormalisedAndInputConfidenceIgnored) {
  IkApiSolver unit = make();
  IkApiSolver scaled = make();
  std::array<double, 21> theta = rest_theta();
  // Bends fingers 1 and 0 away from rest, so that the solvers have something to move and the
  // comparison is not between two idle results.
  theta[6] = 0.3;
  theta[0] = 0.2;
  Poses targets = poses_at(model_, theta);
  Poses doubled = targets;
  for (FingerPose& p : doubled) {
    // A factor of two is exact in binary floating point, so normalising gives back identical bits.
    // A factor such as 3 could round differently and break the bitwise check.
    for (float& v : p.orientation) v *= 2.0F;
    p.confidence = 0.25F;
  }
  EXPECT_TRUE(same_bits(unit.solve_poses(targets), scaled.solve_poses(doubled)));
}

TEST_F(IkApiTest, ReachesHeldTargetsInsideTheLimits) {
  const JointLimits limits = algo::joint_limits::default_limits();
  // The seed changes with each run; the trace prints it on failure, so that the failing poses can
  // be reproduced by fixing it here.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  for (int trial = 0; trial < 8; ++trial) {
    std::array<double, 21> theta{};
    for (std::size_t f = 0; f < 5; ++f) {
      for (std::size_t j = 0; j < limits[f].size(); ++j) {
        // Drawing angles within the limits guarantees that every target can be reached by the
        // model.
        theta[algo::theta_offset(f) + j] =
            std::uniform_real_distribution<double>(limits[f][j].lower, limits[f][j].upper)(rng);
      }
    }
    const Poses targets = poses_at(model_, theta);
    // Each target is a new hand pose for a solver starting at rest; one
    // random pose warm-started from another, far away, is no stream.
    IkApiSolver solver = make();
    IkSolution s;
    // Each call starts from the angles of the one before, so holding the target lets the solver
    // close in over 30 frames; only the last solution is judged.
    for (int frame = 0; frame < 30; ++frame) s = solver.solve_poses(targets);
    for (std::size_t f = 0; f < 5; ++f) {
      const auto reached = algo::finger_fk(model_, f, algo::theta_slice(f, s.theta)).frames[5];
      const algo::Vec3 want(targets[f].position[0], targets[f].position[1], targets[f].position[2]);
      // The model works in millimetres and the targets in metres, hence the division. The bound is
      // 1 cm, the distance that gives confidence 0.5 in the frozen-solver test, so the confidence
      // check below asks for the same closeness.
      EXPECT_LT((reached.position / 1000.0 - want).norm(), 0.01)
          << "trial " << trial << " finger " << f;
      EXPECT_GT(s.confidence[f], 0.5) << "trial " << trial << " finger " << f;
    }
  }
}

// The left hand is the right one's mirror image through XZ: its model is the
// mirrored URDF, its coil poses the mirrored ones, and its angles about x and z
// have the other sign. Solved alike, the two hands agree angle for angle, the
// pull towards the rest pose included.
TEST_F(IkApiTest, ALeftHandIsSolvedAsTheMirrorImageOfTheRight) {
  const std::string right_urdf = fixture::wrist_base_urdf(model_);
  auto left_urdf = mirror::mirror_urdf_y(right_urdf);
  ASSERT_TRUE(left_urdf.has_value()) << left_urdf.error();
  auto right = IkApiSolver::from_urdf_str(right_urdf);
  auto left = IkApiSolver::from_urdf_str(*left_urdf);
  ASSERT_TRUE(right.has_value() && left.has_value());
  for (std::size_t f = 0; f < 5; ++f) {
    // Read before the first solve, so these are the start angles: the left hand has to begin at
    // the mirrored rest pose, or the two hands would follow different paths from frame one.
    EXPECT_EQ(left->solver(f).angles(f),
              algo::mirror::mirror_finger_angles(f, algo::finger_rest_pose(f)));
  }
  // Bent well away from the rest pose: a pinch-like thumb, curled fingers.
  const std::array<double, 21> theta{0.3, 0.5, -0.4, 0.7,  0.5, 1.2, 0.1, 1.0, 0.5, 0.9, 0.0,
                                     1.1, 0.4, 0.6,  -0.1, 0.3, 0.1, 0.2, 0.2, 0.2, 0.1};
  const Poses targets = poses_at(model_, theta);
  Poses mirrored = targets;
  for (FingerPose& p : mirrored) {
    // Reflection through XZ negates y of a position. For a rotation it negates the quaternion's x
    // and z and keeps y and w, so a turn about y is unchanged while one about x or z reverses.
    p.position[1] = -p.position[1];
    p.orientation[0] = -p.orientation[0];
    p.orientation[2] = -p.orientation[2];
  }
  IkSolution r;
  IkSolution l;
  for (int frame = 0; frame < 60; ++frame) {
    r = right->solve_poses(targets);
    l = left->solve_poses(mirrored);
  }
  for (std::size_t f = 0; f < 5; ++f) {
    // Flips the right hand's angles into the left hand's signs before comparing. A small tolerance
    // is used since the mirrored arithmetic need not round identically.
    const auto want = algo::mirror::mirror_finger_angles(f, algo::theta_slice(f, r.theta));
    const auto got = algo::theta_slice(f, l.theta);
    for (std::size_t j = 0; j < want.size(); ++j) {
      EXPECT_NEAR(got[j], want[j], 1e-6) << "finger " << f << " joint " << j;
    }
    EXPECT_NEAR(l.confidence[f], r.confidence[f], 1e-6) << f;
  }
}

// A smooth 500-frame stream of hand motion inside the limits.
std::vector<Poses> stream(const HandModel& model) {
  const JointLimits limits = algo::joint_limits::default_limits();
  std::vector<Poses> frames;
  for (int k = 0; k < 500; ++k) {
    std::array<double, 21> theta{};
    for (std::size_t f = 0; f < 5; ++f) {
      for (std::size_t j = 0; j < limits[f].size(); ++j) {
        const double mid = 0.5 * (limits[f][j].lower + limits[f][j].upper);
        const double half = 0.45 * (limits[f][j].upper - limits[f][j].lower);
        theta[algo::theta_offset(f) + j] =
            mid + half * std::sin(0.02 * k * (1.0 + 0.3 * f + 0.1 * j));
      }
    }
    frames.push_back(poses_at(model, theta));
  }
  return frames;
}

// Each solver continues from its own last result, so a one-bit difference could spread through
// later frames; the ASSERT stops at the first frame that differs.
TEST_F(IkApiTest, ParallelAndSequentialAreBitwiseEqual) {
  IkApiSolver sequential = make();
  IkApiSolver parallel = make();
  ASSERT_TRUE(parallel.set_parallel(true).has_value());
  EXPECT_TRUE(parallel.parallel());
  for (const Poses& frame : stream(model_)) {
    ASSERT_TRUE(same_bits(sequential.solve_poses(frame), parallel.solve_poses(frame)));
  }
}

TEST_F(IkApiTest, PoolIsBuiltOnceAndEndsWithTheSolver) {
  // The count covers the whole process, so this also requires that pools of earlier tests are
  // gone.
  EXPECT_EQ(ik_threads(), 0U);
  {
    IkApiSolver solver = make();
    EXPECT_EQ(ik_threads(), 0U);
    ASSERT_TRUE(solver.set_parallel(true).has_value());
    ASSERT_TRUE(solver.set_parallel(false).has_value());
    EXPECT_FALSE(solver.parallel());
    ASSERT_TRUE(solver.set_parallel(true).has_value());
    // Switching on, off and on again must leave five threads, not ten. Construction alone starts
    // none, as checked above.
    EXPECT_EQ(ik_threads(), 5U);
  }
  // A joined thread's entry under /proc can outlast its join for a moment.
  EXPECT_TRUE(kivo::testing::eventually([] { return ik_threads() == 0U; }));
}

// With run(), index i belongs to worker i: each task reads the name of the thread it is on, and
// slot i must hold that worker's name. The calls after the throwing one show that the pool remains
// usable.
TEST(IkPool, RunsEveryWorkerAndRethrowsOnTheCaller) {
  IkPool pool(5, "telvar-ik-");
  std::array<std::string, 5> names;
  pool.run([&](std::size_t i) {
    std::ifstream comm("/proc/thread-self/comm");
    std::getline(comm, names[i]);
  });
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(names[i], "telvar-ik-" + std::to_string(i));
  EXPECT_THROW(pool.run([](std::size_t i) {
    if (i == 3) throw std::runtime_error("worker 3");
  }),
               std::runtime_error);
  int sum = 0;
  std::array<int, 5> seen{};
  // Each task writes its own element, so no lock is needed, and run() must have waited for all
  // five before the sum 1+2+3+4+5 = 15 is taken.
  pool.run([&](std::size_t i) { seen[i] = static_cast<int>(i) + 1; });
  for (int v : seen) sum += v;
  EXPECT_EQ(sum, 15);
}

// Unlike run(), run_shared() lets the caller take tasks too, so who runs which index is open.
// Repeating it 200 times varies the interleaving; the counters catch a task that is lost or run
// twice.
TEST(IkPool, SharedRunGivesEachTaskOnceToTheCallerOrAWorker) {
  IkPool pool(5, "telvar-ik-");
  const std::thread::id caller = std::this_thread::get_id();
  for (int round = 0; round < 200; ++round) {
    std::array<std::atomic<int>, 5> runs{};
    std::array<std::string, 5> names;
    pool.run_shared([&](std::size_t i) {
      ++runs[i];
      // An empty name marks a task run by the caller; any other must come from a pool thread.
      if (std::this_thread::get_id() != caller) names[i] = base::current_thread_name();
    });
    for (std::size_t i = 0; i < 5; ++i) {
      ASSERT_EQ(runs[i].load(), 1) << "round " << round << " task " << i;
      if (!names[i].empty()) {
        EXPECT_TRUE(names[i].starts_with("telvar-ik-")) << names[i];
      }
    }
  }
}

// Holds the caller inside a task until a worker has run another one, which can succeed only if
// workers join in while the caller is busy. Should the workers take all five tasks, the test
// passes as well.
TEST(IkPool, SharedRunIsJoinedByWorkersWhileTheCallerWorks) {
  IkPool pool(5, "telvar-ik-");
  const std::thread::id caller = std::this_thread::get_id();
  std::mutex mutex;
  std::condition_variable cv;
  int on_workers = 0;
  bool waited = false;
  pool.run_shared([&](std::size_t) {
    // Guards on_workers and waited. Waiting on the condition variable releases the lock, which
    // lets a worker in to raise the count.
    std::unique_lock lock(mutex);
    if (std::this_thread::get_id() != caller) {
      ++on_workers;
      cv.notify_all();
      return;
    }
    // The caller's first task holds it until a worker took another.
    if (waited) return;
    // Set before waiting, so that after a timeout the caller's later tasks return at once instead
    // of waiting 30 seconds each. The predicate is tested first, so a worker that finished earlier
    // is not missed.
    waited = true;
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return on_workers > 0; }));
  });
  EXPECT_GT(on_workers, 0);
}

// Tasks 1 and 3 both throw, and the caller must receive task 1's error even if task 3 fails first.
// The other tasks still have to run, each exactly once.
TEST(IkPool, SharedRunRethrowsTheFirstErrorByIndexOnceAllEnded) {
  IkPool pool(5, "telvar-ik-");
  std::array<std::atomic<int>, 5> runs{};
  try {
    pool.run_shared([&](std::size_t i) {
      ++runs[i];
      if (i == 3) throw std::runtime_error("task 3");
      if (i == 1) throw std::runtime_error("task 1");
    });
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "task 1");
  }
  for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
  // Nothing of the failed run is left over.
  std::array<std::atomic<int>, 5> again{};
  pool.run_shared([&](std::size_t i) { ++again[i]; });
  for (const auto& r : again) EXPECT_EQ(r.load(), 1);
}

// Finger i's solution is the same whichever thread runs it: on worker i, on
// the caller, or on whichever claims it, frame after frame.
TEST_F(IkApiTest, FingerSolutionsDoNotDependOnTheThread) {
  auto doc = urdf::parse(fixture::tx_base_urdf(model_));
  ASSERT_TRUE(doc.has_value());
  // Gives each finger a solver and a chain of its own, so tasks running side by side share no
  // solver state and each finger's angles carry over only from its own frames.
  auto solvers = [&] {
    std::vector<algo::QpIkSolver> out;
    for (int i = 0; i < 5; ++i) {
      auto chain = algo::UrdfHandChain::from_document(*doc, "fixture");
      EXPECT_TRUE(chain.has_value());
      out.emplace_back(std::make_unique<algo::UrdfHandChain>(std::move(*chain)),
                       algo::joint_limits::default_limits(), algo::QpIkConfig{});
    }
    return out;
  };
  std::vector<algo::QpIkSolver> on_workers = solvers();
  std::vector<algo::QpIkSolver> on_caller = solvers();
  std::vector<algo::QpIkSolver> shared = solvers();
  IkPool pool(5, "telvar-ik-");
  const std::vector<Poses> frames = stream(model_);
  for (std::size_t k = 0; k < 150; ++k) {
    const Poses& frame = frames[k];
    std::array<algo::IkTarget, 5> targets;
    for (std::size_t f = 0; f < 5; ++f) {
      const auto& p = frame[f];
      targets[f].position = algo::Vec3(p.position[0], p.position[1], p.position[2]);
      // Reorders the stored x, y, z, w into Eigen's w-first constructor and normalises, since a
      // rotation matrix needs a unit quaternion.
      targets[f].rotation = Eigen::Quaterniond(p.orientation[3], p.orientation[0],
                                               p.orientation[1], p.orientation[2])
                                .normalized()
                                .toRotationMatrix();
    }
    std::array<algo::FingerSolution, 5> a;
    std::array<algo::FingerSolution, 5> b;
    std::array<algo::FingerSolution, 5> c;
    // Task f touches only entry f of the solvers and results, and targets is only read, so the
    // tasks need no lock.
    pool.run([&](std::size_t f) { a[f] = on_workers[f].solve_finger(f, targets[f]); });
    for (std::size_t f = 0; f < 5; ++f) b[f] = on_caller[f].solve_finger(f, targets[f]);
    pool.run_shared([&](std::size_t f) { c[f] = shared[f].solve_finger(f, targets[f]); });
    for (std::size_t f = 0; f < 5; ++f) {
      for (const auto* other : {&b[f], &c[f]}) {
        // Sizes are compared first, because memcmp below reads as many bytes from the other buffer
        // as a[f] holds.
        ASSERT_EQ(a[f].angles.size(), other->angles.size());
        ASSERT_EQ(std::memcmp(a[f].angles.data(), other->angles.data(),
                              a[f].angles.size() * sizeof(double)),
                  0)
            << "frame " << k << " finger " << f;
        ASSERT_EQ(std::memcmp(&a[f].position_error, &other->position_error, sizeof(double)), 0)
            << "frame " << k << " finger " << f;
      }
    }
  }
}

// One finger gets a NaN position and another an all-zero quaternion, which has no direction to
// normalise. Both must keep their angles and report confidence 0 while the other three solve as
// usual, with the bad frame leaving no trace in later ones.
TEST_F(IkApiTest, UnusableFingerTargetsLeaveTheFingerAlone) {
  const std::vector<Poses> frames = stream(model_);
  constexpr std::size_t kBad = 40;
  IkApiSolver reference = make();  // sees every frame finite
  IkApiSolver skipping = make();   // never sees frame kBad
  IkApiSolver poisoned = make();   // sees frame kBad with two unusable fingers
  ASSERT_TRUE(poisoned.set_parallel(true).has_value());
  IkSolution before;
  for (std::size_t k = 0; k < kBad; ++k) {
    (void)reference.solve_poses(frames[k]);
    (void)skipping.solve_poses(frames[k]);
    // Ends up holding the output of frame 39, the last good one, which the two unusable fingers
    // must repeat at frame 40.
    before = poisoned.solve_poses(frames[k]);
  }
  Poses bad = frames[kBad];
  bad[2].position[1] = std::numeric_limits<float>::quiet_NaN();
  bad[3].orientation = {0.0F, 0.0F, 0.0F, 0.0F};
  const IkSolution ref = reference.solve_poses(frames[kBad]);
  const IkSolution hit = poisoned.solve_poses(bad);
  for (std::size_t f = 0; f < 5; ++f) {
    const std::size_t off = algo::theta_offset(f);
    for (std::size_t j = 0; j < algo::theta_length(f); ++j) {
      const double want = (f == 2 || f == 3) ? before.theta[off + j] : ref.theta[off + j];
      // Exact equality also rejects a NaN that leaked into the result, as NaN equals nothing. It
      // relies on parallel and sequential solving agreeing to the bit, since only the poisoned
      // solver runs in parallel.
      EXPECT_EQ(hit.theta[off + j], want) << "finger " << f << " joint " << j;
    }
    EXPECT_EQ(hit.confidence[f], (f == 2 || f == 3) ? 0.0 : ref.confidence[f]) << f;
  }
  const IkSolution after_ref = reference.solve_poses(frames[kBad + 1]);
  const IkSolution after_skip = skipping.solve_poses(frames[kBad + 1]);
  const IkSolution after_hit = poisoned.solve_poses(frames[kBad + 1]);
  for (std::size_t f = 0; f < 5; ++f) {
    // The unusable fingers must go on as if frame 40 had not been sent, so they are held to the
    // solver that skipped it; the others to the one that saw it whole.
    const IkSolution& want = (f == 2 || f == 3) ? after_skip : after_ref;
    const std::size_t off = algo::theta_offset(f);
    for (std::size_t j = 0; j < algo::theta_length(f); ++j) {
      EXPECT_EQ(after_hit.theta[off + j], want.theta[off + j]) << "finger " << f << " joint " << j;
    }
    EXPECT_EQ(after_hit.confidence[f], want.confidence[f]) << f;
    EXPECT_GT(after_hit.confidence[f], 0.0) << f;
  }
}

}  // namespace
}  // namespace kivo::telvar::api
